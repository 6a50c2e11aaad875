/*
 * Records photo change messages for tests. The constructor starts one reader per consumer and
 * makes its stream the current one; readers append to per-consumer lists under a mutex, and the
 * query methods copy those lists, after a bounded wait if asked.
 */
#include "support/change_stream_recorder.h"

#include <thread>

namespace streamtest {

namespace {

// Polls `done` until it holds or `limit` passed (a real wait: the readers
// run on their own threads).
template <class Pred>
void waitUntil(Pred done, std::chrono::milliseconds limit) {
  // The steady clock is unaffected by changes to the system time.
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

}  // namespace

RecordingStream::RecordingStream(std::size_t capacity) : stream_(capacity) {
  for (std::size_t i = 0; i < events::kPhotoMsgConsumerCount; ++i) {
    stream_.StartReader(i, "recording reader", [this, i](const events::PhotoChangeMsg& m) {
      std::lock_guard lock(mu_);
      seen_[i].push_back(m);
    });
  }
  // Installed once the readers run; the former stream is kept for the destructor.
  previous_ = events::SetStreamForTest(&stream_);
}

RecordingStream::~RecordingStream() {
  // Put back before closing, so later sends do not reach the closing stream.
  events::SetStreamForTest(previous_);
  stream_.Close();
}

std::vector<events::PhotoChangeMsg> RecordingStream::Messages(std::size_t index) const {
  std::lock_guard lock(mu_);
  return seen_[index];
}

std::vector<events::PhotoChangeMsg> RecordingStream::Settled(std::size_t index, std::chrono::milliseconds limit) const {
  // A timeout is not reported: callers get what has arrived so far.
  waitUntil([&] { return stream_.Idle(); }, limit);
  return Messages(index);
}

std::vector<events::PhotoChangeMsg> RecordingStream::WaitFor(std::size_t count, std::size_t index,
                                                             std::chrono::milliseconds limit) const {
  waitUntil([&] { return Messages(index).size() >= count; }, limit);
  return Messages(index);
}

}  // namespace streamtest
