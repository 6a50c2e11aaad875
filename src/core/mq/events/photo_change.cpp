/*
 * Fans photo changes out from one bounded main queue to several consumer queues, with a
 * distributor thread in between and one thread per started reader. A message passes from Send
 * through distribute to each reader's handler. The accepted and handled counters let Idle compare
 * both ends. Shutdown runs in the same direction: intake first, then distributor, then readers.
 */
#include "core/mq/events/photo_change.h"

#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "core/search/photo_index_service.h"
#include "core/service/ai_smart_rec_service.h"
#include "hublog/log.h"
#include "hubmodel/failure.h"
#include "hubtime/period.h"

namespace events {

namespace {

std::string failureText(const std::exception_ptr& caught) { return hubmodel::DescribeFailure(caught).error.Text(); }

std::atomic<PhotoChangeStream*> process_stream{nullptr};

}  // namespace

PhotoChangeStream::PhotoChangeStream(std::size_t capacity) : main_(capacity) {
  for (auto& q : consumers_) q = std::make_unique<Queue>(capacity);
  // Started last, because distribute walks consumers_ at once and needs every queue in place.
  distributor_ = std::thread([this] { distribute(); });
}

PhotoChangeStream::~PhotoChangeStream() {
  Close();
  if (distributor_.joinable()) distributor_.join();
  // Close returns early when it has run before, so a reader started after it is joined only here.
  for (auto& r : readers_) {
    if (r.thread.joinable()) r.thread.join();
  }
}

bool PhotoChangeStream::Send(const PhotoChangeMsg& msg) {
  if (!main_.Send(msg)) return false;
  accepted_.fetch_add(1, std::memory_order_release);
  return true;
}

void PhotoChangeStream::distribute() {
  while (auto msg = main_.Receive()) {
    // One bad message must not stop distribution: a stopped distributor
    // would block every producer once the main queue fills.
    try {
      // A full consumer queue that still has to be read makes this Send wait, which holds up the
      // other queues too.
      for (auto& q : consumers_) q->Send(*msg);
    } catch (...) {
      hublog::Errorf("distribute panic: %v", failureText(std::current_exception()));
    }
  }
  for (auto& q : consumers_) q->Close();
}

void PhotoChangeStream::StartReader(std::size_t index, std::string name, Handler handler) {
  if (index >= kPhotoMsgConsumerCount) throw std::logic_error("no photo change consumer queue " + std::to_string(index));
  std::lock_guard lock(start_mu_);
  Reader& r = readers_[index];
  if (r.started.load()) throw std::logic_error("photo change consumer queue " + std::to_string(index) + " has a reader");
  r.started.store(true);
  // The thread keeps a reference into readers_, so the stream must stay where it is until the
  // thread is joined.
  r.thread = std::thread([&r, q = consumers_[index].get(), name = std::move(name), handler = std::move(handler)] {
    while (auto msg = q->Receive()) {
      try {
        handler(*msg);
      } catch (...) {
        hublog::Errorf("%s panic: %s", name, failureText(std::current_exception()));
      }
      // Counted after a throw as well; otherwise one failing message would keep Idle false for
      // good.
      r.handled.fetch_add(1, std::memory_order_release);
    }
  });
}

void PhotoChangeStream::Close() {
  // Held through the joins, so a second caller returns only after the first has drained
  // everything.
  std::lock_guard lock(start_mu_);
  if (closed_) return;
  closed_ = true;
  main_.Close();
  // A queue nobody reads would hold the distributor forever.
  for (std::size_t i = 0; i < kPhotoMsgConsumerCount; ++i) {
    if (!readers_[i].started.load()) consumers_[i]->Close();
  }
  // The distributor forwards what the main queue holds and then closes the
  // consumer queues; each reader ends once its queue is drained.
  if (distributor_.joinable()) distributor_.join();
  for (auto& r : readers_) {
    if (r.thread.joinable()) r.thread.join();
  }
}

bool PhotoChangeStream::Idle() const {
  const std::size_t accepted = accepted_.load(std::memory_order_acquire);
  for (const auto& r : readers_) {
    // With 5 accepted and readers at 5 and 4 handled, the stream is not idle; queues without a
    // reader are left out.
    if (r.started.load() && r.handled.load(std::memory_order_acquire) < accepted) return false;
  }
  return true;
}

PhotoChangeStream* Stream() { return process_stream.load(std::memory_order_acquire); }

PhotoChangeStream* SetStreamForTest(PhotoChangeStream* stream) { return process_stream.exchange(stream); }

void InitPhotoChangeStream() {
  // Lives until exit: producers on detached threads may still hold it.
  auto* stream = new PhotoChangeStream();
  search::StartIndexConsumer(*stream);
  service::StartSmartRecListener(*stream);
  // Published after both readers are attached; the release store pairs with the acquire load in
  // Stream().
  process_stream.store(stream, std::memory_order_release);
  if (ChanMonitorEnabled(std::getenv("VESK_PHOTOS_CHAN_MONITOR"))) {
    StartPhotoChangeChanMonitor(*stream, hubtime::Period("photo-chan-monitor", std::chrono::seconds(20)));
  }
}

void ClosePhotoChangeStream() {
  // The pointer stays installed, so later producers get false from Send instead of a null stream.
  if (PhotoChangeStream* stream = Stream()) stream->Close();
}

bool ChanMonitorEnabled(const char* value) { return value != nullptr && std::strcmp(value, "debug") == 0; }

void StartPhotoChangeChanMonitor(PhotoChangeStream& stream, std::chrono::milliseconds interval) {
  // Detached and endless: `stream` must never be destroyed while the process runs.
  std::thread([&stream, interval] {
    while (true) {
      hublog::Infof("changeEventsChan len: %d", stream.MainLen());
      for (std::size_t i = 0; i < kPhotoMsgConsumerCount; ++i) {
        hublog::Infof("photoMsgConsumers[%d] len: %d", i, stream.ConsumerLen(i));
      }
      std::this_thread::sleep_for(interval);
    }
  }).detach();
}

}  // namespace events
