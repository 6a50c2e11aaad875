#include "core/service/background_pool.h"

namespace service {

hubutils::pool::WorkerPool& BackgroundPool() {
  // Four: the tasks wait on a web service or on photo.db, which has a single
  // connection, so more workers would only queue there; a scan of thousands
  // of new photos then costs four threads, not one each.
  static auto* pool = new hubutils::pool::WorkerPool(4, hubutils::pool::WorkerPool::WhenBusy::kQueue);
  return *pool;
}

}  // namespace service
