/*
 * Runs the per-user photo search index against real Xapian databases in a temporary folder.
 * Documents mostly go in through BatchHandleIndex, which finds the user's index in a process-wide
 * registry, and come back through DebugById or a raw Xapian reader, so the stored fields and the
 * search terms can be checked apart. Outcomes with no return value, such as an index being created
 * or a dictionary failing to load, are checked in the text captured from standard error around the
 * calls concerned. Because an index stays registered, even when closed, after its test ends, tests
 * that write documents take a fresh user first.
 */
#include "core/storage/search_index/photo_search_index.h"

#include <gtest/gtest.h>
#include <xapian.h>

#include <atomic>
#include <barrier>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/storage/search_index/analyzers.h"
#include "core/storage/search_index/index_terms.h"
#include "core/storage/search_index/xapian_index.h"
#include "hubconfig/config.h"
#include "hubtime/period.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace search_index {
namespace {

namespace fs = std::filesystem;

// The registry lives as long as the process: every test takes users of its own.
int64_t NewUser() {
  // Ids start at 1000 and only go up, so they never meet the small fixed users 7 and 12 of the
  // location test. The counter is atomic, so concurrent callers still get different ids.
  static std::atomic<int64_t> next{1000};
  return next++;
}

// Counts matches that don't overlap, since each search resumes after the previous match: "aa" is
// found twice in "aaaa". `part` must not be empty, or the search would never move forward.
size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// The smallest document the tests index: id "21" gives photo id "521" and is_collect "0", and a
// test then sets just the fields it is about. An empty id is allowed here and yields a document
// that the index refuses to build.
entity::PhotoIndex Doc(const std::string& id) {
  entity::PhotoIndex d;
  d.UserPhotoId = id;
  d.PhotoId = "5" + id;
  d.IsCollect = "0";
  return d;
}

// Collects the document's terms that start with `prefix`, with the prefix cut off. The match is
// purely textual, and the set drops order and repeats, so an expected value lists each term once
// however many fields produced it.
std::set<std::string> TermsWithPrefix(const Xapian::Document& doc, std::string_view prefix) {
  std::set<std::string> out;
  for (auto t = doc.termlist_begin(); t != doc.termlist_end(); ++t) {
    if ((*t).starts_with(prefix)) out.insert((*t).substr(prefix.size()));
  }
  return out;
}

// Gives each test its own index directory and a freshly run Init. Only the settings and the folder
// are per test; the registry of indexes is not reset here.
class PhotoSearchIndexTest : public testing::Test {
 protected:
  void SetUp() override {
    // The trailing slash matters: the user id is appended to this setting as it stands, so without
    // it the databases would lie beside "index" under names such as "index1000.bleve".
    hubconfig::SetForTest("app.bleve.index-dir", dir_ / "index/");
    Init();
  }
  void TearDown() override { hubconfig::ResetForTest(); }

  // Goes through the registry, so asking for a user without an index creates an empty one. A
  // Xapian reader keeps showing the revision it was opened on, so call this again after a batch to
  // see its effect.
  Xapian::Database Reader(int64_t user) {
    auto index = CheckAndGetIndex(std::to_string(user));
    EXPECT_TRUE(index.has_value());
    auto reader = (*index)->Reader();
    EXPECT_TRUE(reader.has_value());
    return *reader;
  }

  // Declared before `periods_`, so the folder is made first and removed last. Both members exist
  // before SetUp runs, which means Init already sees the shortened flush pause.
  testproc::TempDir dir_;
  testproc::ScopedEnv periods_{"VESK_PHOTOS_PERIODS", "search-index-flush-pause=1ms", hubtime::ReloadForTest};
};

// No separator is added: "index" with user 7 gives "index7.bleve", not "index/7.bleve". The
// setting is changed without another Init, so this also shows that it is read at each call.
TEST_F(PhotoSearchIndexTest, LocationJoinsSettingAndUserIdAsTheyStand) {
  struct Case {
    const char* dir;
    int64_t user;
    const char* want;
  } cases[] = {{"index/", 7, "index/7.bleve"}, {"index", 7, "index7.bleve"}, {"/data/idx/", 12, "/data/idx/12.bleve"}};
  for (const auto& c : cases) {
    hubconfig::SetForTest("app.bleve.index-dir", c.dir);
    EXPECT_EQ(IndexLocation(c.user), c.want) << c.dir;
  }
}

TEST_F(PhotoSearchIndexTest, MissingIndexIsCreatedEmptyAtItsLocationOnFirstUse) {
  const int64_t user = NewUser();
  testing::internal::CaptureStderr();
  // A mere lookup is enough to create the index. The photo isn't there, so the answer is nullopt,
  // the same as for a missing document in an existing index.
  EXPECT_EQ(DebugById(user, 1), std::nullopt);
  const std::string log = testing::internal::GetCapturedStderr();
  const std::string location = dir_ / "index/" + std::to_string(user) + ".bleve";
  EXPECT_EQ(IndexLocation(user), location);
  EXPECT_TRUE(fs::is_directory(location));
  EXPECT_EQ(Reader(user).get_doccount(), 0u);
  EXPECT_NE(log.find("key:" + std::to_string(user) + " index is not exist"), std::string::npos) << log;
  EXPECT_NE(log.find("initIndex successfully!"), std::string::npos) << log;
  EXPECT_NE(log.find("成功创建索引:" + location), std::string::npos) << log;
}

TEST_F(PhotoSearchIndexTest, ConcurrentFirstUsesOpenTheIndexOnce) {
  const std::string key = std::to_string(NewUser());
  testing::internal::CaptureStderr();
  // Holds both threads until each is running, so that their first uses overlap instead of the
  // first thread finishing before the second one starts.
  std::barrier start(2);
  // Both slots start as failures, so a result that was never written can't pass for a success.
  // Each thread writes only its own slot, and the joins come before the reads, so no lock is
  // needed.
  hubmodel::Result<IndexPtr> got[2] = {hubmodel::Fail(hubmodel::Error("unset")),
                                       hubmodel::Fail(hubmodel::Error("unset"))};
  std::thread threads[2];
  for (int i = 0; i < 2; ++i) {
    threads[i] = std::thread([&, i] {
      start.arrive_and_wait();
      got[i] = CheckAndGetIndex(key);
    });
  }
  for (auto& t : threads) t.join();
  const std::string log = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(got[0].has_value()) << got[0].error().Text();
  ASSERT_TRUE(got[1].has_value()) << got[1].error().Text();
  // Both callers must hold the same index object. Xapian allows one writer per database, so a
  // second open of the same directory would fail on the lock.
  EXPECT_EQ(*got[0], *got[1]);
  EXPECT_EQ(Count(log, "成功创建索引:"), 1u) << log;
  EXPECT_EQ(Count(log, "error"), 0u) << log;
}

TEST_F(PhotoSearchIndexTest, ExistingIndexIsOpenedWithItsDocuments) {
  const int64_t user = NewUser();
  {
    // The writer sits in a block of its own so that its destructor releases Xapian's write lock
    // before the index under test opens the same directory.
    fs::create_directories(dir_ / "index");
    Xapian::WritableDatabase db(IndexLocation(user), Xapian::DB_CREATE);
    Xapian::Document d;
    d.add_boolean_term(IdTerm("3"));
    db.add_document(d);
    db.commit();
  }
  testing::internal::CaptureStderr();
  EXPECT_EQ(Reader(user).get_doccount(), 1u);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("成功打开现有索引:" + IndexLocation(user)), std::string::npos) << log;
}

TEST_F(PhotoSearchIndexTest, BatchAppliesUpsertsAndDeletesTogetherAndRepeatedIdsReplace) {
  const int64_t user = NewUser();
  auto described = [](std::string id, std::string description) {
    auto d = Doc(id);
    d.Description = std::move(description);
    return d;
  };
  ASSERT_TRUE(BatchHandleIndex(user, {described("1", "one"), described("2", "two"), described("3", "three")}, {}));
  // Leaves photos 1, 2 and 4: photo 2 is replaced, the second of the two entries for 4 wins, 3 is
  // deleted, and deleting the unknown 99 is no error.
  ASSERT_TRUE(
      BatchHandleIndex(user, {described("2", "second"), described("4", "first"), described("4", "last")}, {3, 99}));

  Xapian::Database db = Reader(user);
  EXPECT_EQ(db.get_doccount(), 3u);
  EXPECT_EQ(db.get_termfreq(IdTerm("3")), 0u);
  auto description = [](int64_t user, int64_t id) { return (*DebugById(user, id))["description"]; };
  EXPECT_EQ(description(user, 1), "one");
  EXPECT_EQ(description(user, 2), "second");
  EXPECT_EQ(description(user, 4), "last");
  // Replacing or deleting a document must take its old terms along. A leftover "first" or "three"
  // would let a search match text that is no longer stored.
  EXPECT_EQ(db.get_termfreq(PrefixedTerm(FieldPrefix("description"), "first")), 0u);
  EXPECT_EQ(db.get_termfreq(PrefixedTerm(FieldPrefix("description"), "three")), 0u);
}

TEST_F(PhotoSearchIndexTest, DocumentThatCannotBeBuiltIsSkippedAndTheRestApplied) {
  const int64_t user = NewUser();
  testing::internal::CaptureStderr();
  // A document without an id costs only itself: the batch still reports success, and the log is
  // the only trace of the skipped entry.
  EXPECT_TRUE(BatchHandleIndex(user, {Doc(""), Doc("8")}, {}));
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("BatchHandleIndex index: err:document without user_photo_id"), std::string::npos) << log;
  EXPECT_EQ(Reader(user).get_doccount(), 1u);
}

TEST_F(PhotoSearchIndexTest, BatchOnAClosedIndexFailsAndAppliesNothing) {
  const int64_t user = NewUser();
  ASSERT_TRUE(BatchHandleIndex(user, {Doc("1")}, {}));
  auto index = CheckAndGetIndex(std::to_string(user));
  ASSERT_TRUE(index);
  // Closes the object that the registry also hands out, so the next batch finds the closed index
  // under the same key and doesn't open a new one.
  ASSERT_TRUE((*index)->Close());
  testing::internal::CaptureStderr();
  auto done = BatchHandleIndex(user, {Doc("2")}, {1});
  const std::string log = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().Text(), "index closed");
  EXPECT_NE(log.find("BatchHandleIndex execute batch failed, userId=" + std::to_string(user) + ", err=index closed"),
            std::string::npos)
      << log;
  // Opened straight from disk because the registered index is closed. Photo 1 still being there
  // shows that the delete in the failed batch was not applied either.
  Xapian::Database db(IndexLocation(user));
  EXPECT_EQ(db.get_doccount(), 1u);
  EXPECT_EQ(db.get_termfreq(IdTerm("1")), 1u);
}

TEST_F(PhotoSearchIndexTest, FailingBatchAppliesNothingAndTheNextOneGoesThrough) {
  const int64_t user = NewUser();
  ASSERT_TRUE(BatchHandleIndex(user, {Doc("1")}, {}));
  auto index = CheckAndGetIndex(std::to_string(user));
  ASSERT_TRUE(index);
  auto good = (*index)->BuildDocument(Doc("2"));
  ASSERT_TRUE(good);
  // Built by hand because the overlong term has to get past document building: Xapian accepts it
  // in a Document and rejects it only when the document is written to a database.
  Xapian::Document bad;
  bad.add_term(std::string(300, 'x'));  // longer than Xapian takes
  // The good document comes before the bad one, so the failure strikes when work may already have
  // been done. Photo 2 must be undone and photo 1 must survive its requested delete.
  auto failed = (*index)->Apply({{IdTerm("2"), *good}, {IdTerm("3"), bad}}, {IdTerm("1")});
  EXPECT_FALSE(failed);
  Xapian::Database db = Reader(user);
  EXPECT_EQ(db.get_termfreq(IdTerm("1")), 1u);
  EXPECT_EQ(db.get_termfreq(IdTerm("2")), 0u);
  EXPECT_EQ(db.get_doccount(), 1u);

  // The same index must stay usable after the failure, and nothing of the failed batch may
  // resurface: photo 2 appears exactly once.
  ASSERT_TRUE(BatchHandleIndex(user, {Doc("2")}, {1}));
  db = Reader(user);
  EXPECT_EQ(db.get_termfreq(IdTerm("1")), 0u);
  EXPECT_EQ(db.get_termfreq(IdTerm("2")), 1u);
}

TEST_F(PhotoSearchIndexTest, DebugByIdGivesTheStoredFieldsInTheirForms) {
  const int64_t user = NewUser();
  auto d = Doc("21");
  d.DateTime = "2023-05-06T07:08:09Z";
  d.PhotoMonth = "5";
  d.Make = "canon";
  d.AlbumIds = {"3", "4"};
  d.PersonIds = {"0"};
  d.HasAlbum = true;
  ASSERT_TRUE(BatchHandleIndex(user, {d}, {}));

  auto got = DebugById(user, 21);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ((*got)["user_photo_id"], "21");
  EXPECT_EQ((*got)["is_collect"], "0");
  EXPECT_EQ((*got)["photo_month"], "5");
  EXPECT_EQ((*got)["date_time"], "2023-05-06T07:08:09Z");
  EXPECT_EQ((*got)["make"], "canon");
  // The shape follows the number of stored values: two album ids come back as an array, the single
  // person id below as a plain string, and an empty list such as tag_ids has no key at all. An
  // unset text field like is_raw is still present, as "".
  EXPECT_EQ((*got)["album_ids"], nlohmann::json::array({"3", "4"}));
  EXPECT_EQ((*got)["person_ids"], "0");
  EXPECT_EQ((*got)["has_album"], "T");
  EXPECT_EQ((*got)["has_tag"], "F");
  EXPECT_EQ((*got)["is_raw"], "");
  EXPECT_FALSE(got->contains("tag_ids"));
  EXPECT_EQ(DebugById(user, 22), std::nullopt);

  // The stored order is the document's key order, each list element in turn.
  Xapian::Database db = Reader(user);
  // The id term belongs to one document, so the first posting is the one wanted. StoredFields
  // keeps order and repeats, hence "album_ids" twice in the expected names and no "tag_ids".
  auto stored = StoredFields(db.get_document(*db.postlist_begin(IdTerm("21"))));
  ASSERT_TRUE(stored);
  std::vector<std::string> names;
  for (const auto& [name, value] : *stored) names.push_back(name);
  const std::vector<std::string> want = {
      "user_photo_id", "photo_id",  "is_collect", "date_time",    "geo",           "photo_year",
      "photo_month",   "photo_day", "file_type",  "country_code", "country_name",  "city",
      "category",      "is_raw",    "is_live",    "file_name",    "exposure_time", "ISO_speed_ratings",
      "focal_length",  "fumber",    "model",      "make",         "album_ids",     "album_ids",
      "description",   "file_dir",  "person_ids", "has_album",    "has_tag",       "has_geo"};
  EXPECT_EQ(names, want);
}

TEST_F(PhotoSearchIndexTest, StoredBytesSurviveWhateverTheyHold) {
  const int64_t user = NewUser();
  auto d = Doc("30");
  // The length is given because the text holds a NUL byte, at which a plain C string would end: a
  // : 3 : b NUL c 0xff makes 8 bytes. The digits and colons, like "12:" in geo, would upset a
  // stored format that looked for separators inside values, and 0xff is never valid UTF-8.
  d.Description = std::string("a:3:b\0c\xff", 8);
  d.Geo = "12:";
  ASSERT_TRUE(BatchHandleIndex(user, {d}, {}));
  auto got = DebugById(user, 30);
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)["description"].get<std::string>(), d.Description);
  EXPECT_EQ((*got)["geo"], "12:");
}

TEST_F(PhotoSearchIndexTest, MappingPutsCompositeValuesIntoAll) {
  const int64_t user = NewUser();
  auto d = Doc("40");
  d.DateTime = "2023-05-06T07:08:09Z";
  d.Geo = "Paris Louvre";
  d.Description = "beachy sunset!";
  d.PhotoYear = "2023";
  d.PhotoMonth = "5";
  d.PhotoDay = "6";
  d.CountryCode = "FR";
  d.CountryName = "法国";
  d.City = "Paris 1er";
  d.FileType = "JPG";
  d.FileName = "IMG_2023-05.JPG";
  d.Make = "canon";
  d.TagIds = {"7", "8"};
  d.HasTag = true;
  d.HasGeo = true;
  ASSERT_TRUE(BatchHandleIndex(user, {d}, {}));

  Xapian::Database db = Reader(user);
  Xapian::Document doc = db.get_document(*db.postlist_begin(IdTerm("40")));
  // Shows what each field adds to the catch-all terms. Geo and description are split into words
  // and lose punctuation, the city stays whole as "Paris 1er", and the country code is lowercased.
  // File name, file type, make, tag ids and the photo's own id add nothing here, so a search over
  // this field won't find "canon" or "JPG".
  EXPECT_EQ(TermsWithPrefix(doc, FieldPrefix("_all")),
            (std::set<std::string>{"2023-05-06T07:08:09Z", "Paris", "Louvre", "beachy", "sunset", "2023", "5", "6",
                                   "fr", "法国", "Paris 1er", "T", "F"}));
  // The file name analyzer splits at "_", "-" and "." and lowercases, whereas file_type below
  // keeps "JPG" as one term in its original case.
  EXPECT_EQ(TermsWithPrefix(doc, FieldPrefix("file_name")), (std::set<std::string>{"img", "2023", "05", "jpg"}));
  EXPECT_EQ(TermsWithPrefix(doc, FieldPrefix("tag_ids")), (std::set<std::string>{"7", "8"}));
  EXPECT_EQ(TermsWithPrefix(doc, FieldPrefix("city")), (std::set<std::string>{"Paris 1er"}));
  EXPECT_EQ(TermsWithPrefix(doc, FieldPrefix("country_code")), (std::set<std::string>{"fr"}));
  EXPECT_EQ(TermsWithPrefix(doc, FieldPrefix("has_album")), (std::set<std::string>{"F"}));
  EXPECT_EQ(TermsWithPrefix(doc, FieldPrefix("has_tag")), (std::set<std::string>{"T"}));
  EXPECT_EQ(TermsWithPrefix(doc, FieldPrefix("file_type")), (std::set<std::string>{"JPG"}));

  // Positions follow the tokens, so phrases can be matched later.
  auto position = [&](const std::string& term) {
    // Returns 0 for a term without positions, which can't be mistaken for a real one here, as
    // tokens count from 1: "jpg" is the fourth token of IMG_2023-05.JPG and so has position 4.
    auto p = db.positionlist_begin(doc.get_docid(), term);
    return p == db.positionlist_end(doc.get_docid(), term) ? 0u : *p;
  };
  const auto paris = position(PrefixedTerm(FieldPrefix("geo"), "Paris"));
  EXPECT_GT(paris, 0u);
  EXPECT_GT(position(PrefixedTerm(FieldPrefix("geo"), "Louvre")), paris);
  EXPECT_EQ(position(PrefixedTerm(FieldPrefix("file_name"), "jpg")), 4u);
}

TEST_F(PhotoSearchIndexTest, SortsByDateTimeThenIdTextDescendingWithoutDateLast) {
  const int64_t user = NewUser();
  auto dated = [](std::string id, std::string when) {
    auto d = Doc(id);
    d.DateTime = std::move(when);
    return d;
  };
  ASSERT_TRUE(
      BatchHandleIndex(user,
                       {dated("12", ""), dated("9", "2023-05-06T07:08:09Z"), dated("10", "2023-05-06T07:08:09Z"),
                        dated("11", "2023-05-06T08:08:09+02:00"), dated("13", "2024-01-01T00:00:00.5Z")},
                       {}));
  Xapian::Database db = Reader(user);
  Xapian::Enquire enquire(db);
  enquire.set_query(Xapian::Query::MatchAll);
  // The direction is reversed for each value inside the key, and the keys themselves are then
  // sorted ascending, hence the false in set_sort_by_key. Photos 9 and 10 share a time, so the id
  // decides, and as text "9" is above "10". Photo 12 has no date and comes last. Enquire keeps
  // only a pointer to the key maker, which must therefore outlive get_mset.
  Xapian::MultiValueKeyMaker keys;
  keys.add_value(kDateTimeSlot, true);
  keys.add_value(kIdSlot, true);
  enquire.set_sort_by_key(&keys, false);
  std::vector<std::string> order;
  // The iterator holds its own reference to the result set, so the temporary MSet may go away, and
  // a default-made iterator compares equal to the end.
  for (auto m = enquire.get_mset(0, 10).begin(); m != Xapian::MSetIterator(); ++m) {
    order.push_back(m.get_document().get_value(kIdSlot));
  }
  // 11 is 06:08:09 UTC: earlier than 9 and 10.
  EXPECT_EQ(order, (std::vector<std::string>{"13", "9", "10", "11", "12"}));
}

TEST_F(PhotoSearchIndexTest, OverlongTermsAreHashedAlikeAndStayDistinct) {
  const int64_t user = NewUser();
  // With 300 bytes in common, the two folders differ only beyond Xapian's limit of 245 bytes per
  // term. Simply cutting the term would make both photos match either folder.
  const std::string deep(300, 'd');
  auto a = Doc("50");
  a.FileDir = deep + "/a";
  auto b = Doc("51");
  b.FileDir = deep + "/b";
  ASSERT_TRUE(BatchHandleIndex(user, {a, b}, {}));
  const std::string termA = PrefixedTerm(FieldPrefix("file_dir"), a.FileDir);
  EXPECT_LE(termA.size(), 245u);
  EXPECT_NE(termA, PrefixedTerm(FieldPrefix("file_dir"), b.FileDir));
  Xapian::Database db = Reader(user);
  // The term computed here finds the document, so indexing and querying must shorten in the same
  // way. Only the term is shortened: the stored field keeps the full path, and short values such
  // as "XCITY:Paris" pass unchanged.
  EXPECT_EQ(db.get_termfreq(termA), 1u);
  EXPECT_EQ((*DebugById(user, 50))["file_dir"], a.FileDir);
  EXPECT_EQ(PrefixedTerm("XCITY:", "Paris"), "XCITY:Paris");
}

TEST_F(PhotoSearchIndexTest, FlushEmptiesTheIndexAndTheNewOneTakesWrites) {
  const int64_t user = NewUser();
  ASSERT_TRUE(BatchHandleIndex(user, {Doc("1"), Doc("2")}, {}));
  testing::internal::CaptureStderr();
  // Flushing deletes the directory and puts a new index in the registry, so later calls need no
  // reopening step.
  EXPECT_TRUE(FlushIndex(user));
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("成功删除索引:" + IndexLocation(user)), std::string::npos) << log;
  EXPECT_EQ(Reader(user).get_doccount(), 0u);
  ASSERT_TRUE(BatchHandleIndex(user, {Doc("3")}, {}));
  EXPECT_EQ(Reader(user).get_doccount(), 1u);
  EXPECT_NE(DebugById(user, 3), std::nullopt);

  // A user without any index yet gets an empty one.
  const int64_t fresh = NewUser();
  EXPECT_TRUE(FlushIndex(fresh));
  EXPECT_EQ(Reader(fresh).get_doccount(), 0u);
}

TEST_F(PhotoSearchIndexTest, FailedFlushReturnsTheErrorAndLeavesTheClosedIndex) {
  const int64_t user = NewUser();
  ASSERT_TRUE(BatchHandleIndex(user, {Doc("1")}, {}));
  // A regular file where the index folder should be: the new index cannot be made.
  std::ofstream(dir_ / "file") << "x";
  // The setting changes after the index was opened, so the flush closes the open index and then
  // tries to create the new one below a regular file, where no directory can be made.
  hubconfig::SetForTest("app.bleve.index-dir", dir_ / "file/");
  testing::internal::CaptureStderr();
  auto flushed = FlushIndex(user);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(flushed);
  EXPECT_NE(log.find("initIndex bleve.New err:"), std::string::npos) << log;
  EXPECT_NE(log.find("resetPhotoSearchIndex bleve.Open err:"), std::string::npos) << log;
  // The failed flush leaves the closed index registered, so later batches report "index closed"
  // instead of quietly creating an index. A failed open behaves differently: the next use tries
  // again.
  auto after = BatchHandleIndex(user, {Doc("2")}, {});
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().Text(), "index closed");
}

TEST_F(PhotoSearchIndexTest, ResetRemovesOnlyBleveLocationsAndNeverFollowsLinks) {
  // Its name lacks ".bleve", so the reset must refuse it before touching any content; the "keep"
  // file shows whether anything was deleted.
  const std::string plain = dir_ / "idx7";
  fs::create_directories(plain);
  std::ofstream(plain + "/keep") << "x";
  auto refused = ResetIndexAt(plain);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "不包含关键词的错误路径，不能删除");
  EXPECT_TRUE(fs::exists(plain + "/keep"));

  const std::string link = dir_ / "7.bleve";
  fs::create_directory_symlink(plain, link);
  // Only the link itself may be removed. Its target keeps its file, and a real directory takes the
  // link's place.
  auto reset = ResetIndexAt(link);
  ASSERT_TRUE(reset) << reset.error().Text();
  EXPECT_TRUE(fs::exists(plain + "/keep"));
  EXPECT_FALSE(fs::is_symlink(link));
  EXPECT_TRUE(fs::is_directory(link));
}

TEST_F(PhotoSearchIndexTest, CorruptIndexFailsTheOpenLeavesAnEmptyEntryAndIsRetried) {
  const int64_t user = NewUser();
  const std::string key = std::to_string(user);
  fs::create_directories(IndexLocation(user));
  // "iamglass" is the file by which Xapian recognises its glass format. With rubbish in it the
  // directory exists but can't be opened, unlike a missing index, which would simply be created.
  std::ofstream(IndexLocation(user) + "/iamglass") << "not a database";

  testing::internal::CaptureStderr();
  auto failed = BatchHandleIndex(user, {Doc("1")}, {});
  EXPECT_EQ(DebugById(user, 1), std::nullopt);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(failed);
  // Two calls give two open errors, so the failure isn't remembered and each use tries again. The
  // batch returns the error, while DebugById reports only nullopt.
  EXPECT_EQ(Count(log, "open photo index name:" + key + " error: "), 2u) << log;
  EXPECT_EQ(Count(log, "key:" + key + " index is not exist"), 2u) << log;
  EXPECT_NE(log.find("add new photo index error:"), std::string::npos) << log;
  EXPECT_NE(log.find("BatchHandleIndex get index failed, userId=" + key + ", err="), std::string::npos) << log;

  // With the damaged directory gone, the next batch creates a fresh index under the same key
  // without any restart or reset.
  fs::remove_all(IndexLocation(user));
  ASSERT_TRUE(BatchHandleIndex(user, {Doc("1")}, {}));
  EXPECT_NE(DebugById(user, 1), std::nullopt);
}

TEST_F(PhotoSearchIndexTest, CloseSearchIndexClosesOpenIndexes) {
  const int64_t user = NewUser();
  ASSERT_TRUE(BatchHandleIndex(user, {Doc("1")}, {}));
  testing::internal::CaptureStderr();
  // The registry may also hold indexes from earlier tests in this process, so the log is searched
  // only for this user's line.
  CloseSearchIndex();
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("close photo index name:" + std::to_string(user) + " success"), std::string::npos) << log;
  // A closed index stays closed: the batch fails rather than reopening it, which keeps the write
  // lock free for the check below.
  EXPECT_FALSE(BatchHandleIndex(user, {Doc("2")}, {}));
  // The directory is free for another writer once closed.
  EXPECT_NO_THROW(Xapian::WritableDatabase(IndexLocation(user), Xapian::DB_OPEN));
}

TEST_F(PhotoSearchIndexTest, InitLoadsTheConfiguredDictionaryAndRegistersTheAnalyzers) {
  // The case without a dictionary must log a load failure and still register both analyzers, so a
  // missing dictionary doesn't stop Init. SetUp has already run Init once, so these calls also
  // show that it can be repeated.
  struct Case {
    bool writeDict;
    bool wantFailure;
  } cases[] = {{false, true}, {true, false}};
  for (const auto& c : cases) {
    testproc::TempDir dict;
    if (c.writeDict) std::ofstream(dict / "s_1.txt") << "测试 10 n\n";
    // As with the index directory, the file name is appended directly, so the slash is needed to
    // get <folder>/s_1.txt. A new folder for each case keeps the first case's path out of the
    // second one's log check.
    hubconfig::SetForTest("app.bleve.dict-dir", dict.path() + "/");
    testing::internal::CaptureStderr();
    Init();
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("dic_path :" + dict.path() + "/s_1.txt"), std::string::npos) << log;
    EXPECT_EQ(log.find("LoadDict failed: ") != std::string::npos, c.wantFailure) << log;
    EXPECT_NE(log.find("成功注册自定义分词器"), std::string::npos) << log;
    EXPECT_TRUE(LookupAnalyzer("cn_analyzer"));
    EXPECT_TRUE(LookupAnalyzer("file_name_analyzer"));
  }
}

}  // namespace
}  // namespace search_index
