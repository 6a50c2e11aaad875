// The folder view against photo.db from the schema scripts and the bus
// simulator's file store on the test's private /vol1: a folder's photo page,
// the sub-folders admitted by the user's library folders, the covers chosen
// and picked by default, and the natural order of names.
#include "core/service/folder_view_service.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "hubconfig/config.h"
#include "hubdb/common.h"
#include "hubmodel/bizerror/bizerror.h"
#include "storage/storage_fixture.h"
#include "support/bus_sim.h"
#include "support/child_process.h"
#include "veskrpc/client.h"

namespace folder_view_service_test {
namespace {

namespace fs = std::filesystem;
namespace bizerror = hubmodel::bizerror;
using service::FolderViewService;
using testproc::BusSim;
using vo::FolderViewItem;
using vo::ThumbnailInfo;

// Local users: 1 is alice (uid 1000, administrator), 2 is bob (uid 1001).
constexpr int64_t kAlice = 1;
constexpr int64_t kBob = 2;
// The service takes both numbers: database rows are keyed by the local user id, while the file
// store judges access by the uid.
constexpr uint32_t kAliceUid = 1000;
constexpr uint32_t kBobUid = 1001;
constexpr const char* kPhotos = "/vol1/1000/photos";

// The business error of `e`; code -1 with its text for any other error.
bizerror::BizError BizOf(const hubmodel::Error& e) { return e.Biz() ? *e.Biz() : bizerror::BizError{-1, e.Text()}; }

// Keeps the order of the items, so a comparison checks the sorting as well as the content.
std::vector<std::string> Names(const std::vector<FolderViewItem>& items) {
  std::vector<std::string> out;
  for (const auto& i : items) out.push_back(i.Name);
  return out;
}

// Joins three parts that have to agree: rows in photo.db, real directories below /vol1 and a
// simulated bus that answers for the file store. The service under test is built on a pool owned
// by the fixture, so a test can wait for background clean-ups.
class FolderViewTest : public storagetest::LibraryTest {
 protected:
  // The settings are in place before StartBus calls defaultInit, and the service is created last,
  // once the client and the simulator are up.
  void SetUp() override {
    LibraryTest::SetUp();
    hubconfig::SetForTest("infra.vesk-rpc.disabled", "false");
    hubconfig::SetForTest("infra.vesk-rpc.appid", "com.vesk.photo");
    hubconfig::SetForTest("infra.vesk-rpc.appkey", BusSim::kAppKey);
    hubconfig::SetForTest("infra.vesk-rpc.service-ids", "com.vesk.main com.vesk.usersrv com.vesk.filestor");
    // The names are picked for the edge cases: img2 and img10 for digit runs, a and Album for
    // letter case, and photos2 as a neighbour that shares the leading characters of photos. The
    // last one lies in bob's space.
    for (const char* dir : {"/vol1/1000/photos/img10", "/vol1/1000/photos/img2", "/vol1/1000/photos/Album",
                            "/vol1/1000/photos/a", "/vol1/1000/photos2/inside", "/vol1/1001/x/mine"}) {
      fs::create_directories(dir);
    }
    StartBus();
    NewService();
  }
  // Takes things down in reverse: the service before the pool it was built on, and the client
  // before the simulator it talks to. The error_code overloads keep a failed removal from
  // throwing, so the base class still gets its turn.
  void TearDown() override {
    service_.reset();
    pool_.reset();
    veskrpc::ResetForTest();
    sim_.reset();
    std::error_code ec;
    fs::remove_all("/vol1/1000", ec);
    fs::remove_all("/vol1/1001", ec);
    LibraryTest::TearDown();
  }

  // `extra` is further simulator configuration, such as a list of faults. A test may call this
  // again midway to change how the bus behaves.
  void StartBus(const std::string& extra = "") {
    veskrpc::ResetForTest();
    // Without this reset, make_unique would build the new simulator while the old one was still
    // alive, since the assignment destroys the old one only afterwards.
    sim_.reset();
    sim_ = std::make_unique<BusSim>(BusSim::Config(extra));
    sim_->Start();
    veskrpc::defaultInit();
  }
  // A service whose clean-ups run on a pool of the test's own.
  void NewService() {
    // The service has to go before its pool. The emplace below then destroys the old pool, which
    // finishes its queued tasks first, and only after that builds the new one; DrainCleanups rests
    // on this order.
    service_.reset();
    pool_.emplace(1, hubutils::pool::WorkerPool::WhenBusy::kQueue);
    service_.emplace(*pool_);
  }
  // Waits for every clean-up submitted so far: a pool ends after its tasks.
  void DrainCleanups() { NewService(); }

  // As ASSERT_TRUE returns from this helper alone, a test carries on after a failed statement, and
  // the first reported failure is the one to look at.
  void Sql(const std::string& sql) { ASSERT_TRUE(hubdb::Client(*photo_).ExecBatch(sql)) << sql; }
  std::vector<std::string> Texts(const std::string& sql) {
    std::vector<std::string> rows;
    hubdb::QueryRowsWithClient(*photo_, rows, sql);
    return rows;
  }
  // The row makes `path` a library folder of `user`, which is what admits folder listings. Covers
  // and file pages are tested without such a row.
  void Folder(int64_t user, const std::string& path) {
    Sql("INSERT INTO user_folder (user_id, folder_path, is_default, status) VALUES (" + std::to_string(user) + ", '" +
        path + "', 0, 1)");
  }
  // A photo file row and the user photo `id` of it (photo id = id + 1000).
  void Photo(int64_t id, int64_t user, const std::string& dir, const std::string& name, int64_t size = 100,
             const std::string& dateTime = "2024-01-01 00:00:00", int hasThumbnail = 1) {
    // Keeping the two ids 1000 apart exposes any mix-up: user photo 3 belongs to photo 1003 and
    // has the uuid "uuid-3".
    const std::string pid = std::to_string(id + 1000);
    // The type is the text after the last dot, so "a.heic" gives "heic". A name without a dot
    // would give the whole name, because npos + 1 wraps to 0.
    const std::string type = name.substr(name.rfind('.') + 1);
    Sql("INSERT INTO photo (id, file_path, file_dir, file_name, file_type, category, file_size, uuid, "
        "has_thumbnail) VALUES (" +
        pid + ", '" + dir + "/" + name + "', '" + dir + "', '" + name + "', '" + type + "', 'photo', " +
        std::to_string(size) + ", 'uuid-" + std::to_string(id) + "', " + std::to_string(hasThumbnail) + ")");
    Sql("INSERT INTO user_photo (id, photo_id, user_id, date_time) VALUES (" + std::to_string(id) + ", " + pid + ", " +
        std::to_string(user) + ", '" + dateTime + "')");
  }
  // Row ids grow with each insert, so this order shows in which order the covers were stored.
  std::vector<std::string> CoverRows() {
    return Texts("SELECT folder_path || ':' || user_photo_id FROM folder_cover ORDER BY id");
  }

  std::unique_ptr<BusSim> sim_;
  std::optional<hubutils::pool::WorkerPool> pool_;
  std::optional<FolderViewService> service_;
};

// The last case tells a reversed comparison from a reversed result: x01 and x1 are equal, so they
// stay in that order behind y, while turning the forward result round would give y, x1, x01.
TEST(FolderViewNaturalSort, NamesSortNaturallyAndReverseKeepsTiesInPlace) {
  struct Case {
    const char* name;
    std::vector<std::string> in;
    bool reverse;
    std::vector<std::string> want;
  } cases[] = {
      {"digit runs by value", {"img10", "img2", "img1"}, false, {"img1", "img2", "img10"}},
      {"reversed", {"img2", "img10", "img1"}, true, {"img10", "img2", "img1"}},
      {"shorter first among equal runs", {"a1", "a"}, false, {"a", "a1"}},
      {"leading zeros are equal and keep their order", {"x01", "x1", "x001"}, false, {"x01", "x1", "x001"}},
      {"equal names keep their order reversed too", {"x01", "x1", "y"}, true, {"y", "x01", "x1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<FolderViewItem> items;
    // Each path is derived from its name, so a swap that moved only one of the two would be
    // noticed below.
    for (const auto& n : c.in) items.push_back({n, "/d/" + n});
    // The sorter works on `items` itself, which is why the vector is compared after Sort and
    // nothing is returned.
    vo::FolderViewNaturalSort sorter{items, c.reverse};
    sorter.Sort();
    EXPECT_EQ(c.want, Names(items));
    for (const auto& i : items) EXPECT_EQ("/d/" + i.Name, i.Path) << "items move whole";
  }
  std::vector<FolderViewItem> two = {{"img10", ""}, {"img2", ""}};
  vo::FolderViewNaturalSort forward{two, false};
  EXPECT_EQ(2u, forward.Len());
  // By value 2 is less than 10, so img2 at index 1 precedes img10 at index 0, although a
  // comparison by characters would put "img10" first.
  EXPECT_TRUE(forward.Less(1, 0));
  EXPECT_FALSE(forward.Less(0, 1));
  vo::FolderViewNaturalSort backward{two, true};
  // Reversing swaps the operands of the comparison: img10 now comes before img2.
  EXPECT_TRUE(backward.Less(0, 1));
  backward.Swap(0, 1);
  EXPECT_EQ("img2", two[0].Name);
}

// Letter case does not count in the order, as "a" precedes "Album", where a comparison by bytes
// would put the capital first. Paths are cleaned before use: "vol1/1000//photos/./img2" lacks its
// leading slash and still lists the sub-folder under its full path.
TEST_F(FolderViewTest, SubFoldersComeInNaturalOrderWithCleanedPaths) {
  Folder(kAlice, kPhotos);
  fs::create_directories("/vol1/1000/photos/img2/sub");
  struct Case {
    const char* path;
    bool reverse;
    std::vector<FolderViewItem> want;
  } cases[] = {
      {kPhotos,
       false,
       {{"a", "/vol1/1000/photos/a"},
        {"Album", "/vol1/1000/photos/Album"},
        {"img2", "/vol1/1000/photos/img2"},
        {"img10", "/vol1/1000/photos/img10"}}},
      {kPhotos,
       true,
       {{"img10", "/vol1/1000/photos/img10"},
        {"img2", "/vol1/1000/photos/img2"},
        {"Album", "/vol1/1000/photos/Album"},
        {"a", "/vol1/1000/photos/a"}}},
      {"/vol1/1000/photos/",
       false,
       {{"a", "/vol1/1000/photos/a"},
        {"Album", "/vol1/1000/photos/Album"},
        {"img2", "/vol1/1000/photos/img2"},
        {"img10", "/vol1/1000/photos/img10"}}},
      {"vol1/1000//photos/./img2", false, {{"sub", "/vol1/1000/photos/img2/sub"}}},
      {"/vol1/1000/photos/img10", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // A folder without sub-folders, such as img10, is a success with an empty list and a total of
    // 0, not an error.
    auto got = service_->GetFolderList(kAlice, kAliceUid, c.path, c.reverse);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(c.want, got->List);
    EXPECT_EQ(static_cast<int64_t>(c.want.size()), got->Total);
  }
}

// Admission compares whole path components after cleaning. For example,
// "/vol1/1000/photos/../../1001/x" becomes "/vol1/1001/x", which is no longer inside alice's
// library folder even though the raw text begins with it.
TEST_F(FolderViewTest, OnlyPathsInsideALibraryFolderOnWholeComponentsAreListed) {
  Folder(kAlice, kPhotos);
  Folder(kBob, "/vol1/1001/x");
  // Alice is an administrator: the file store would list each of these for
  // her, so every refusal is the folder view's own.
  const char* refused[] = {
      "/vol1/1000/photos2",  // a byte prefix, not a folder inside
      "/vol1/1000/photos2/inside",
      "/vol1/1000/photos/../photos2",    // cleans to a folder outside
      "/vol1/1000/photos/../../1001/x",  // climbs into bob's space
      "/../vol1/1000/photos",            // climbs above the root
      "/vol1/1000",                      // the parent of the library folder
      "/vol1/1001/x",                    // bob's library folder, not alice's
      "",
  };
  // The error alone could also come from the file store, so the count of its calls shows that the
  // refusal happens before any listing is asked for.
  const size_t callsBefore = testproc::CountOf(sim_->Log(), "getFileList");
  for (const char* path : refused) {
    SCOPED_TRACE(path);
    auto got = service_->GetFolderList(kAlice, kAliceUid, path, false);
    ASSERT_FALSE(got);
    EXPECT_EQ(bizerror::ErrNotExistOrNoPermission, BizOf(got.error()));
  }
  EXPECT_EQ(callsBefore, testproc::CountOf(sim_->Log(), "getFileList")) << "a refused path is never listed";

  // The same path that was refused to alice works for bob, so it was refused for lack of a library
  // folder of hers and not because it is unusable.
  auto bobs = service_->GetFolderList(kBob, kBobUid, "/vol1/1001/x", false);
  ASSERT_TRUE(bobs) << bobs.error().Text();
  EXPECT_EQ((std::vector<FolderViewItem>{{"mine", "/vol1/1001/x/mine"}}), bobs->List);
}

TEST_F(FolderViewTest, TheFileStoreListingForTheUsersUidStaysTheLastGuard) {
  // Bob's library holds alice's folder, but the file store does not let
  // uid 1001 list it.
  Folder(kBob, kPhotos);
  // The library row lets the request through to the file store, whose own refusal then gives the
  // caller the same error as an unknown folder. Only the log tells the two apart.
  auto denied = service_->GetFolderList(kBob, kBobUid, kPhotos, false);
  ASSERT_FALSE(denied);
  EXPECT_EQ(bizerror::ErrNotExistOrNoPermission, BizOf(denied.error()));
  EXPECT_NE(ErrorLog().find("get file list uid:1001 path:/vol1/1000/photos err: "), std::string::npos) << ErrorLog();

  Folder(kAlice, kPhotos);
  // The bus is restarted with a fault while the service stays the same. An input/output error also
  // reaches the caller as missing permission, so the log line with uid and cleaned path is the
  // only trace of the cause.
  StartBus("faults:\n  - {service: com.vesk.filestor, method: getFileList, action: fail, errno: 5, errmsg: io}\n");
  auto failed = service_->GetFolderList(kAlice, kAliceUid, "/vol1/1000/photos/img2/", false);
  ASSERT_FALSE(failed);
  EXPECT_EQ(bizerror::ErrNotExistOrNoPermission, BizOf(failed.error()));
  EXPECT_NE(ErrorLog().find("get file list uid:1000 path:/vol1/1000/photos/img2 err: "), std::string::npos)
      << ErrorLog();
}

// Sort 1 orders by file type, 2 by name and any other value by date-time. Photo 4 lies in a
// sub-folder and photo 5 is bob's, so neither may appear in a page or in the total.
TEST_F(FolderViewTest, FilePagesAreTheUsersPhotosDirectlyInTheFolder) {
  Photo(1, kAlice, kPhotos, "b.png", 300, "2024-03-01 00:00:00");
  Photo(2, kAlice, kPhotos, "c.jpg", 100, "2024-01-01 00:00:00");
  Photo(3, kAlice, kPhotos, "a.heic", 200, "2024-02-01 00:00:00");
  Photo(4, kAlice, "/vol1/1000/photos/img2", "below.jpg");
  Photo(5, kBob, kPhotos, "bobs.jpg");
  struct Case {
    int sort;
    bool desc;
    int64_t limit, offset;
    std::vector<int64_t> want;
  } cases[] = {
      {1, false, 100, 0, {3, 2, 1}},  // heic, jpg, png
      {2, false, 100, 0, {3, 1, 2}}, {2, true, 100, 0, {2, 1, 3}},
      {3, false, 100, 0, {2, 3, 1}}, {0, false, 100, 0, {2, 3, 1}},  // any other sort: date-time
      {9, true, 100, 0, {1, 3, 2}},  {2, false, 2, 1, {1, 2}},
      {2, false, 100, 3, {}},        {2, false, 100, 50, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "sort " << c.sort << " desc " << c.desc << " page " << c.limit << "@"
                                    << c.offset);
    // The page is cut after sorting: by name the order is 3, 1, 2, and a limit of 2 at offset 1
    // leaves 1, 2. An offset at or past the end, such as 3 or 50, gives an empty page without an
    // error.
    auto got = service_->GetFileList(kAlice, kPhotos, c.sort, c.desc, c.limit, c.offset);
    ASSERT_TRUE(got) << got.error().Text();
    std::vector<int64_t> ids;
    for (const auto& item : got->List) ids.push_back(item.Id);
    EXPECT_EQ(c.want, ids);
    EXPECT_EQ(3, got->Total) << "the total counts every photo of the folder, whatever the page";
  }
  auto slash = service_->GetFileList(kAlice, "/vol1/1000/photos/", 2, false, 100, 0);
  ASSERT_TRUE(slash);
  EXPECT_EQ(3, slash->Total) << "a trailing \"/\" names the same folder";
  auto other = service_->GetFileList(kAlice, "/vol1/1000/photo", 2, false, 100, 0);
  ASSERT_TRUE(other);
  EXPECT_EQ(0, other->Total) << "the directory is compared exactly, not as a prefix";
}

TEST_F(FolderViewTest, FilePagesCarryTheirTagsAndFailWhenTheTagsCannotBeRead) {
  Photo(1, kAlice, kPhotos, "a.jpg");
  Photo(2, kAlice, kPhotos, "b.jpg");
  // Link 2 is the later one and belongs to Family, so the expected order of tags is the reverse of
  // the order in which they were created.
  Sql("INSERT INTO user_tag (id, user_id, name) VALUES (71, 1, 'Holiday'), (72, 1, 'Family');"
      "INSERT INTO user_photo_tag (id, user_photo_id, tag_id) VALUES (1, 1, 71), (2, 1, 72)");
  auto got = service_->GetFileList(kAlice, kPhotos, 2, false, 100, 0);
  ASSERT_TRUE(got) << got.error().Text();
  ASSERT_EQ(2u, got->List.size());
  const auto& tagged = got->List[0];
  EXPECT_EQ("a.jpg", tagged.FileName);
  EXPECT_EQ("uuid-1", tagged.PhotoUUID);
  ASSERT_EQ(2u, tagged.Tags.size());
  EXPECT_EQ("Family", tagged.Tags[0].TagName) << "newest link first";
  EXPECT_EQ("Holiday", tagged.Tags[1].TagName);
  EXPECT_TRUE(got->List[1].Tags.empty());

  // The photos themselves can still be read. The page fails as a whole, so a caller never takes
  // unreadable tags for a photo without tags.
  Sql("DROP TABLE user_tag");
  auto failed = service_->GetFileList(kAlice, kPhotos, 2, false, 100, 0);
  ASSERT_FALSE(failed);
  // A null Biz() means that the error has no business code, which tells a database failure from a
  // refusal.
  EXPECT_EQ(nullptr, failed.error().Biz());
  EXPECT_NE(ErrorLog().find("get user tag list err: "), std::string::npos) << ErrorLog();
}

// Chosen covers come from folder_cover, whoever stored them, while default covers are picked from
// the asking user's own photos that have a thumbnail. Both lists are returned side by side, so
// choosing a cover does not hide the default.
TEST_F(FolderViewTest, CoversAreChosenRowsBesideTheUsersDefaultPhotos) {
  const std::string a = "/vol1/1000/photos/a", b = "/vol1/1000/photos/b";
  for (int64_t id = 1; id <= 5; ++id) Photo(id, kAlice, a, "p" + std::to_string(id) + ".jpg");
  Photo(6, kAlice, a, "nothumb.jpg", 100, "2024-01-01 00:00:00", 0);
  Photo(7, kBob, b, "bobs.jpg");
  Photo(8, kAlice, b, "mine.jpg");
  Sql("INSERT INTO folder_cover (folder_path, user_photo_id) VALUES ('" + a + "', 3), ('" + a + "', 0), ('" + b +
      "', 7)");
  // The answer has one entry per name in the order asked, so a repeated name is answered twice and
  // a folder without photos still gets its entry.
  const std::vector<std::string> names = {"a", "b", "empty", "b"};
  auto got = service_->ListFolderCover(kAlice, kAliceUid, kPhotos, names);
  ASSERT_TRUE(got) << got.error().Text();
  ASSERT_EQ(4u, got->size());
  EXPECT_EQ(a, (*got)[0].DirPath);
  // The stored 0 is kept as an entry with an empty uuid: it is a deliberate blank, not a lost
  // photo.
  EXPECT_EQ((std::vector<ThumbnailInfo>{{3, "uuid-3"}, {0, ""}}), (*got)[0].Cover);
  // Five photos with a thumbnail are on offer, and the default cover stops at four.
  EXPECT_EQ((std::vector<ThumbnailInfo>{{1, "uuid-1"}, {2, "uuid-2"}, {3, "uuid-3"}, {4, "uuid-4"}}),
            (*got)[0].DefaultCover);
  // The cover bob chose shows for alice; the default cover is hers alone.
  const vo::FolderCover wantB{b, {{7, "uuid-7"}}, {{8, "uuid-8"}}};
  EXPECT_EQ(wantB, (*got)[1]);
  EXPECT_EQ((vo::FolderCover{"/vol1/1000/photos/empty", {}, {}}), (*got)[2]);
  EXPECT_EQ(wantB, (*got)[3]) << "a name asked twice";
  // Empty covers have to be written as [] and not as null or left out.
  EXPECT_EQ(R"({"dirPath":"/vol1/1000/photos/empty","cover":[],"defaultCover":[]})",
            nlohmann::ordered_json((*got)[2]).dump());

  // Only one-component names below a folder the user may read.
  for (const char* name : {"../../x", "./a/../b", "a/b", "/vol1/1000/photos/a", "..", ""}) {
    // Names are judged as given, not cleaned first: "./a/../b" would clean to the valid name b and
    // is refused all the same.
    auto refused = service_->ListFolderCover(kAlice, kAliceUid, kPhotos, std::vector<std::string>{name});
    ASSERT_FALSE(refused) << name;
    EXPECT_EQ(bizerror::ErrBadRequest, BizOf(refused.error())) << name;
  }
  // The name is fine here; it is the parent folder, in alice's space, that bob may not read, hence
  // the other error code.
  auto others = service_->ListFolderCover(kBob, kBobUid, kPhotos, std::vector<std::string>{"b"});
  ASSERT_FALSE(others);
  EXPECT_EQ(bizerror::ErrNotExistOrNoPermission, BizOf(others.error()));
  auto none = service_->ListFolderCover(kAlice, kAliceUid, kPhotos, {});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

// A cover row is stale if either half is gone: user photo 2 loses its own row, while user photo 3
// remains but its photo row 1003 is deleted.
TEST_F(FolderViewTest, ACoverWhosePhotoIsGoneLeavesTheAnswerAtOnceAndTheTableAfter) {
  const std::string a = "/vol1/1000/photos/a", b = "/vol1/1000/photos/b";
  Photo(1, kAlice, a, "kept.jpg");
  Photo(2, kAlice, a, "gone.jpg");
  Photo(3, kAlice, b, "photo-row-gone.jpg");
  Sql("INSERT INTO folder_cover (folder_path, user_photo_id) VALUES ('" + a + "', 1), ('" + a + "', 2), ('" + b +
      "', 3), ('/vol1/elsewhere', 2)");
  Sql("DELETE FROM user_photo WHERE id = 2; DELETE FROM photo WHERE id = 1003");
  auto got = service_->ListFolderCover(kAlice, kAliceUid, kPhotos, std::vector<std::string>{"a", "b"});
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ((std::vector<ThumbnailInfo>{{1, "uuid-1"}}), (*got)[0].Cover);
  EXPECT_TRUE((*got)[1].Cover.empty());
  // The rows are deleted on the pool after the answer is given, so reading the table without this
  // wait would be a race.
  DrainCleanups();
  // The row of /vol1/elsewhere goes too, although that folder was not asked for, because the
  // clean-up deletes by user photo id and not by folder.
  EXPECT_EQ(std::vector<std::string>{a + ":1"}, CoverRows()) << "every row of those user photos goes";
}

TEST_F(FolderViewTest, CoverReadFailuresAreLoggedAndReturned) {
  // Only the default cover needs this column, so the first failure comes from that query while
  // folder_cover is still readable.
  Sql("ALTER TABLE photo DROP COLUMN has_thumbnail");
  auto defaults = service_->ListFolderCover(kAlice, kAliceUid, kPhotos, std::vector<std::string>{"a"});
  ASSERT_FALSE(defaults);
  EXPECT_EQ(nullptr, defaults.error().Biz());
  EXPECT_NE(ErrorLog().find("ListDefaultFolderCover error:"), std::string::npos) << ErrorLog();
  EXPECT_NE(ErrorLog().find("ListDefaultFolderCover err: "), std::string::npos);

  Sql("DROP TABLE folder_cover");
  // The column is still missing at this point, so the failure alone would prove little; the log
  // texts below show that reading the chosen covers failed. The path list is logged in brackets,
  // separated by spaces.
  auto chosen = service_->ListFolderCover(kAlice, kAliceUid, kPhotos, std::vector<std::string>{"a", "b"});
  ASSERT_FALSE(chosen);
  EXPECT_NE(ErrorLog().find("list cover path:[/vol1/1000/photos/a /vol1/1000/photos/b] err: "), std::string::npos)
      << ErrorLog();
  EXPECT_NE(ErrorLog().find("GetDiyFolderCover err: "), std::string::npos);
}

// One id that belongs to somebody else refuses the whole request. Ids that do not exist refuse it
// only if no real photo is among them, and 0 is an empty entry that never counts as a photo. A
// refusal has to leave the old rows untouched.
TEST_F(FolderViewTest, SettingACoverReplacesTheRowsOrRefusesAndKeepsThem) {
  const std::string a = "/vol1/1000/photos/a";
  Photo(5, kAlice, a, "five.jpg");
  Photo(7, kAlice, a, "seven.jpg");
  Photo(12, kBob, "/vol1/1001/x", "bobs.jpg");
  Sql("INSERT INTO folder_cover (folder_path, user_photo_id) VALUES ('" + a + "', 7), ('/vol1/other', 5)");
  const std::vector<std::string> old = {a + ":7", "/vol1/other:5"};
  struct Case {
    const char* name;
    std::vector<int64_t> ids;
    std::optional<bizerror::BizError> err;
    std::vector<std::string> rows;  // of the folder, then /vol1/other
  } cases[] = {
      {"another user's photo", {12}, bizerror::ErrNotExistOrNoPermission, old},
      {"another user's photo after an empty entry", {0, 12}, bizerror::ErrNotExistOrNoPermission, old},
      {"mine beside another user's", {5, 12}, bizerror::ErrNotExistOrNoPermission, old},
      {"none exists", {999}, bizerror::ErrPhotoNotExist, old},
      {"none exists beside an empty entry", {0, 999}, bizerror::ErrPhotoNotExist, old},
      {"mine in order", {7, 5}, std::nullopt, {a + ":7", a + ":5", "/vol1/other:5"}},
      {"a missing id passes beside mine", {999, 5}, std::nullopt, {a + ":999", a + ":5", "/vol1/other:5"}},
      {"an explicit empty cover", {0}, std::nullopt, {a + ":0", "/vol1/other:5"}},
      {"no ids: the default cover", {}, std::nullopt, {"/vol1/other:5"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case starts from the same two rows, so the cases do not depend on their order. The row
    // of /vol1/other shows that only the given folder is replaced.
    Sql("DELETE FROM folder_cover; INSERT INTO folder_cover (folder_path, user_photo_id) VALUES ('" + a +
        "', 7), ('/vol1/other', 5)");
    auto st = service_->SetFolderCover(kAlice, kAliceUid, a, c.ids);
    if (c.err) {
      ASSERT_FALSE(st);
      EXPECT_EQ(*c.err, BizOf(st.error()));
    } else {
      EXPECT_TRUE(st) << st.error().Text();
    }
    // The comparison yields 1 for the folder and 0 for others, so DESC puts its rows first; the id
    // then shows that {7, 5} was stored in the order given.
    auto rows = Texts("SELECT folder_path || ':' || user_photo_id FROM folder_cover ORDER BY folder_path = '" + a +
                      "' DESC, id");
    EXPECT_EQ(c.rows, rows);
  }
}

TEST_F(FolderViewTest, ACoverNeedsReadAccessAndIsStoredUnderTheCleanedPath) {
  Photo(5, kAlice, "/vol1/1000/photos/a", "five.jpg");
  for (const char* path : {"/vol1/1000/photos", "/../vol1/1000/photos"}) {
    SCOPED_TRACE(path);
    // Bob may not read alice's space; no path climbs above the root.
    auto st = service_->SetFolderCover(kBob, kBobUid, path, std::vector<int64_t>{});
    ASSERT_FALSE(st);
    EXPECT_EQ(bizerror::ErrNotExistOrNoPermission, BizOf(st.error()));
  }
  // Alice may read the folder meant here, so the refusal is due to the path alone. It must not be
  // collapsed at the root to "/vol1/1000/photos/a" and then accepted.
  auto climb = service_->SetFolderCover(kAlice, kAliceUid, "/../vol1/1000/photos/a", std::vector<int64_t>{5});
  ASSERT_FALSE(climb);
  EXPECT_EQ(bizerror::ErrNotExistOrNoPermission, BizOf(climb.error()));
  EXPECT_TRUE(CoverRows().empty());

  ASSERT_TRUE(service_->SetFolderCover(kAlice, kAliceUid, "/vol1/1000//photos/a/", std::vector<int64_t>{5}));
  // The doubled and the trailing slash are gone. Stored as given, the row would not be found by
  // ListFolderCover, which looks up the joined path "/vol1/1000/photos/a".
  EXPECT_EQ(std::vector<std::string>{"/vol1/1000/photos/a:5"}, CoverRows());
  auto listed = service_->ListFolderCover(kAlice, kAliceUid, kPhotos, std::vector<std::string>{"a"});
  ASSERT_TRUE(listed);
  EXPECT_EQ((std::vector<ThumbnailInfo>{{5, "uuid-5"}}), (*listed)[0].Cover);

  Sql("DROP TABLE folder_cover");
  auto failed = service_->SetFolderCover(kAlice, kAliceUid, "/vol1/1000/photos/a", std::vector<int64_t>{5});
  ASSERT_FALSE(failed);
  // Access and ownership are in order this time, so the failure is the database's and carries no
  // business code.
  EXPECT_EQ(nullptr, failed.error().Biz());
  EXPECT_NE(ErrorLog().find("SetFolderCover err: "), std::string::npos) << ErrorLog();
}

}  // namespace
}  // namespace folder_view_service_test
