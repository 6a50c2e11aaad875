#pragma once
// Keeps every user's full-text index in step with the library: the index
// document of a user photo read from photo.db, the batcher that collects
// changed user photo ids per user and writes them at most every 500 ms (or
// once a user has 1000 waiting), the reader of the index's change queue,
// and the rebuild of a user's whole index with its state.
//
// Every service takes its collaborators (index writes, document reads,
// readiness of the index) so that tests record what it does; the process's
// instances use the real ones.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "core/mq/events/photo_change.h"
#include "core/storage/entity/face.h"
#include "core/storage/entity/photo_index.h"
#include "hubmodel/error.h"
#include "hubtime/period.h"
#include "hubutils/pool/worker_pool.h"

namespace search {

// The index operations the updater needs (the full-text index's own).
struct IndexFunctions {
  std::function<hubmodel::Status(int64_t userId, const std::vector<entity::PhotoIndex>& docs,
                                 const std::vector<int64_t>& deleteIds)>
      BatchHandleIndex;
  std::function<hubmodel::Status(int64_t userId)> FlushIndex;
  std::function<std::optional<nlohmann::json>(int64_t userId, int64_t userPhotoId)> DebugById;
};

// Where documents come from: the records of user photo ids (one per id
// found), their faces by user photo id, and a page of a user's ids.
struct DocumentSource {
  std::function<hubmodel::Result<std::vector<entity::PhotoIndex>>(std::span<const int64_t> ids)> Build;
  std::function<hubmodel::Result<std::map<int64_t, std::vector<entity::Face>>>(std::span<const int64_t> ids)>
      Faces;
  std::function<hubmodel::Result<std::vector<int64_t>>(int64_t userId, int64_t afterId, int64_t limit)> PageIds;
};

// The process's collaborators: the full-text index's functions, the
// database reads, and the drop of a user's cached filter lists (user 0: all).
IndexFunctions ProcessIndexFunctions();
DocumentSource ProcessDocumentSource();
std::function<void(int64_t userId)> ProcessFilterCacheFlush();

// Whether the full-text index is initialised (search_index::Init ran).
// Until then flushes leave their ids waiting. Thread-safe.
bool IndexReady();
// The "full-text index" start-up step, which initialises the index, and its
// shutdown step.
void InitFullTextIndex();
void CloseFullTextIndex();

// The stored date-time text ("2023:05:06 07:08:09", read as UTC) as RFC 3339
// ("2023-05-06T07:08:09Z"); an error for any other text.
hubmodel::Result<std::string> normalizeExifTime(const std::string& text);

// The index documents of the ids, one per user photo found, with the fields
// that have no column filled (raw flag, "zh-CN" country name, lower-cased
// make and model, RFC 3339 date-time, empty with "normalizeExifTime err=%v"
// when the stored text does not parse). No person ids. A read failure is
// logged ("batch select photo index failed,  err=%v") and returned.
hubmodel::Result<std::vector<entity::PhotoIndex>> buildPhotoIndexes(std::span<const int64_t> ids);

// Reads the faces of `docs` and sets each document's person ids (distinct,
// "0" for a face of nobody). A failure is logged ("batch select face info
// failed, userId=%d, err=%v") and leaves the documents without persons.
void fillPersonIds(const DocumentSource& source, int64_t userId, std::vector<entity::PhotoIndex>& docs);

// Collects changed user photo ids per user and writes their documents.
// Thread-safe. The destructor stops the scheduler and waits for every flush
// it started.
class IndexBatchService {
 public:
  struct Collaborators {
    IndexFunctions index;
    DocumentSource source;
    std::function<bool()> ready = IndexReady;
  };
  // Starts the flush scheduler: FlushAll every `flushInterval`.
  IndexBatchService(Collaborators c, hubtime::Duration flushInterval, size_t flushSize);
  ~IndexBatchService();
  IndexBatchService(const IndexBatchService&) = delete;
  IndexBatchService& operator=(const IndexBatchService&) = delete;

  // Queues the id for the user; once the user has flushSize ids waiting (and
  // the index is ready), starts a background flush of that user.
  void AppendUserPhotoEvent(int64_t userId, int64_t userPhotoId);
  // Starts one background flush per user with ids waiting.
  void FlushAll();
  // Writes what the user has waiting: documents of the ids found, deletes of
  // the others. Flushes of one user run one at a time, so an older read
  // never overwrites a newer document. Ids of user 0 are filed under the
  // owner each record names (not found: nothing is written). Does nothing
  // until the index is ready. Never throws: failures are logged.
  void doFlush(int64_t userId);

 private:
  void scheduleFlush(int64_t userId);
  void flushScheduler();
  void flushLocked(int64_t userId);
  std::shared_ptr<std::mutex> userMutex(int64_t userId);

  Collaborators c_;
  hubtime::Duration flushInterval_;
  size_t flushSize_;

  std::mutex bufferLock_;
  std::map<int64_t, std::vector<int64_t>> buffer_;
  std::mutex flushLocksMu_;
  std::map<int64_t, std::shared_ptr<std::mutex>> flushLocks_;

  std::mutex stopMu_;
  std::condition_variable stopCv_;
  bool stopping_ = false;
  std::thread scheduler_;
  // Last: destroyed first, so running flushes end before the members they use.
  hubutils::pool::WorkerPool pool_;
};

// The reader of the index's change queue: queues each message's user photo
// id for its user, then drops the user's cached filter lists (user 0: all).
// A failure of one message is logged ("handle msg panic: %v"); the next one
// is handled as usual.
class IndexConsumer {
 public:
  IndexConsumer(IndexBatchService& batch, std::function<void(int64_t userId)> flushFilterCache);
  void Handle(const events::PhotoChangeMsg& msg);

 private:
  IndexBatchService& batch_;
  std::function<void(int64_t)> flushFilterCache_;
};

// Starts the reader of the index's consumer queue of `stream` with the
// process's batch service (500 ms, 1000 ids).
void StartIndexConsumer(events::PhotoChangeStream& stream);

// Rebuilds of whole user indexes and their state per user: 1 rebuilding,
// 0 done, 2 failed. Thread-safe. The destructor waits for running rebuilds.
class PhotoIndexRebuild {
 public:
  struct Collaborators {
    IndexFunctions index;
    DocumentSource source;
  };
  explicit PhotoIndexRebuild(Collaborators c);

  // Resets the user's index and starts refilling it in the background, page
  // by page. The business error 4016 while a rebuild of the user runs; a
  // failed reset is logged ("flush index error: %s"), leaves state 2 and
  // returns an error that is no business error. The state lock is held for
  // the whole call, the reset's pause included.
  hubmodel::Status UpdateAllUserPhotoIndexByUserId(int64_t userId);
  // 4016 while the user's rebuild runs; otherwise clears the recorded state
  // and returns nothing.
  hubmodel::Status GetPhotoIndexStatus(int64_t userId);
  // The recorded state; none when there is no entry. For tests.
  std::optional<int> StateForTest(int64_t userId);

 private:
  hubmodel::Status rebuild(int64_t userId);
  void setState(int64_t userId, int state);

  Collaborators c_;
  std::shared_mutex stateLock_;
  std::map<int64_t, int> state_;
  hubutils::pool::WorkerPool pool_;  // last: running rebuilds end first
};

// The process's rebuild service (process index functions and documents).
hubmodel::Status UpdateAllUserPhotoIndexByUserId(int64_t userId);
hubmodel::Status GetPhotoIndexStatus(int64_t userId);
// The stored fields of the user photo's document in the user's index.
std::optional<nlohmann::json> DebugById(int64_t userId, int64_t userPhotoId);

}  // namespace search
