#pragma once
// The photo change stream. Every change of a user photo is announced once on
// the main queue; one distributor copies each message, in the order the main
// queue accepted it, to the four consumer queues, each read by exactly one
// reader. Full queues hold producers back; nothing is dropped. Messages live
// in memory only.

#include <array>
#include <chrono>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "hubutils/chan/bounded_channel.h"

namespace events {

enum class PhotoChangeEventType : int64_t {
  kUserPhotoCreated = 1,
  kUserPhotoDeleted = 2,
  kUserPhotoUpdated = 3,
  kPhotoDeleted = 5,  // never sent; the photo consumer ignores it
  kUserPhotoRecovered = 6,
};

// Why a user photo was updated (type 3 only; 0 in every other message).
enum OperationSource : int64_t {
  kSourcePlain = 0,
  kSourceModTimeOrMove = 1,
  kSourceDuplicateLivePart = 2,
  kSourceFileManagerMove = 3,
  kSourceFileRename = 4,
  kSourceFolderRename = 5,
  kSourceFaces = 6,
  kSourcePersonCreated = 7,
  kSourcePersonSeparateOrMerge = 8,
  kSourcePersonMembership = 9,
  kSourceTags = 10,
  kSourceAlbumDeleted = 11,
};

struct PhotoChangeMsg {
  PhotoChangeEventType EventType = PhotoChangeEventType::kUserPhotoUpdated;
  int64_t UserId = 0;
  int64_t PhotoId = 0;
  int64_t UserPhotoId = 0;
  int64_t OperationSource = 0;
  bool operator==(const PhotoChangeMsg&) const = default;
};

inline constexpr std::size_t kPhotoMsgConsumerCount = 4;
inline constexpr std::size_t kPhotoChangeQueueCapacity = 100000;

// The consumer queue of each reader.
enum ConsumerIndex : std::size_t {
  kSearchIndexConsumer = 0,
  kSmartRecConsumer = 1,
  kFaceConsumer = 2,
  kPhotoConsumer = 3,
};

class PhotoChangeStream {
 public:
  using Queue = hubutils::chan::BoundedChannel<PhotoChangeMsg>;
  using Handler = std::function<void(const PhotoChangeMsg&)>;

  // Makes the main queue and the consumer queues, each of `capacity`, and
  // starts the distributor.
  explicit PhotoChangeStream(std::size_t capacity = kPhotoChangeQueueCapacity);
  // Closes as Close does, then joins every thread.
  ~PhotoChangeStream();
  PhotoChangeStream(const PhotoChangeStream&) = delete;
  PhotoChangeStream& operator=(const PhotoChangeStream&) = delete;

  // Appends to the main queue, waiting while it is full. False once the
  // stream is closed (nothing was sent). Any thread except a reader's: a
  // reader that sends can deadlock a full stream.
  bool Send(const PhotoChangeMsg& msg);

  // Starts the one reader of consumer queue `index` on a thread of its own.
  // `handler` runs for each message in order; a throw is logged
  // ("<name> panic: %s") and the reader goes on with the next. A message
  // counts as handled once `handler` returned. Throws std::logic_error when
  // the index is out of range or its reader was started already.
  void StartReader(std::size_t index, std::string name, Handler handler);

  // Closes the intake, lets the distributor forward what the main queue
  // holds, then waits until every started reader handled its whole queue.
  // Messages of a queue without a reader are lost. Safe to call more than
  // once, from any thread but a reader's.
  void Close();

  // True when every message accepted so far was handled by every started
  // reader. A snapshot, for tests.
  bool Idle() const;

  // Messages waiting in the main queue and in consumer queue `index`.
  std::size_t MainLen() const { return main_.Size(); }
  std::size_t ConsumerLen(std::size_t index) const { return consumers_.at(index)->Size(); }

 private:
  struct Reader {
    std::thread thread;
    std::atomic<std::size_t> handled{0};
    std::atomic<bool> started{false};
  };
  void distribute();

  Queue main_;
  std::array<std::unique_ptr<Queue>, kPhotoMsgConsumerCount> consumers_;
  std::array<Reader, kPhotoMsgConsumerCount> readers_;
  std::atomic<std::size_t> accepted_{0};
  std::mutex start_mu_;  // StartReader and Close
  std::thread distributor_;
  bool closed_ = false;
};

// The process's stream; null before InitPhotoChangeStream (or a test's
// SetStreamForTest). Producers treat a null stream as a closed one.
PhotoChangeStream* Stream();

// Process initialisation, before the start-up sequencer: makes the stream,
// starts the readers of queues 0 (the full-text index's) and 1 (smart
// recognition's) and, when VESK_PHOTOS_CHAN_MONITOR is exactly "debug", the
// queue monitor (every 20 s). Queues 2 and 3 get their readers from the
// service layer's Init.
void InitPhotoChangeStream();
// Shutdown: closes the stream and waits until every accepted message was
// handled (see PhotoChangeStream::Close).
void ClosePhotoChangeStream();

// Whether the monitor variable's value starts the queue monitor.
bool ChanMonitorEnabled(const char* value);
// Starts one thread that, forever, logs the queue lengths of `stream`
// ("changeEventsChan len: %d", "photoMsgConsumers[%d] len: %d") and then
// sleeps for `interval`.
void StartPhotoChangeChanMonitor(PhotoChangeStream& stream, std::chrono::milliseconds interval);

// Installs `stream` as the process's stream (null uninstalls); returns the
// one it replaces. For tests and test programs.
PhotoChangeStream* SetStreamForTest(PhotoChangeStream* stream);

}  // namespace events
