// The index updater: documents built from a real photo.db, the batcher with
// recording stand-ins for the index, the change-queue reader and the rebuild
// state.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/search/photo_index_service.h"
#include "hubdb/common.h"
#include "hubmodel/bizerror/bizerror.h"
#include "storage/listing_fixture.h"
#include "support/wait_until.h"

namespace photo_index_service_test {
namespace {

using entity::PhotoIndex;
using search::DocumentSource;
using search::IndexBatchService;
using search::IndexFunctions;
using search::PhotoIndexRebuild;
using Strings = std::vector<std::string>;
using testproc::WaitUntil;

// No tick of the scheduler falls inside a test.
constexpr hubtime::Duration kNoTick = std::chrono::hours(1);

// Waits for `done` (at most 10 s) and returns it.
PhotoIndex Doc(int64_t id, int64_t userId = 1, const std::string& description = "") {
  // The id is kept as text because UserPhotoId is a string. Recorder::Put and Ids parse it back
  // with std::stoll, which throws on anything that does not start with a number.
  PhotoIndex d;
  d.UserPhotoId = std::to_string(id);
  d.UserId = userId;
  d.Description = description;
  return d;
}

entity::Face FaceOf(int64_t personId) {
  entity::Face f;
  f.PersonId = personId;
  return f;
}

// One call of BatchHandleIndex as the service made it: documents to write and ids to delete travel
// in the same call for one user.
struct Batch {
  int64_t userId;
  std::vector<PhotoIndex> docs;
  std::vector<int64_t> deletes;
};

// The library as the stand-in document source reads it, and the index
// batches written.
class Recorder {
 public:
  // Rows are keyed by the numeric id, so a second Put of an id replaces the earlier document. The
  // lock is needed because a flush may read the rows on a thread of the service.
  void Put(const PhotoIndex& d) {
    std::lock_guard lock(mu_);
    rows_[std::stoll(d.UserPhotoId)] = d;
  }
  void Remove(int64_t id) {
    std::lock_guard lock(mu_);
    rows_.erase(id);
  }
  // Hands out a copy taken under the lock, so a test can sort or index it while a flush is still
  // adding batches.
  std::vector<Batch> Batches() {
    std::lock_guard lock(mu_);
    return batches_;
  }

  // The functions capture this Recorder by pointer, so it has to outlive any service or rebuild
  // built from them. They are given by position: documents, faces, then page ids.
  DocumentSource Source() {
    return {[this](std::span<const int64_t> ids) -> hubmodel::Result<std::vector<PhotoIndex>> {
              if (failBuild) return hubmodel::Fail(hubmodel::Error("disk I/O error"));
              std::vector<PhotoIndex> out;
              std::lock_guard lock(mu_);
              for (int64_t id : ids) {
                // An id without a row is left out and is no error. That gap is how the batcher
                // learns that an entry is gone and has to be deleted from the index.
                if (auto it = rows_.find(id); it != rows_.end()) out.push_back(it->second);
              }
              return out;
            },
            [this](std::span<const int64_t> ids) -> hubmodel::Result<std::map<int64_t, std::vector<entity::Face>>> {
              if (failFaces) return hubmodel::Fail(hubmodel::Error("no face table"));
              std::map<int64_t, std::vector<entity::Face>> out;
              for (int64_t id : ids) {
                // Even ids get two faces of the same person and odd ids get no map entry. Document
                // 2 must therefore end with the single person "9" and document 3 with none.
                if (id % 2 == 0) out[id] = {FaceOf(9), FaceOf(9)};
              }
              return out;
            },
            [](int64_t, int64_t, int64_t) -> hubmodel::Result<std::vector<int64_t>> { return std::vector<int64_t>{}; }};
  }
  IndexFunctions Index() {
    return {[this](int64_t userId, const std::vector<PhotoIndex>& docs,
                   const std::vector<int64_t>& deletes) -> hubmodel::Status {
              std::lock_guard lock(mu_);
              // The batch is recorded before failBatch is looked at, so a call answered with an
              // error still shows up in Batches().
              batches_.push_back({userId, docs, deletes});
              if (failBatch) return hubmodel::Fail(hubmodel::Error("index is nil"));
              return {};
            },
            [](int64_t) -> hubmodel::Status { return {}; },
            [](int64_t, int64_t) -> std::optional<nlohmann::json> { return std::nullopt; }};
  }

  // Atomic because the test switches them while a flush on another thread may be reading them.
  std::atomic<bool> failBuild{false}, failFaces{false}, failBatch{false};

 private:
  std::mutex mu_;
  std::map<int64_t, PhotoIndex> rows_;
  std::vector<Batch> batches_;
};

// Sorted, so the tests compare which documents were written and do not depend on their order
// inside a batch.
std::vector<int64_t> Ids(const std::vector<PhotoIndex>& docs) {
  std::vector<int64_t> ids;
  for (const auto& d : docs) ids.push_back(std::stoll(d.UserPhotoId));
  std::sort(ids.begin(), ids.end());
  return ids;
}

class IndexUpdater : public storagetest::ListingTest {
 protected:
  // `ready` answers whether the index may be written, and by default it says yes. The functions
  // point at rec_, a fixture member, so it outlives a service that is local to a test body.
  IndexBatchService::Collaborators With(std::function<bool()> ready = [] { return true; }) {
    return {rec_.Index(), rec_.Source(), std::move(ready)};
  }
  Recorder rec_;
};

// ---- document building ----

TEST(NormalizeExifTime, TakesOnlyTheColonLayoutAsUtc) {
  // An empty `out` means the input must be refused. The rows include calendar checks as well as
  // layout: 29 February passes for 2024, a leap year, and fails for 2023, and hour 24 and minute
  // 60 are out of range.
  struct Case {
    std::string in;
    std::optional<std::string> out;
  } cases[] = {
      {"2023:05:06 07:08:09", "2023-05-06T07:08:09Z"},
      {"2024:02:29 23:59:59", "2024-02-29T23:59:59Z"},
      {"0001:01:01 00:00:00", "0001-01-01T00:00:00Z"},
      {"", std::nullopt},
      {"2023-05-06 07:08:09", std::nullopt},
      {"2023:5:06 07:08:09", std::nullopt},
      {"2023:05:06T07:08:09", std::nullopt},
      {"2023:05:06 07:08:09Z", std::nullopt},
      {"2023:13:06 07:08:09", std::nullopt},
      {"2023:02:29 07:08:09", std::nullopt},
      {"2023:05:06 24:00:00", std::nullopt},
      {"2023:05:06 07:60:09", std::nullopt},
      {"20a3:05:06 07:08:09", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = search::normalizeExifTime(c.in);
    if (c.out) {
      ASSERT_TRUE(got) << c.in;
      EXPECT_EQ(*got, *c.out);
    } else {
      // *got is read only when the expectation fails, which is when it holds a value.
      EXPECT_FALSE(got) << c.in << " gave " << *got;
    }
  }
}

TEST_F(IndexUpdater, DocumentsFillTheFieldsWithoutAColumn) {
  // The country name is looked up by code and language in key_language, so the test supplies its
  // own row for the code that the first photo carries.
  ASSERT_TRUE(hubdb::Client(*system_).Exec(
      "INSERT INTO key_language (key, value, language, module) VALUES ('XQ', '测试国', 'zh-CN', 'iso3166')"));
  // The ids come back in the order of the rows: ids[0] is the raw file, ids[1] the jpg with a
  // dashed date, ids[2] the heic.
  auto ids = Seed({{.date = "2023:05:06 07:08:09", .type = "cr2", .country = "XQ"},
                   {.date = "2023-05-06 07:08:09", .type = "jpg"},
                   {.type = "heic"}});
  // Stored in mixed case on purpose: the document must hold the lower-case forms "canon" and "eos
  // r5".
  Exec("UPDATE photo SET make = 'Canon', model = 'EOS R5' WHERE file_type = 'cr2'");
  Exec("UPDATE user_photo SET is_live = 1 WHERE id = " + std::to_string(ids[1]));
  Exec("UPDATE user_photo SET date_time = '' WHERE id = " + std::to_string(ids[2]));
  Tag("one", std::vector<int64_t>{ids[1], ids[2]});
  Tag("two", std::vector<int64_t>{ids[2]});

  auto docs = search::buildPhotoIndexes(ids);
  ASSERT_TRUE(docs) << docs.error().Text();
  ASSERT_EQ(docs->size(), 3u);
  std::map<int64_t, PhotoIndex> by;
  // Looked up by id from here on, so the test does not depend on the order in which the documents
  // are returned.
  for (auto& d : *docs) by[std::stoll(d.UserPhotoId)] = d;

  const PhotoIndex& raw = by[ids[0]];
  EXPECT_EQ(raw.Make, "canon");
  EXPECT_EQ(raw.Model, "eos r5");
  EXPECT_EQ(raw.IsRaw, "1");
  EXPECT_EQ(raw.CountryName, "测试国");
  EXPECT_EQ(raw.DateTime, "2023-05-06T07:08:09Z");
  // The flags are text: "1" when set and empty when not, never "0". IsRaw below follows the same
  // rule.
  EXPECT_EQ(raw.IsLive, "");
  EXPECT_TRUE(raw.TagIds.empty());
  EXPECT_FALSE(raw.HasTag);

  const PhotoIndex& jpg = by[ids[1]];
  EXPECT_EQ(jpg.IsRaw, "");
  EXPECT_EQ(jpg.CountryName, "");
  EXPECT_EQ(jpg.Make, "");
  EXPECT_EQ(jpg.IsLive, "1");
  EXPECT_EQ(jpg.DateTime, "") << "a dashed date does not parse";
  EXPECT_EQ(jpg.TagIds.size(), 1u);

  EXPECT_EQ(by[ids[2]].DateTime, "");
  EXPECT_EQ(by[ids[2]].TagIds.size(), 2u);
  EXPECT_TRUE(by[ids[2]].PersonIds.empty()) << "persons come from the faces, later";
  // The date that does not parse leaves a line in the error log but does not fail the build; the
  // other fields of that document are still filled.
  EXPECT_NE(ErrorLog().find("normalizeExifTime err="), std::string::npos) << ErrorLog();
}

TEST_F(IndexUpdater, DocumentReadFailureIsLoggedAndReturned) {
  auto ids = Seed({{}});
  // With the table renamed the query itself fails, which is different from ids that merely have no
  // row.
  Exec("ALTER TABLE user_photo RENAME TO user_photo_gone");
  EXPECT_FALSE(search::buildPhotoIndexes(ids));
  // The two spaces before "err=" belong to the text being matched. This line has no userId, unlike
  // the one the batcher logs for a failed read.
  EXPECT_NE(ErrorLog().find("batch select photo index failed,  err="), std::string::npos) << ErrorLog();
}

TEST_F(IndexUpdater, PersonsAreTheDistinctPersonsOfTheFacesWithZeroForNobody) {
  // Three cases: a photo whose one face belongs to nobody, a photo with a repeated person among
  // others, and a photo with no face at all.
  auto ids = Seed({{}, {}, {}});
  Face(ids[0], 0);
  Face(ids[1], 4);
  Face(ids[1], 4);
  Face(ids[1], 0);
  Face(ids[1], 12);
  auto docs = search::buildPhotoIndexes(ids);
  ASSERT_TRUE(docs);
  // Reads the faces through the real source and changes the documents in place. It has to follow
  // buildPhotoIndexes, which leaves PersonIds empty.
  search::fillPersonIds(search::ProcessDocumentSource(), 1, *docs);
  std::map<int64_t, Strings> persons;
  for (auto& d : *docs) {
    std::sort(d.PersonIds.begin(), d.PersonIds.end());
    persons[std::stoll(d.UserPhotoId)] = d.PersonIds;
  }
  EXPECT_EQ(persons[ids[0]], (Strings{"0"}));
  // The ids are sorted as text, so "12" comes before "4". Faces 4, 4, 0 and 12 give three persons,
  // and nobody is kept as "0".
  EXPECT_EQ(persons[ids[1]], (Strings{"0", "12", "4"}));
  EXPECT_EQ(persons[ids[2]], Strings{});
}

// ---- batching ----

TEST_F(IndexUpdater, CreatedAndDeletedInOneTickEndsAsADelete) {
  {
    // With no tick and a limit of 1000 messages, FlushAll is the one thing here that causes a
    // write. The block ends the service before the batches are read.
    IndexBatchService svc(With(), kNoTick, 1000);
    rec_.Put(Doc(5));
    svc.AppendUserPhotoEvent(1, 5);
    rec_.Remove(5);
    // The queue holds ids and not what happened to them. The row is read at the flush, and by then
    // 5 has none, so its two messages end as one delete.
    svc.AppendUserPhotoEvent(1, 5);
    // Id 0 has no row either, so it joins the deletes of user 1 and is passed on like any other
    // id.
    svc.AppendUserPhotoEvent(1, 0);  // a message with only a photo id
    rec_.Put(Doc(6));
    svc.AppendUserPhotoEvent(1, 6);
    svc.FlushAll();
  }
  auto batches = rec_.Batches();
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_EQ(batches[0].userId, 1);
  EXPECT_EQ(Ids(batches[0].docs), (std::vector<int64_t>{6}));
  std::sort(batches[0].deletes.begin(), batches[0].deletes.end());
  EXPECT_EQ(batches[0].deletes, (std::vector<int64_t>{0, 5}));
}

TEST_F(IndexUpdater, AFullListFlushesBeforeTheTick) {
  {
    // The limit counts messages and not distinct ids. User 1 sends ids 1 to 999 and then 1 again,
    // which makes 1000; user 2 stops at 999, one short.
    IndexBatchService svc(With(), kNoTick, 1000);
    for (int64_t id = 1; id <= 999; ++id) {
      rec_.Put(Doc(id));
      svc.AppendUserPhotoEvent(1, id);
      svc.AppendUserPhotoEvent(2, id);
    }
    svc.AppendUserPhotoEvent(1, 1);  // the 1000th message of user 1, a repeat
  }
  // There was no FlushAll, so user 1's batch comes from the limit alone. Ending the service did
  // not write the ids that user 2 still had waiting.
  auto batches = rec_.Batches();
  ASSERT_EQ(batches.size(), 1u) << "user 2 waits for the tick";
  EXPECT_EQ(batches[0].userId, 1);
  EXPECT_EQ(batches[0].docs.size(), 999u) << "repeats collapse";
  EXPECT_TRUE(batches[0].deletes.empty());
}

TEST_F(IndexUpdater, TheTickFlushesEveryUserWithIdsWaiting) {
  // The rows are in place before the service starts. With a tick of 1 ms a flush can run right
  // after an append, and an id without a row would be written as a delete.
  rec_.Put(Doc(1));
  rec_.Put(Doc(2, 2));
  IndexBatchService svc(With(), std::chrono::milliseconds(1), 1000);
  svc.AppendUserPhotoEvent(1, 1);
  svc.AppendUserPhotoEvent(2, 2);
  ASSERT_TRUE(WaitUntil([&] { return rec_.Batches().size() == 2; }));
  auto batches = rec_.Batches();
  // The users may be flushed in either order, so the batches are sorted by user before they are
  // compared.
  std::sort(batches.begin(), batches.end(), [](auto& a, auto& b) { return a.userId < b.userId; });
  EXPECT_EQ(Ids(batches[0].docs), (std::vector<int64_t>{1}));
  EXPECT_EQ(Ids(batches[1].docs), (std::vector<int64_t>{2}));
}

TEST_F(IndexUpdater, IdsWaitUntilTheIndexIsReady) {
  std::atomic<bool> ready{false};
  {
    // The limit of 3 is passed while the index is not ready, so all three ways to a flush are
    // tried: the limit, FlushAll and a direct doFlush. None may write or lose the ids.
    IndexBatchService svc(With([&] { return ready.load(); }), kNoTick, 3);
    for (int64_t id = 1; id <= 4; ++id) {
      rec_.Put(Doc(id));
      svc.AppendUserPhotoEvent(1, id);
    }
    svc.FlushAll();
    svc.doFlush(1);
    EXPECT_TRUE(rec_.Batches().empty());
    ready = true;
    // Nothing is appended again after `ready` changes. The four ids in the batch can only be those
    // that were kept.
    svc.FlushAll();
  }
  auto batches = rec_.Batches();
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_EQ(Ids(batches[0].docs), (std::vector<int64_t>{1, 2, 3, 4}));
}

// Two flushes of one user: the second reads only after the first wrote, so
// the newer document is written last.
TEST_F(IndexUpdater, FlushesOfOneUserNeverWriteAnOlderReadLast) {
  // `mu` guards `release`, `reads` and `events`, which the test and both flush threads share. They
  // are declared before the service so that they outlive it.
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  int reads = 0;
  std::vector<std::string> events;
  auto collaborators = With();
  collaborators.source.Build = [&](std::span<const int64_t>) -> hubmodel::Result<std::vector<PhotoIndex>> {
    std::unique_lock lock(mu);
    const int n = ++reads;
    events.push_back("read " + std::to_string(n));
    cv.notify_all();
    // Only the first read stops here, with "old" as its result. Waiting lets go of `mu`, so a
    // second flush could read and write meanwhile if the service did not hold it back.
    if (n == 1) cv.wait(lock, [&] { return release; });
    return std::vector<PhotoIndex>{Doc(5, 1, n == 1 ? "old" : "new")};
  };
  collaborators.index.BatchHandleIndex = [&](int64_t, const std::vector<PhotoIndex>& docs,
                                             const std::vector<int64_t>&) -> hubmodel::Status {
    std::lock_guard lock(mu);
    events.push_back("write " + docs.at(0).Description);
    cv.notify_all();
    return {};
  };
  {
    IndexBatchService svc(collaborators, kNoTick, 1000);
    svc.AppendUserPhotoEvent(1, 5);
    std::thread first([&] { svc.doFlush(1); });
    {
      std::unique_lock lock(mu);
      // Waits until the first flush is inside its read. It has then taken its ids, so the next
      // append is new work for the second flush and does not join the first.
      cv.wait(lock, [&] { return reads == 1; });
    }
    svc.AppendUserPhotoEvent(1, 5);
    std::thread second([&] { svc.doFlush(1); });
    {
      // Gives an unserialised second flush the time to read and write.
      std::unique_lock lock(mu);
      // Flushes that overlap would reach three events, "read 1", "read 2" and "write new", and end
      // the wait early. When they are kept apart there is just "read 1", and the wait runs its
      // full 200 ms.
      cv.wait_for(lock, std::chrono::milliseconds(200), [&] { return events.size() >= 3; });
      release = true;
    }
    cv.notify_all();
    // Both threads call into the service, so they are joined before the block destroys it.
    first.join();
    second.join();
  }
  EXPECT_EQ(events, (Strings{"read 1", "write old", "read 2", "write new"}));
}

TEST_F(IndexUpdater, IdsOfUserZeroAreFiledUnderTheirOwner) {
  // The document belongs to user 7 while its message below names user 0. The owner is taken from
  // the document that was read, not from the message.
  rec_.Put(Doc(8, 7));
  {
    IndexBatchService svc(With(), kNoTick, 1000);
    svc.AppendUserPhotoEvent(0, 8);
    svc.AppendUserPhotoEvent(0, 99);  // no record: nothing anywhere
    svc.FlushAll();
  }
  auto batches = rec_.Batches();
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_EQ(batches[0].userId, 7);
  EXPECT_EQ(Ids(batches[0].docs), (std::vector<int64_t>{8}));
  // An id of user 0 without a row has no owner to file a delete under, so 99 is dropped. For a
  // known user the same gap would give a delete.
  EXPECT_TRUE(batches[0].deletes.empty());
}

TEST_F(IndexUpdater, FlushFailuresAreLoggedWithTheUser) {
  rec_.Put(Doc(2));
  rec_.Put(Doc(3));
  {
    IndexBatchService svc(With(), kNoTick, 1000);
    rec_.failBuild = true;
    svc.AppendUserPhotoEvent(1, 2);
    svc.doFlush(1);
    EXPECT_TRUE(rec_.Batches().empty());
    rec_.failBuild = false;
    // The failed read had already taken id 2 off the list, so this flush finds nothing to do even
    // though reads work again.
    svc.doFlush(1);
    EXPECT_TRUE(rec_.Batches().empty()) << "the ids of a failed read are not retried";

    rec_.failFaces = true;
    rec_.failBatch = true;
    // Two failures in one flush: without faces the batch is still written, just with no persons,
    // and then the write itself is refused. Both must be logged.
    svc.AppendUserPhotoEvent(1, 2);
    svc.doFlush(1);
    rec_.failFaces = false;
    rec_.failBatch = false;
    svc.AppendUserPhotoEvent(1, 2);
    svc.AppendUserPhotoEvent(1, 3);
    svc.doFlush(1);
  }
  auto batches = rec_.Batches();
  // The refused write counts, since Recorder notes a batch before it fails. The flush whose
  // document read failed never got as far as a write.
  ASSERT_EQ(batches.size(), 2u);
  EXPECT_TRUE(batches[0].docs.at(0).PersonIds.empty()) << "a failed face read leaves no persons";
  std::map<int64_t, Strings> persons;
  for (const auto& d : batches[1].docs) persons[std::stoll(d.UserPhotoId)] = d.PersonIds;
  EXPECT_EQ(persons[2], (Strings{"9"}));
  EXPECT_EQ(persons[3], Strings{});
  const std::string log = ErrorLog();
  EXPECT_NE(log.find("batch select photo index failed, userId=1, err=disk I/O error"), std::string::npos) << log;
  EXPECT_NE(log.find("batch select face info failed, userId=1, err=no face table"), std::string::npos) << log;
  EXPECT_NE(log.find("batch handle index failed, userId=1, err=index is nil"), std::string::npos) << log;
}

TEST_F(IndexUpdater, APanicInAFlushIsLoggedAndTheServiceGoesOn) {
  rec_.Put(Doc(2));
  auto collaborators = With();
  std::atomic<bool> boom{true};
  // Keeps the recording function before it is replaced, so the wrapper can pass later calls on to
  // it.
  auto index = collaborators.index.BatchHandleIndex;
  collaborators.index.BatchHandleIndex = [&](int64_t u, const std::vector<PhotoIndex>& d,
                                             const std::vector<int64_t>& x) -> hubmodel::Status {
    // exchange(false) returns true just once, so the first write throws and the later ones go
    // through.
    if (boom.exchange(false)) throw std::runtime_error("writer gone");
    return index(u, d, x);
  };
  {
    IndexBatchService svc(collaborators, kNoTick, 1000);
    svc.AppendUserPhotoEvent(1, 2);
    svc.doFlush(1);
    svc.AppendUserPhotoEvent(1, 2);
    svc.doFlush(1);
  }
  // The write that threw did not reach the recorder, so the one batch is from the second append
  // and flush.
  EXPECT_EQ(rec_.Batches().size(), 1u);
  // "\\n" is a backslash followed by the letter n: the log line holds the line break in escaped
  // form.
  EXPECT_NE(ErrorLog().find("doFlush panic, userId=1: writer gone\\n"), std::string::npos) << ErrorLog();
}

// ---- the change-queue reader ----

TEST_F(IndexUpdater, TheReaderQueuesEachMessageAndDropsTheUsersFilterCache) {
  rec_.Put(Doc(4, 3));
  std::vector<int64_t> dropped;
  {
    IndexBatchService svc(With(), kNoTick, 1000);
    search::IndexConsumer reader(svc, [&](int64_t userId) {
      // Throws before the id is noted, so 66 is missing from `dropped`, while the two messages
      // after it must still be handled.
      if (userId == 66) throw std::runtime_error("cache broke");
      dropped.push_back(userId);
    });
    // The fields are type, user, photo, entry id and a last one left at 0. The entry id is what
    // gets queued: 1 for user 66 and 4 for user 3.
    reader.Handle({events::PhotoChangeEventType::kUserPhotoDeleted, 66, 0, 1, 0});
    reader.Handle({events::PhotoChangeEventType::kUserPhotoCreated, 3, 10, 4, 0});
    reader.Handle({events::PhotoChangeEventType::kUserPhotoUpdated, 0, 10, 0, 0});
    svc.FlushAll();
  }
  EXPECT_EQ(dropped, (std::vector<int64_t>{3, 0}));
  EXPECT_NE(ErrorLog().find("handle msg panic: cache broke"), std::string::npos) << ErrorLog();
  auto batches = rec_.Batches();
  std::sort(batches.begin(), batches.end(), [](auto& a, auto& b) { return a.userId < b.userId; });
  ASSERT_EQ(batches.size(), 2u) << "user 0's id 0 has no record and writes nothing";
  EXPECT_EQ(batches[0].userId, 3);
  EXPECT_EQ(Ids(batches[0].docs), (std::vector<int64_t>{4}));
  EXPECT_EQ(batches[1].userId, 66);
  // The delete follows from entry 1 having no row, not from the message's type.
  EXPECT_EQ(batches[1].deletes, (std::vector<int64_t>{1})) << "queued before the cache failed";
}

// ---- the rebuild ----

class Rebuild : public storagetest::LibraryTest {
 protected:
  PhotoIndexRebuild::Collaborators With() {
    auto c = PhotoIndexRebuild::Collaborators{rec_.Index(), rec_.Source()};
    // The reset runs inside the request, which returns its failure, so flushed_ can be read once
    // the request has returned.
    c.index.FlushIndex = [this](int64_t userId) -> hubmodel::Status {
      flushed_.push_back(userId);
      if (failReset_) return hubmodel::Fail(hubmodel::Error(hubmodel::bizerror::ErrSomethingWrong));
      return {};
    };
    c.source.PageIds = [this](int64_t, int64_t afterId, int64_t limit) -> hubmodel::Result<std::vector<int64_t>> {
      std::unique_lock lock(mu_);
      // The cursor is noted before the gate, so Cursors() also shows a read that has started and
      // is still held.
      cursors_.push_back(afterId);
      // While the gate is closed the rebuild cannot finish, which gives a test time to see the
      // running state.
      cv_.wait(lock, [&] { return open_; });
      if (failPage_) return hubmodel::Fail(hubmodel::Error("database is locked"));
      std::vector<int64_t> page;
      // Pages hold the ids after the cursor, up to `limit`. With 2500 ids and a limit of 1000 that
      // is 1 to 1000, 1001 to 2000, 2001 to 2500 and then an empty page.
      for (int64_t id = afterId + 1; id <= total_ && static_cast<int64_t>(page.size()) < limit; ++id) {
        page.push_back(id);
      }
      return page;
    };
    return c;
  }
  // The gate stays open once opened, so this may also be called before the rebuild starts.
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  std::vector<int64_t> Cursors() {
    std::lock_guard lock(mu_);
    return cursors_;
  }

  Recorder rec_;
  std::vector<int64_t> flushed_;
  bool failReset_ = false;
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  bool failPage_ = false;
  int64_t total_ = 2500;
  std::vector<int64_t> cursors_;
};

TEST_F(Rebuild, RefusesASecondRequestAndReportsUntilDoneThenClears) {
  for (int64_t id = 1; id <= total_; ++id) rec_.Put(Doc(id, 4));
  PhotoIndexRebuild rebuild(With());
  EXPECT_TRUE(rebuild.GetPhotoIndexStatus(4)) << "never rebuilt";
  ASSERT_TRUE(rebuild.UpdateAllUserPhotoIndexByUserId(4));
  // Asked twice, so that a refusal which cleared the running state would let the second request
  // through.
  for (int i = 0; i < 2; ++i) {
    auto again = rebuild.UpdateAllUserPhotoIndexByUserId(4);
    ASSERT_FALSE(again);
    ASSERT_NE(again.error().Biz(), nullptr);
    EXPECT_EQ(*again.error().Biz(), hubmodel::bizerror::ErrIndexRebuilding);
  }
  auto running = rebuild.GetPhotoIndexStatus(4);
  ASSERT_FALSE(running);
  EXPECT_EQ(*running.error().Biz(), hubmodel::bizerror::ErrIndexRebuilding);
  EXPECT_EQ(flushed_, (std::vector<int64_t>{4})) << "a refused request resets nothing";
  Open();
  // State 1 is running, 0 finished and 2 failed; no value means nothing is remembered. The test
  // polls the state directly because GetPhotoIndexStatus would clear the outcome.
  ASSERT_TRUE(WaitUntil([&] { return rebuild.StateForTest(4) != 1; }));
  EXPECT_EQ(rebuild.StateForTest(4), 0);
  // The third page has 500 ids, fewer than the limit, and the rebuild still reads on. It is the
  // empty page after 2500 that ends it.
  EXPECT_EQ(Cursors(), (std::vector<int64_t>{0, 1000, 2000, 2500}));
  auto batches = rec_.Batches();
  ASSERT_EQ(batches.size(), 3u);
  EXPECT_EQ(batches[0].docs.size(), 1000u);
  EXPECT_EQ(batches[2].docs.size(), 500u);
  EXPECT_EQ(batches[2].docs.back().UserPhotoId, "2500");
  // Position 1 of the second page is id 1002. It is even, so it has two faces of person 9, which
  // shows that the rebuild fills persons too.
  EXPECT_EQ(batches[1].docs.at(1).PersonIds, (Strings{"9"}));
  for (const auto& b : batches) EXPECT_TRUE(b.deletes.empty());
  EXPECT_TRUE(rebuild.GetPhotoIndexStatus(4));
  EXPECT_EQ(rebuild.StateForTest(4), std::nullopt) << "the status query clears the outcome";
  EXPECT_NE(InfoLog().find("index flushing,userId:4 wait for flush finish"), std::string::npos);
}

TEST_F(Rebuild, AFailedResetAnswersSystemBusyAndLeavesStateFailed) {
  failReset_ = true;
  PhotoIndexRebuild rebuild(With());
  auto st = rebuild.UpdateAllUserPhotoIndexByUserId(4);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Biz(), nullptr) << "answered 1001, not as the reset's business error";
  EXPECT_EQ(rebuild.StateForTest(4), 2);
  EXPECT_TRUE(Cursors().empty()) << "no rebuild task";
  EXPECT_NE(ErrorLog().find("flush index error: "), std::string::npos) << ErrorLog();
  EXPECT_TRUE(rebuild.GetPhotoIndexStatus(4)) << "a failed rebuild is not reported";
  EXPECT_EQ(rebuild.StateForTest(4), std::nullopt);
  failReset_ = false;
  // The gate is opened before the retry so that the accepted rebuild can run to its end and does
  // not stay held in its first page read.
  Open();
  EXPECT_TRUE(rebuild.UpdateAllUserPhotoIndexByUserId(4)) << "a failed state does not block the next";
}

TEST_F(Rebuild, APageReadFailureEndsTheRebuildFailed) {
  failPage_ = true;
  Open();
  PhotoIndexRebuild rebuild(With());
  ASSERT_TRUE(rebuild.UpdateAllUserPhotoIndexByUserId(4));
  ASSERT_TRUE(WaitUntil([&] { return rebuild.StateForTest(4) != 1; }));
  EXPECT_EQ(rebuild.StateForTest(4), 2);
  EXPECT_TRUE(rec_.Batches().empty());
  // The state changes before the task logs its end.
  ASSERT_TRUE(WaitUntil([&] { return ErrorLog().find("rebuild index error: database is locked") != std::string::npos; }))
      << ErrorLog();
  EXPECT_NE(ErrorLog().find("batch get user photo id error: database is locked"), std::string::npos) << ErrorLog();
}

TEST_F(Rebuild, APageWhoseDocumentsFailIsSkipped) {
  total_ = 1500;
  Open();
  auto c = With();
  int builds = 0;
  auto build = c.source.Build;
  c.source.Build = [&](std::span<const int64_t> ids) -> hubmodel::Result<std::vector<PhotoIndex>> {
    // The first page, ids 1 to 1000, fails here. The second, 1001 to 1500, goes to the saved
    // function and is indexed.
    if (++builds == 1) return hubmodel::Fail(hubmodel::Error("disk I/O error"));
    return build(ids);
  };
  for (int64_t id = 1; id <= total_; ++id) rec_.Put(Doc(id, 4));
  {
    PhotoIndexRebuild rebuild(c);
    ASSERT_TRUE(rebuild.UpdateAllUserPhotoIndexByUserId(4));
    ASSERT_TRUE(WaitUntil([&] { return rebuild.StateForTest(4) != 1; }));
    // A page whose documents cannot be read is logged and passed over, and the rebuild still ends
    // as finished. A failed read of the ids, by contrast, ends it as failed.
    EXPECT_EQ(rebuild.StateForTest(4), 0);
  }
  auto batches = rec_.Batches();
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_EQ(batches[0].docs.front().UserPhotoId, "1001");
  EXPECT_NE(ErrorLog().find("batchAddIndex select photo index failed, userId=4, err=disk I/O error"),
            std::string::npos);
}

}  // namespace
}  // namespace photo_index_service_test
