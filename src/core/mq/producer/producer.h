#pragma once
// Announcements on the photo change stream. None returns a result: a
// message that cannot be sent (both user id and user photo id 0, or the
// stream closed) is logged at error level in the operation's format and
// dropped. A send waits while the stream is full. Safe from any thread but a
// stream reader's.

#include <cstdint>
#include <span>

#include "hubmodel/error.h"

namespace producer {

void SendPhotoCreatedMsg(int64_t userId, int64_t photoId, int64_t userPhotoId);
void SendPhotoUpdatedMsg(int64_t userId, int64_t photoId, int64_t userPhotoId);
void SendPhotoUpdatedMsgWithSource(int64_t userId, int64_t photoId, int64_t userPhotoId, int64_t source);
void SendPhotoRecoverMsg(int64_t userId, int64_t photoId, int64_t userPhotoId);
void SendUserPhotoDeletedMsg(int64_t userId, int64_t photoId, int64_t userPhotoId);

// One updated message (photo id 0) per distinct id, in first-seen order.
void BatchSendPhotoUpdatedMsg(int64_t userId, std::span<const int64_t> userPhotoIds);
void BatchSendPhotoUpdatedMsgWithSource(int64_t userId, std::span<const int64_t> userPhotoIds, int64_t source);
// One deleted message (photo id 0) per entry, in list order, repeats kept.
void BatchSendUserPhotoDeletedMsg(int64_t userId, std::span<const int64_t> userPhotoIds);

// Appends {"photoId":photoId} to the persistent queue (events::Queue()).
// Returns the queue's insert error, or an error when no queue is open.
hubmodel::Status PushPhotoEvent(int64_t photoId);

}  // namespace producer
