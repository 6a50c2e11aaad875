// The index updater writing through the real per-user index: rows of a real
// photo.db and queued change ids end as readable documents, a user photo
// gone before its flush ends absent, and a rebuild leaves exactly the
// user's user photos.
#include <gtest/gtest.h>
#include <xapian.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/search/photo_index_service.h"
#include "core/storage/search_index/photo_search_index.h"
#include "hubtime/period.h"
#include "storage/listing_fixture.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

namespace {

using nlohmann::json;
using search::IndexBatchService;
using search::PhotoIndexRebuild;
using testproc::WaitUntil;

constexpr hubtime::Duration kNoTick = std::chrono::hours(1);

// The registry of open indexes lives as long as the process, and photo.db
// ids start over in every test: each test takes users of its own.
int64_t NewUser() {
  static std::atomic<int64_t> next{500};
  return next++;
}

class RealIndex : public storagetest::ListingTest {
 protected:
  void SetUp() override {
    ListingTest::SetUp();
    hubconfig::SetForTest("app.bleve.index-dir", indexDir_.path() + "/");
    static std::once_flag once;
    std::call_once(once, search_index::Init);
  }

  IndexBatchService::Collaborators Real() {
    return {search::ProcessIndexFunctions(), search::ProcessDocumentSource(), [] { return true; }};
  }
  std::optional<json> Doc(int64_t user, int64_t id) { return search_index::DebugById(user, id); }
  Xapian::doccount Documents(int64_t user) {
    return Xapian::Database(search_index::IndexLocation(user)).get_doccount();
  }

  // Shared by the tests: an index opened by one test stays registered.
  static testproc::TempDir indexDir_;
  testproc::ScopedEnv periods_{"VESK_PHOTOS_PERIODS", "search-index-flush-pause=1ms", hubtime::ReloadForTest};
};

testproc::TempDir RealIndex::indexDir_{"real-index-"};

TEST_F(RealIndex, QueuedChangesEndAsReadableDocuments) {
  const int64_t u = NewUser();
  auto ids = Seed({{.date = "2023-05-06 07:08:09", .type = "cr2", .userId = u},
                   {.date = "2023-05-07 07:08:09", .userId = u},
                   {.date = "2023-05-08 07:08:09", .userId = u}});
  Exec("UPDATE photo SET make = 'Canon' WHERE file_type = 'cr2'");
  const int64_t one = Tag("one", std::vector<int64_t>{ids[1], ids[2]}, u);
  const int64_t two = Tag("two", std::vector<int64_t>{ids[2]}, u);
  Face(ids[0], 0, u);

  IndexBatchService svc(Real(), std::chrono::milliseconds(10), 1000);
  for (int64_t id : ids) svc.AppendUserPhotoEvent(u, id);
  ASSERT_TRUE(WaitUntil([&] { return Doc(u, ids[2]).has_value(); })) << ErrorLog();

  auto raw = Doc(u, ids[0]);
  ASSERT_TRUE(raw);
  EXPECT_EQ((*raw)["make"], "canon");
  EXPECT_EQ((*raw)["photo_month"], "5");
  EXPECT_EQ((*raw)["is_collect"], "0");
  EXPECT_EQ((*raw)["has_tag"], "F");
  EXPECT_EQ((*raw)["is_raw"], "1");
  EXPECT_FALSE(raw->contains("tag_ids")) << *raw;
  EXPECT_EQ((*raw)["person_ids"], "0");
  EXPECT_EQ((*raw)["user_photo_id"], std::to_string(ids[0]));

  auto oneTag = Doc(u, ids[1]);
  ASSERT_TRUE(oneTag);
  EXPECT_EQ((*oneTag)["tag_ids"], std::to_string(one));
  EXPECT_EQ((*oneTag)["has_tag"], "T");
  EXPECT_EQ((*oneTag)["is_raw"], "");
  EXPECT_FALSE(oneTag->contains("person_ids")) << *oneTag;

  auto twoTags = Doc(u, ids[2]);
  ASSERT_TRUE(twoTags);
  ASSERT_TRUE((*twoTags)["tag_ids"].is_array()) << *twoTags;
  std::set<std::string> tags((*twoTags)["tag_ids"].begin(), (*twoTags)["tag_ids"].end());
  EXPECT_EQ(tags, (std::set<std::string>{std::to_string(one), std::to_string(two)}));

  // A later change of a row reaches its document.
  Exec("UPDATE user_photo SET is_collect = 1 WHERE id = " + std::to_string(ids[0]));
  svc.AppendUserPhotoEvent(u, ids[0]);
  EXPECT_TRUE(WaitUntil([&] { return Doc(u, ids[0]).value_or(json())["is_collect"] == "1"; }));
  EXPECT_EQ(Doc(u + 1000, ids[0]), std::nullopt) << "another user's index holds none of it";
}

TEST_F(RealIndex, AUserPhotoGoneBeforeItsFlushEndsAbsent) {
  const int64_t u = NewUser();
  auto ids = Seed({{.userId = u}, {.userId = u}, {.userId = u}});
  {
    IndexBatchService svc(Real(), kNoTick, 1000);
    svc.AppendUserPhotoEvent(u, ids[0]);
    svc.FlushAll();
  }
  ASSERT_TRUE(Doc(u, ids[0])) << ErrorLog();
  {
    IndexBatchService svc(Real(), kNoTick, 1000);
    // ids[1] is created and deleted within the tick, ids[0] deleted after
    // it was indexed, ids[2] only created.
    svc.AppendUserPhotoEvent(u, ids[1]);
    svc.AppendUserPhotoEvent(u, ids[2]);
    Exec("DELETE FROM user_photo WHERE id IN (" + std::to_string(ids[0]) + ", " + std::to_string(ids[1]) + ")");
    svc.AppendUserPhotoEvent(u, ids[1]);
    svc.AppendUserPhotoEvent(u, ids[0]);
    svc.FlushAll();
  }
  EXPECT_EQ(Doc(u, ids[0]), std::nullopt);
  EXPECT_EQ(Doc(u, ids[1]), std::nullopt);
  EXPECT_TRUE(Doc(u, ids[2]));
  EXPECT_EQ(Documents(u), 1u);
}

TEST_F(RealIndex, RebuildLeavesExactlyTheUsersUserPhotos) {
  const int64_t u = NewUser();
  const int64_t other = NewUser();
  std::vector<int64_t> mine = SeedMany(1203, {.userId = u});
  std::vector<int64_t> theirs = SeedMany(4, {.userId = other});
  // A stale document the rebuild must drop.
  entity::PhotoIndex stale;
  stale.UserPhotoId = "987654";
  stale.IsCollect = "0";
  ASSERT_TRUE(search_index::BatchHandleIndex(u, {stale}, {}));
  ASSERT_TRUE(Doc(u, 987654));

  PhotoIndexRebuild rebuild({search::ProcessIndexFunctions(), search::ProcessDocumentSource()});
  ASSERT_TRUE(rebuild.UpdateAllUserPhotoIndexByUserId(u));
  ASSERT_TRUE(WaitUntil([&] { return rebuild.StateForTest(u) != 1; }));
  EXPECT_EQ(rebuild.StateForTest(u), 0) << ErrorLog();

  EXPECT_EQ(Documents(u), mine.size());
  size_t found = 0;
  for (int64_t id : mine) found += Doc(u, id).has_value();
  EXPECT_EQ(found, mine.size());
  for (int64_t id : theirs) EXPECT_EQ(Doc(u, id), std::nullopt) << id;
  EXPECT_EQ(Doc(u, 987654), std::nullopt);

  EXPECT_TRUE(rebuild.GetPhotoIndexStatus(u));
  EXPECT_EQ(rebuild.StateForTest(u), std::nullopt);
}

// Stored texts are the bytes read: a file name that is no UTF-8 comes back
// as it stands, and the answer's writer replaces what is invalid.
TEST_F(RealIndex, ANameThatIsNoUtf8IsStoredAndReadBack) {
  const int64_t u = NewUser();
  const std::string name = "bad\xff\xfe name.jpg";
  auto ids = Seed({{.name = name, .userId = u}});
  {
    IndexBatchService svc(Real(), kNoTick, 1000);
    svc.AppendUserPhotoEvent(u, ids[0]);
    svc.FlushAll();
  }
  auto doc = Doc(u, ids[0]);
  ASSERT_TRUE(doc) << ErrorLog();
  EXPECT_EQ((*doc)["file_name"], name);
  std::string text;
  EXPECT_NO_THROW(text = doc->dump(-1, ' ', false, json::error_handler_t::replace));
  EXPECT_NE(text.find("bad\xef\xbf\xbd"), std::string::npos) << text;
}

}  // namespace
