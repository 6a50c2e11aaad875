/*
 * Looks up the place of a photo's map point in pullAddress, which the three roads share and whose
 * status steers them: an error makes the pool job save a retry row, ends a retry run early, and
 * puts the queue worker into a timed wait. Exceptions raised during a lookup are logged there and
 * do not reach the road. Two flags keep runs from overlapping: running_ covers the retry run of
 * one instance, queueWorkerRunning the queue worker of the whole process.
 */
#include "core/service/photo_address_service.h"

#include <optional>
#include <string>
#include <vector>

#include "core/common/common.h"
#include "core/common/coord.h"
#include "core/mq/consumer/photo_event.h"
#include "core/mq/events/events.h"
#include "core/mq/producer/producer.h"
#include "core/service/background_pool.h"
#include "core/storage/dao/address_task.h"
#include "core/storage/dao/photo.h"
#include "core/storage/dao/user_photo.h"
#include "core/util/geo/client.h"
#include "hublog/log.h"
#include "hubtime/clock.h"
#include "hubtime/period.h"

namespace service {

namespace {

constexpr int64_t kPatchBatch = 1000;
// A real place is a few hundred bytes; an answer far beyond that (a path of
// thousands of entries) is garbage that would bloat the row and the index.
constexpr size_t kMaxPlaceBytes = 4096;

// The one reader of the persistent queue's delivery channel.
std::atomic<bool> queueWorkerRunning{false};

std::string JoinPath(const std::vector<std::string>& path) {
  std::string out;
  for (size_t i = 0; i < path.size(); ++i) {
    if (i > 0) out += ",";
    out += path[i];
  }
  return out;
}

int64_t UnixMillis(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// The caught failure as an error text (ErrFromRecover logs it with the stack).
std::string CaughtText() {
  auto err = common::ErrFromRecover(std::current_exception());
  return err ? err->Text() : "";
}

}  // namespace

PhotoAddressService& PhotoAddressService::Instance() {
  static PhotoAddressService instance(BackgroundPool(), hubtime::SystemNow);
  return instance;
}

PhotoAddressService::PhotoAddressService(hubutils::pool::WorkerPool& pool, Clock now)
    : pool_(pool), now_(std::move(now)) {}

hubmodel::Status PhotoAddressService::pullAddress(int64_t photoId, bool leisure) const {
  try {
    auto photo = dao::PhotoDao.SelectGeoById(photoId);
    if (!photo) {
      hublog::Infof("photo not found, id: %d", photoId);
      return {};
    }
    if (photo->Latitude.empty() || photo->Longitude.empty()) return {};
    // Success, not an error: the point would fail the same way next time, and as an error it would
    // stop each PatchAddress run at this row.
    if (!common::CheckLonLatStrValid(photo->Latitude, photo->Longitude)) return {};
    auto resp = geo::ReGeo(photo->Latitude, photo->Longitude, "zh-CN", leisure);
    // The answer has two layers: the outer one holds the geocoder's error, the inner one may be
    // empty. Both are tested before the double dereference below.
    if (!resp) return hubmodel::Fail(resp.error());
    if (!resp->has_value()) {
      hublog::Infof("regeo resp is nil, photo id: %d", photoId);
      return {};
    }
    const geo::RegeoResp& place = **resp;
    std::string address = JoinPath(place.Path);
    size_t size = place.CountryCode.size() + place.City.size() + address.size();
    // The bound is inclusive and counts the joined commas: 2 bytes of country, 9 of city and 30 of
    // address make 41; a sum of 4096 passes, 4097 is refused.
    if (size > kMaxPlaceBytes) {
      return hubmodel::Fail(hubmodel::Error("regeo resp too large: " + std::to_string(size) + " bytes"));
    }
    // Stored before the messages go out, so a reader that loads the row on receiving one finds the
    // new place.
    dao::PhotoDao.UpdateAddress(photoId, place.CountryCode, place.City, address);
    for (const auto& up : dao::UserPhotoDao.ListByPhotoId(photoId)) {
      producer::SendPhotoUpdatedMsg(up.UserId, photoId, up.Id);
    }
  } catch (...) {
    hublog::WithError(CaughtText()).Errorf("async pull address error, photo id: %d", photoId);
  }
  return {};
}

void PhotoAddressService::AsyncPullAddress(int64_t photoId) {
  pool_.Submit([this, photoId] {
    if (pullAddress(photoId, false)) return;
    entity::AddressTask task;
    task.PhotoId = photoId;
    task.CreatedAt = task.UpdatedAt = UnixMillis(now_());
    try {
      dao::AddressTaskDao.Insert(task);
    } catch (...) {
      hublog::WithError(CaughtText()).Errorf("save address task error, photo id: %d", photoId);
    }
  });
}

void PhotoAddressService::PatchAddress() {
  try {
    std::vector<entity::AddressTask> rows = dao::AddressTaskDao.List(kPatchBatch);
    if (rows.empty()) return;
    int32_t idle = 0;
    // Only one caller can turn 0 into 1. A failed exchange writes the current value into idle,
    // which is why it is a throwaway local.
    if (!running_.compare_exchange_strong(idle, 1)) {
      hublog::Warnf("DoAddressTaskJob is still running, skip this round");
      return;
    }
    // Declared after the exchange succeeded, so a skipped round cannot clear the flag of the one
    // in progress; the destructor resets it on a throw as well.
    struct Release {
      std::atomic<int32_t>& flag;
      ~Release() { flag.store(0); }
    } release{running_};
    std::vector<int64_t> done;
    for (const auto& row : rows) {
      // With rows 1, 2, 3, 4 and a failure at 3, done holds 1 and 2; rows 3 and 4 stay for a later
      // run.
      if (!pullAddress(row.PhotoId, false)) break;
      done.push_back(row.Id);
    }
    if (!done.empty()) dao::AddressTaskDao.BatchDeleteByIds(done);
  } catch (...) {
    hublog::WithError(CaughtText()).Errorf("patch address error");
  }
}

void PhotoAddressService::PatchAddressForDataUpdate() {
  bool idle = false;
  if (!queueWorkerRunning.compare_exchange_strong(idle, true)) {
    hublog::Warnf("photo queue worker is already running");
    return;
  }
  struct Release {
    ~Release() { queueWorkerRunning.store(false); }
  } release;
  try {
    ruvo_queue::SqliteQueue* queue = events::Queue();
    if (queue == nullptr) throw hubmodel::Error("photo queue not open");
    const hubtime::Duration idleTime = hubtime::Period("address-queue-idle", std::chrono::minutes(30));
    const hubtime::Duration retryWait = hubtime::Period("address-retry-wait", std::chrono::minutes(10));
    for (;;) {
      bool closed = false;
      // Three outcomes: a message, a null with closed set, or a null with closed still false once
      // idleTime has passed without one.
      std::shared_ptr<ruvo_queue::Message> msg = queue->GetQueue().ReceiveFor(idleTime, &closed);
      if (closed) return;  // closed elsewhere: nothing more will come
      if (!msg) {
        hublog::Infof("no photo event in %v, closing queue", hubtime::DurationText(idleTime));
        if (auto st = queue->Close(); !st) hublog::WithError(st.error().Text()).Errorf("close photo queue error");
        return;
      }
      auto ev = consumer::DecodePhotoEvent(*msg);
      if (!ev) {
        hublog::WithError(ev.error().Text()).Errorf("pop photo queue event error");
        continue;
      }
      // Later messages wait behind a failing one: the loop moves on only when the lookup succeeds,
      // so the acknowledgement below is never given for a photo still to be looked up.
      for (;;) {
        auto st = pullAddress(ev->PhotoId, true);
        if (st) break;
        hublog::Errorf("pull address failed, photoID=%d; retry in %v error:%v", ev->PhotoId,
                       hubtime::DurationText(retryWait), st.error().Text());
        // Closed meanwhile: the message stays for the next open.
        if (queue->GetQueue().WaitClosedFor(retryWait)) return;
      }
      if (auto st = queue->Acknowledge(msg->ID); !st) {
        hublog::WithError(st.error().Text()).Errorf("acknowledge photo queue event error");
      }
    }
  } catch (...) {
    hublog::WithError(CaughtText()).Errorf("patch address error");
  }
}

void AsyncPullAddress(int64_t photoId) { PhotoAddressService::Instance().AsyncPullAddress(photoId); }

}  // namespace service
