/*
 * Turns changed photo ids into writes of a user's search index and refills a whole index on
 * request. Queue messages put ids into a buffer per user; a timer tick or a full list submits a
 * flush to the worker pool, which takes the list, reads the records, adds face persons and writes
 * documents and deletes together. A rebuild resets the index first, then walks the user's ids page
 * by page through the same document steps. The batcher orders its work with a flush mutex per
 * user, while rebuilds are guarded by a state map per user.
 */
#include "core/search/photo_index_service.h"

#include <charconv>
#include <chrono>
#include <cstdio>
#include <set>
#include <unordered_set>
#include <utility>

#include "core/common/file_types.h"
#include "core/manager/key_language_manager.h"
#include "core/storage/dao/face.h"
#include "core/storage/dao/user_photo.h"
#include "core/util/text/text.h"
#include "hublog/log.h"
#include "hublog/stack_trace.h"
#include "hubmodel/bizerror/bizerror.h"
#include "hubmodel/failure.h"

namespace search {
namespace {

// Values held in the rebuild state map. Only kRebuilding blocks a new rebuild; a user with no
// entry counts as idle.
constexpr int kRebuilding = 1;
constexpr int kRebuilt = 0;
constexpr int kRebuildFailed = 2;
constexpr int64_t kRebuildPage = 1000;
// Room a user's waiting list starts with.
constexpr size_t kUserListCapacity = 120;

const std::string kFlagOn = "1";

// Must run inside a catch block's handling, since callers pass the current exception so that even
// one not derived from std::exception can be logged.
std::string failureText(const std::exception_ptr& caught) { return hubmodel::DescribeFailure(caught).error.Text(); }

// Exactly `width` digits at `pos`.
std::optional<int> digits(const std::string& text, size_t pos, size_t width) {
  // Checking the length first keeps the loop inside the text. Signs and spaces are refused as
  // well, because each character must be 0 to 9.
  if (pos + width > text.size()) return std::nullopt;
  int value = 0;
  for (size_t i = pos; i < pos + width; ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

// The distinct ids, in first-seen order.
std::vector<int64_t> distinct(const std::vector<int64_t>& ids) {
  std::vector<int64_t> out;
  std::unordered_set<int64_t> seen;
  for (int64_t id : ids) {
    if (seen.insert(id).second) out.push_back(id);
  }
  return out;
}

// Documents carry the photo id as text, while faces and buffers are keyed by number. Text that
// does not start with a number, or one too large for int64, gives 0.
int64_t docId(const entity::PhotoIndex& doc) {
  int64_t id = 0;
  std::from_chars(doc.UserPhotoId.data(), doc.UserPhotoId.data() + doc.UserPhotoId.size(), id);
  return id;
}

}  // namespace

hubmodel::Result<std::string> normalizeExifTime(const std::string& text) {
  auto fail = [&] {
    return hubmodel::Fail(hubmodel::Error("parsing time \"" + text + "\" as \"2006:01:02 15:04:05\": cannot parse"));
  };
  // The fixed length and separators come first, so the digit reads below can use fixed positions.
  // An empty text fails here too.
  if (text.size() != 19 || text[4] != ':' || text[7] != ':' || text[10] != ' ' || text[13] != ':' ||
      text[16] != ':') {
    return fail();
  }
  auto y = digits(text, 0, 4), mo = digits(text, 5, 2), d = digits(text, 8, 2);
  auto h = digits(text, 11, 2), mi = digits(text, 14, 2), s = digits(text, 17, 2);
  if (!y || !mo || !d || !h || !mi || !s) return fail();
  const std::chrono::year_month_day date{std::chrono::year(*y), std::chrono::month(*mo), std::chrono::day(*d)};
  // Digits alone do not make a date: "2023:02:30 10:00:00" passes the digit reads but is refused
  // by date.ok(). A seconds value of 60 is refused as well.
  if (!date.ok() || *h > 23 || *mi > 59 || *s > 59) return fail();
  char out[64];
  std::snprintf(out, sizeof out, "%04d-%02d-%02dT%02d:%02d:%02dZ", *y, *mo, *d, *h, *mi, *s);
  return std::string(out);
}

hubmodel::Result<std::vector<entity::PhotoIndex>> buildPhotoIndexes(std::span<const int64_t> ids) {
  auto records = dao::BatchSelectPhotoIndexDetailByUserPhotoIds(ids);
  if (!records) {
    hublog::Errorf("batch select photo index failed,  err=%v", records.error());
    return hubmodel::Fail(records.error());
  }
  // Fills in place the fields that have no column. A bad date only clears that one field, so the
  // photo still gets its document.
  for (entity::PhotoIndex& doc : *records) {
    if (common::RawExtensions().contains(doc.FileType)) doc.IsRaw = kFlagOn;
    if (!doc.CountryCode.empty()) {
      doc.CountryName = manager::KeyLanguageManager::Instance().GetCountryName("zh-CN", doc.CountryCode);
    }
    if (!doc.Make.empty()) doc.Make = text::ToLower(doc.Make);
    if (!doc.Model.empty()) doc.Model = text::ToLower(doc.Model);
    auto dateTime = normalizeExifTime(doc.DateTime);
    if (dateTime) {
      doc.DateTime = std::move(*dateTime);
    } else {
      hublog::Errorf("normalizeExifTime err=%v", dateTime.error());
      doc.DateTime.clear();
    }
  }
  return std::move(*records);
}

// Appends to PersonIds instead of replacing it, so it expects documents fresh from Build and must
// run once per document.
void fillPersonIds(const DocumentSource& source, int64_t userId, std::vector<entity::PhotoIndex>& docs) {
  if (docs.empty()) return;
  std::vector<int64_t> ids;
  ids.reserve(docs.size());
  for (const auto& doc : docs) ids.push_back(docId(doc));
  auto faces = source.Faces(ids);
  if (!faces) {
    hublog::Errorf("batch select face info failed, userId=%d, err=%v", userId, faces.error());
    return;
  }
  for (auto& doc : docs) {
    auto it = faces->find(docId(doc));
    if (it == faces->end()) continue;
    // The set removes repeats and orders by number: faces of persons 12, 3 and 12 give "3", "12".
    // A photo without an entry in the face map keeps its list empty.
    std::set<int64_t> persons;
    for (const auto& face : it->second) persons.insert(face.PersonId);
    for (int64_t person : persons) doc.PersonIds.push_back(std::to_string(person));
  }
}

// ---- IndexBatchService ----

IndexBatchService::IndexBatchService(Collaborators c, hubtime::Duration flushInterval, size_t flushSize)
    : c_(std::move(c)), flushInterval_(flushInterval), flushSize_(flushSize) {
  // Started in the body, not in the initialiser list, because the thread uses members declared
  // after scheduler_, the pool among them, which must be constructed by then.
  scheduler_ = std::thread([this] { flushScheduler(); });
}

IndexBatchService::~IndexBatchService() {
  {
    // The flag is set under stopMu_ so that the scheduler cannot check it, miss the notification
    // and then sleep a whole interval. The join comes before any member is destroyed.
    std::lock_guard lock(stopMu_);
    stopping_ = true;
  }
  stopCv_.notify_all();
  scheduler_.join();
}

void IndexBatchService::AppendUserPhotoEvent(int64_t userId, int64_t userPhotoId) {
  bool full = false;
  {
    std::lock_guard lock(bufferLock_);
    auto [it, added] = buffer_.try_emplace(userId);
    if (added) it->second.reserve(kUserListCapacity);
    it->second.push_back(userPhotoId);
    // With a flush size of 1000, the 1000th id and each later one ask for a flush until a worker
    // takes the list. The surplus flushes find no buffer entry and return.
    full = it->second.size() >= flushSize_;
  }
  // Runs after bufferLock_ is released, so submitting never holds up other appends. While the
  // index is not ready the ids stay in the buffer for a later tick.
  if (full && c_.ready()) scheduleFlush(userId);
}

void IndexBatchService::FlushAll() {
  std::vector<int64_t> users;
  {
    // Copies only the user ids under the lock. The lists stay where they are until each flush
    // takes its own.
    std::lock_guard lock(bufferLock_);
    for (const auto& [userId, ids] : buffer_) users.push_back(userId);
  }
  for (int64_t userId : users) scheduleFlush(userId);
}

void IndexBatchService::scheduleFlush(int64_t userId) {
  pool_.Submit([this, userId] { doFlush(userId); });
}

void IndexBatchService::flushScheduler() {
  // A failure restarts the ticker; only the destructor ends it.
  while (true) {
    try {
      std::unique_lock lock(stopMu_);
      // The wait returns false when the interval passes without a stop, which is the tick, and
      // true once stopping_ is set.
      while (!stopCv_.wait_for(lock, flushInterval_, [this] { return stopping_; })) {
        // Released during the flush round so that the destructor can set stopping_ meanwhile; the
        // wait needs the lock held again.
        lock.unlock();
        FlushAll();
        lock.lock();
      }
      return;
    } catch (...) {
      hublog::Errorf("flushScheduler panic: %v\n%s", failureText(std::current_exception()),
                     hublog::CurrentStackTrace());
    }
  }
}

// Creates the user's mutex on first use and keeps it in the map from then on, so that all flushes
// of a user meet on the same one.
std::shared_ptr<std::mutex> IndexBatchService::userMutex(int64_t userId) {
  std::lock_guard lock(flushLocksMu_);
  auto& mu = flushLocks_[userId];
  if (!mu) mu = std::make_shared<std::mutex>();
  return mu;
}

void IndexBatchService::doFlush(int64_t userId) {
  try {
    // Checked before the buffer is touched, since taking the list removes it; returning here
    // leaves the ids waiting.
    if (!c_.ready()) return;
    auto mu = userMutex(userId);
    // Locked before the list is taken and the records are read, and held through the write.
    // Locking later would let a flush with older records write after a newer one.
    std::lock_guard flushLock(*mu);
    flushLocked(userId);
  } catch (...) {
    hublog::Errorf("doFlush panic, userId=%d: %v\n%s", userId, failureText(std::current_exception()),
                   hublog::CurrentStackTrace());
  }
}

void IndexBatchService::flushLocked(int64_t userId) {
  std::vector<int64_t> taken;
  {
    std::lock_guard lock(bufferLock_);
    auto it = buffer_.find(userId);
    if (it == buffer_.end()) return;
    // The whole entry leaves the buffer, so ids that arrive during the slow reads below start a
    // new list and get their own flush.
    taken = std::move(it->second);
    buffer_.erase(it);
  }
  if (taken.empty()) return;
  const std::vector<int64_t> ids = distinct(taken);
  auto docs = c_.source.Build(ids);
  if (!docs) {
    hublog::Errorf("batch select photo index failed, userId=%d, err=%v", userId, docs.error());
    return;
  }
  if (userId == 0) {
    // The owner's own flush writes them, under the owner's flush lock, so
    // its read and write stay in order with the owner's other changes.
    std::set<int64_t> owners;
    for (const auto& doc : *docs) {
      // A record naming owner 0 must be skipped: requeueing it would make the loop below call
      // doFlush(0) while this thread already holds user 0's mutex.
      if (doc.UserId == 0) continue;
      owners.insert(doc.UserId);
      std::lock_guard lock(bufferLock_);
      buffer_[doc.UserId].push_back(docId(doc));
    }
    // The owner's mutex is taken while user 0's is held. That nesting goes one way only, from 0 to
    // an owner, so two flushes cannot wait for each other.
    for (int64_t owner : owners) doFlush(owner);
    return;
  }
  // An id without a record is taken as a deleted photo: for ids 5, 7 and 9 with documents for 5
  // and 9, the deletes are just 7.
  std::unordered_set<int64_t> found;
  for (const auto& doc : *docs) found.insert(docId(doc));
  std::vector<int64_t> deletes;
  for (int64_t id : ids) {
    if (!found.contains(id)) deletes.push_back(id);
  }
  fillPersonIds(c_.source, userId, *docs);
  if (auto st = c_.index.BatchHandleIndex(userId, *docs, deletes); !st) {
    hublog::Errorf("batch handle index failed, userId=%d, err=%v", userId, st.error());
  }
}

// ---- IndexConsumer ----

IndexConsumer::IndexConsumer(IndexBatchService& batch, std::function<void(int64_t)> flushFilterCache)
    : batch_(batch), flushFilterCache_(std::move(flushFilterCache)) {}

void IndexConsumer::Handle(const events::PhotoChangeMsg& msg) {
  try {
    // The id is queued before the cached filter lists are dropped; an exception from either step
    // ends here and does not reach the stream's reader.
    batch_.AppendUserPhotoEvent(msg.UserId, msg.UserPhotoId);
    flushFilterCache_(msg.UserId);
  } catch (...) {
    hublog::Errorf("handle msg panic: %v", failureText(std::current_exception()));
  }
}

// ---- PhotoIndexRebuild ----

PhotoIndexRebuild::PhotoIndexRebuild(Collaborators c) : c_(std::move(c)) {}

hubmodel::Status PhotoIndexRebuild::UpdateAllUserPhotoIndexByUserId(int64_t userId) {
  // Check, mark and reset happen under one exclusive lock, so two callers cannot both start a
  // rebuild of the same user.
  std::unique_lock lock(stateLock_);
  auto it = state_.find(userId);
  if (it != state_.end() && it->second == kRebuilding) return hubmodel::Fail(hubmodel::bizerror::ErrIndexRebuilding);
  state_[userId] = kRebuilding;
  if (auto st = c_.index.FlushIndex(userId); !st) {
    hublog::Errorf("flush index error: %s", st.error());
    state_[userId] = kRebuildFailed;
    // Whatever the reset failed with, the client hears "system busy".
    return hubmodel::Fail(hubmodel::Error::Wrap(st.error(), "flush index"));
  }
  // Submitted only after the reset has succeeded, otherwise the reset could wipe pages already
  // written. The job's setState waits until this call releases the lock.
  pool_.Submit([this, userId] {
    if (auto st = rebuild(userId); !st) hublog::Errorf("rebuild index error: %s", st.error());
  });
  return {};
}

hubmodel::Status PhotoIndexRebuild::GetPhotoIndexStatus(int64_t userId) {
  // Needs the exclusive lock because a finished state is erased as it is read, so a second call
  // finds no entry.
  std::unique_lock lock(stateLock_);
  auto it = state_.find(userId);
  if (it == state_.end()) return {};
  if (it->second == kRebuilding) {
    hublog::Infof("index flushing,userId:%d wait for flush finish", userId);
    return hubmodel::Fail(hubmodel::bizerror::ErrIndexRebuilding);
  }
  state_.erase(it);
  return {};
}

std::optional<int> PhotoIndexRebuild::StateForTest(int64_t userId) {
  std::shared_lock lock(stateLock_);
  auto it = state_.find(userId);
  if (it == state_.end()) return std::nullopt;
  return it->second;
}

void PhotoIndexRebuild::setState(int64_t userId, int state) {
  std::unique_lock lock(stateLock_);
  state_[userId] = state;
}

// Pages by last id, not by offset, so photos removed meanwhile do not shift later pages. It relies
// on PageIds giving ascending ids above lastId. With 2500 ids and full pages it reads 1000, 1000
// and 500, then an empty page that ends the loop.
hubmodel::Status PhotoIndexRebuild::rebuild(int64_t userId) {
  int64_t lastId = 0;
  while (true) {
    hublog::Debugf("lastId:%d ,limit :%d", lastId, kRebuildPage);
    auto page = c_.source.PageIds(userId, lastId, kRebuildPage);
    if (!page) {
      setState(userId, kRebuildFailed);
      hublog::Errorf("batch get user photo id error: %s", page.error());
      return hubmodel::Fail(page.error());
    }
    hublog::Debugf("idList len:%d", page->size());
    if (page->empty()) {
      setState(userId, kRebuilt);
      return {};
    }
    auto docs = c_.source.Build(*page);
    if (!docs) {
      hublog::Errorf("batchAddIndex select photo index failed, userId=%d, err=%v", userId, docs.error());
    } else {
      fillPersonIds(c_.source, userId, *docs);
      // No deletes are passed, because the index was reset before the rebuild began.
      if (auto st = c_.index.BatchHandleIndex(userId, *docs, {}); !st) {
        hublog::Errorf("batch handle index failed, userId=%d, err=%v", userId, st.error());
      }
    }
    // Moves on whether or not this page was written, so a page that keeps failing cannot hold the
    // loop in place.
    lastId = page->back();
  }
}

// ---- the process's instances ----

DocumentSource ProcessDocumentSource() {
  return {buildPhotoIndexes,
          [](std::span<const int64_t> ids) { return dao::faceDao.MapFacePersonByUserPhotoIds(ids); },
          dao::BatchGetUserPhotoIdsByUserId};
}

namespace {

PhotoIndexRebuild& processRebuild() {
  // Built on first use and never deleted, so its destructor, which waits for running rebuilds,
  // does not run at process exit.
  static auto* rebuild = new PhotoIndexRebuild({ProcessIndexFunctions(), ProcessDocumentSource()});
  return *rebuild;
}

}  // namespace

// Meant to be called once: buffers and flush mutexes belong to one batch service, so a second one
// would not keep its flushes of a user in order with the first's.
void StartIndexConsumer(events::PhotoChangeStream& stream) {
  // Both live until exit: the reader runs for the life of the process.
  auto* batch = new IndexBatchService({ProcessIndexFunctions(), ProcessDocumentSource(), IndexReady},
                                      hubtime::Period("index-flush", std::chrono::milliseconds(500)), 1000);
  auto* consumer = new IndexConsumer(*batch, ProcessFilterCacheFlush());
  stream.StartReader(events::kSearchIndexConsumer, "photo index reader",
                     [consumer](const events::PhotoChangeMsg& msg) { consumer->Handle(msg); });
}

hubmodel::Status UpdateAllUserPhotoIndexByUserId(int64_t userId) {
  return processRebuild().UpdateAllUserPhotoIndexByUserId(userId);
}

hubmodel::Status GetPhotoIndexStatus(int64_t userId) { return processRebuild().GetPhotoIndexStatus(userId); }

std::optional<nlohmann::json> DebugById(int64_t userId, int64_t userPhotoId) {
  static const IndexFunctions index = ProcessIndexFunctions();
  return index.DebugById(userId, userPhotoId);
}

}  // namespace search
