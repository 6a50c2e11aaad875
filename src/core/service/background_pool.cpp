#include "core/service/background_pool.h"

#include "core/mq/events/photo_change.h"

namespace service {

hubutils::pool::WorkerPool& BackgroundPool() {
  // Four: the tasks wait on a web service or on photo.db, which has a single
  // connection, so more workers would only queue there; a scan of thousands
  // of new photos then costs four threads, not one each.
  static auto* pool = new hubutils::pool::WorkerPool(4, hubutils::pool::WorkerPool::WhenBusy::kQueue);
  return *pool;
}

hubutils::pool::WorkerPool& MessagePool() {
  // Two: a send only reads a few rows and waits, at most, for room in the
  // stream; more workers would only reorder the messages further.
  static auto* pool = new hubutils::pool::WorkerPool(2, hubutils::pool::WorkerPool::WhenBusy::kQueue);
  return *pool;
}

void CloseChangeStream() {
  MessagePool().WaitIdle();
  events::ClosePhotoChangeStream();
}

}  // namespace service
