#include "core/service/background_send.h"

#include <utility>

#include "hubutils/pool/worker_pool.h"

namespace service {
namespace {

constexpr std::size_t kSendWorkers = 2;

hubutils::pool::WorkerPool& Pool() {
  // Never destroyed: a queued send may still run while the process ends.
  static auto* pool = new hubutils::pool::WorkerPool(kSendWorkers, hubutils::pool::WorkerPool::WhenBusy::kQueue);
  return *pool;
}

}  // namespace

void SendInBackground(std::function<void()> send) { Pool().Submit(std::move(send)); }

}  // namespace service
