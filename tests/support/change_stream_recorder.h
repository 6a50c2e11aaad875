#pragma once
// A photo change stream for one test: installed as the process's stream for
// the recorder's lifetime, with a reader on every consumer queue that records
// what it handles. The stream installed before is put back afterwards.

#include <chrono>
#include <cstddef>
#include <mutex>
#include <vector>

#include "core/mq/events/photo_change.h"

namespace streamtest {

class RecordingStream {
 public:
  explicit RecordingStream(std::size_t capacity = 1000);
  ~RecordingStream();
  RecordingStream(const RecordingStream&) = delete;
  RecordingStream& operator=(const RecordingStream&) = delete;

  events::PhotoChangeStream& Stream() { return stream_; }

  // What reader `index` has handled so far, in order.
  std::vector<events::PhotoChangeMsg> Messages(std::size_t index = events::kPhotoConsumer) const;
  // Waits until every accepted message was handled by every reader (at most
  // `limit`), then returns what reader `index` handled.
  std::vector<events::PhotoChangeMsg> Settled(std::size_t index = events::kPhotoConsumer,
                                              std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  // Waits until reader `index` handled at least `count` messages (at most
  // `limit`), then returns them all; fewer when the limit passed.
  std::vector<events::PhotoChangeMsg> WaitFor(std::size_t count, std::size_t index = events::kPhotoConsumer,
                                              std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

 private:
  mutable std::mutex mu_;
  std::vector<events::PhotoChangeMsg> seen_[events::kPhotoMsgConsumerCount];
  events::PhotoChangeStream stream_;
  events::PhotoChangeStream* previous_ = nullptr;
};

}  // namespace streamtest
