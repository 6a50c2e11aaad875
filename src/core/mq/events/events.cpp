/*
 * Opens the configured SQLite queue and keeps sole ownership of it; callers get a raw pointer.
 */
#include "core/mq/events/events.h"

#include "hubconfig/config.h"
#include "hublog/log.h"

namespace events {

namespace {
std::unique_ptr<ruvo_queue::SqliteQueue> queue;
}  // namespace

void Init() {
  std::string dsn = hubconfig::GetString("infra.queue.dsn");
  hublog::Infof("init queue :%s", dsn);
  auto q = ruvo_queue::SqliteQueue::NewQueue(dsn, 0);
  if (!q) throw q.error();
  if (auto st = (*q)->Initialize(); !st) throw st.error();
  // Stored only once Initialize has succeeded, so Queue() never exposes a half-opened queue.
  queue = std::move(*q);
}

ruvo_queue::SqliteQueue* Queue() { return queue.get(); }

}  // namespace events
