/*
 * Turns photo changes into messages on the in-memory change stream, and puts photo ids on the
 * persistent queue. The single and batch announcements all end in one local helper, which checks
 * the ids, sends, and logs what could not be sent. The persistent push is separate and reports its
 * failure to the caller.
 */
#include "core/mq/producer/producer.h"

#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/mq/events/events.h"
#include "core/mq/events/photo_change.h"
#include "core/mq/events/photo_queue_event.h"
#include "hublog/log.h"
#include "hublog/stack_trace.h"
#include "hubmodel/failure.h"

namespace producer {

namespace {

using events::PhotoChangeEventType;

// The helper passes error, user id, photo id and user photo id to whichever format it gets, so a
// new format must take these four in this order.
constexpr const char* kCreatedFormat = "send photo created msg err: %s, user id: %d, photo id: %d, user photo id: %d";
constexpr const char* kUpdatedFormat = "send photo updated msg err: %s, user id: %d, photo id: %d, user photo id: %d";
constexpr const char* kDeletedFormat = "send photo deleted msg err: %s, user id: %d, photo id: %d, user photo id: %d";

void send(const char* errFormat, PhotoChangeEventType type, int64_t userId, int64_t photoId, int64_t userPhotoId,
          int64_t source) {
  const char* err = nullptr;
  // One id is enough: user 0 with user photo 9 goes out, 0 with 0 does not. This is tested before
  // the stream, so it is the error logged even when the stream is closed.
  if (userId == 0 && userPhotoId == 0) {
    err = "userId and userPhotoId can not be empty at the same time";
  } else {
    events::PhotoChangeStream* stream = events::Stream();
    if (stream == nullptr || !stream->Send({type, userId, photoId, userPhotoId, source})) {
      err = "photo change stream closed";
    }
  }
  if (err != nullptr) hublog::Errorf(errFormat, err, userId, photoId, userPhotoId);
}

void batchSendUpdated(int64_t userId, std::span<const int64_t> userPhotoIds, int64_t source) {
  try {
    std::unordered_set<int64_t> seen;
    for (int64_t id : userPhotoIds) {
      // insert reports whether the id is new, so {5, 5, 9} sends 5 and then 9.
      if (seen.insert(id).second) SendPhotoUpdatedMsgWithSource(userId, 0, id, source);
    }
  } catch (...) {
    // An exception ends the batch here instead of reaching the caller; messages already sent stay
    // sent.
    hublog::Errorf("BatchSendPhotoUpdatedMsg error: %v\n%s",
                   hubmodel::DescribeFailure(std::current_exception()).error.Text(), hublog::CurrentStackTrace());
  }
}

}  // namespace

void SendPhotoCreatedMsg(int64_t userId, int64_t photoId, int64_t userPhotoId) {
  send(kCreatedFormat, PhotoChangeEventType::kUserPhotoCreated, userId, photoId, userPhotoId, 0);
}

void SendPhotoUpdatedMsg(int64_t userId, int64_t photoId, int64_t userPhotoId) {
  send(kUpdatedFormat, PhotoChangeEventType::kUserPhotoUpdated, userId, photoId, userPhotoId, events::kSourcePlain);
}

void SendPhotoUpdatedMsgWithSource(int64_t userId, int64_t photoId, int64_t userPhotoId, int64_t source) {
  send(kUpdatedFormat, PhotoChangeEventType::kUserPhotoUpdated, userId, photoId, userPhotoId, source);
}

void SendPhotoRecoverMsg(int64_t userId, int64_t photoId, int64_t userPhotoId) {
  // Recoveries have their own event type but log failures with the updated format.
  send(kUpdatedFormat, PhotoChangeEventType::kUserPhotoRecovered, userId, photoId, userPhotoId, 0);
}

void SendUserPhotoDeletedMsg(int64_t userId, int64_t photoId, int64_t userPhotoId) {
  send(kDeletedFormat, PhotoChangeEventType::kUserPhotoDeleted, userId, photoId, userPhotoId, 0);
}

void BatchSendPhotoUpdatedMsg(int64_t userId, std::span<const int64_t> userPhotoIds) {
  batchSendUpdated(userId, userPhotoIds, events::kSourcePlain);
}

void BatchSendPhotoUpdatedMsgWithSource(int64_t userId, std::span<const int64_t> userPhotoIds, int64_t source) {
  batchSendUpdated(userId, userPhotoIds, source);
}

void BatchSendUserPhotoDeletedMsg(int64_t userId, std::span<const int64_t> userPhotoIds) {
  for (int64_t id : userPhotoIds) SendUserPhotoDeletedMsg(userId, 0, id);
}

hubmodel::Status PushPhotoEvent(int64_t photoId) {
  ruvo_queue::SqliteQueue* queue = events::Queue();
  if (queue == nullptr) return hubmodel::Fail(hubmodel::Error("photo queue not open"));
  events::PhotoQueueEvent ev{photoId};
  // The key must stay "photoId", since consumer::DecodePhotoEvent reads the id back under that
  // name.
  return queue->Push(nlohmann::json{{"photoId", ev.PhotoId}}.dump());
}

}  // namespace producer
