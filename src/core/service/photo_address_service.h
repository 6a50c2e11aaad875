#pragma once
// Place names of photos: the country code, city and address text of a
// photo's map point, asked of the geocoding service (geo::ReGeo) and stored
// in its photo row, then announced with one photo-updated message per user
// photo of it. Three roads look places up: at once for a new photo
// (AsyncPullAddress), the retry run over table "address_task" (PatchAddress)
// and the data upgrade's worker over the persistent queue
// (PatchAddressForDataUpdate). The roads take no locks: two may look one
// photo up at once, and the last stored place wins.
//
// Thread-safe. Database failures are caught and logged (inside a lookup they
// count as a finished lookup); only AsyncPullAddress may throw, what
// WorkerPool::Submit throws when no thread can be started.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>

#include "hubmodel/error.h"
#include "hubutils/pool/worker_pool.h"

namespace service {

class PhotoAddressService {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // The process-wide service on BackgroundPool() and hubtime::SystemNow.
  static PhotoAddressService& Instance();
  // `pool` runs the immediate lookups and must outlive the service; `now`
  // stamps the rows of failed ones.
  PhotoAddressService(hubutils::pool::WorkerPool& pool, Clock now);

  // The lookup of one photo, from its map point (`geom`, not the position
  // texts); `leisure` asks the geocoder for its low-priority mode. A missing
  // photo, a photo without a point or with a point out of range, an answer
  // without data and a database failure (logged "async pull address error,
  // photo id: %d") all count as done: no error. The geocoder's error, or an
  // answer too large to be a place, is returned and nothing is stored.
  // Messages are sent after the place was stored, outside any transaction.
  hubmodel::Status pullAddress(int64_t photoId, bool leisure) const;

  // Queues the lookup of a newly saved photo on the pool and returns at once.
  // A failed lookup leaves one "address_task" row (the photo id, no position,
  // created_at = updated_at = now in ms); a row that cannot be stored is
  // logged with the photo id and dropped. A lookup still queued when the
  // process ends is lost.
  void AsyncPullAddress(int64_t photoId);

  // One retry run over at most 1000 "address_task" rows: looks their photos
  // up in the order read, stops at the first failing one, and deletes the
  // rows before it. A run that finds another one in progress logs
  // "DoAddressTaskJob is still running, skip this round" and does nothing; an
  // empty table does not count as a run.
  void PatchAddress();

  // The data upgrade's worker over events::Queue(): looks up the photo of
  // each message (leisure mode), retrying a failing one every
  // "address-retry-wait" (10 min), and acknowledges it; a payload that does
  // not decode is logged and left unacknowledged. Closes the queue after
  // "address-queue-idle" (30 min) without a message and returns. Blocks the
  // caller until then, or until the queue is closed elsewhere (a retry wait
  // included; the message waiting for its retry stays unacknowledged). Only one worker reads the queue: a call while one
  // runs (in any instance) returns at once.
  void PatchAddressForDataUpdate();

 private:
  hubutils::pool::WorkerPool& pool_;
  Clock now_;
  std::atomic<int32_t> running_{0};  // 1 while a retry run walks the rows
};

// PhotoAddressService::Instance().AsyncPullAddress(photoId): the hook of the
// photo saver for a row with both position texts.
void AsyncPullAddress(int64_t photoId);

}  // namespace service
