// The library-folder and folder-cover stores against photo.db from the real
// schema scripts, and the stores' own transactions met inside a caller's.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "album_fixture.h"
#include "core/storage/dao/album_condition.h"
#include "core/storage/dao/clock.h"
#include "core/storage/dao/context.h"
#include "core/storage/dao/folder_cover.h"
#include "core/storage/dao/user_folder.h"
#include "hubmodel/bizerror/bizerror.h"

namespace {

using dao::FolderCoverDao;
using dao::UserFolderDao;
using entity::UserFolder;

// Drives the folder and cover stores and checks the outcome partly through their own reads and
// partly through plain SQL. Folders enter through AddFolder, which uses the store's Create, while
// Covers and Count look at the tables directly, so a mistake in a store's read cannot hide one in
// its write. The tests cover matching by path, the single default folder per user, time stamps,
// covers, and what happens when a store that opens its own transaction is called inside another.
class FolderStore : public storagetest::AlbumLibraryTest {
 protected:
  // Create fills in the Id that is returned here. A failed insert is reported but does not stop
  // the test.
  int64_t AddFolder(int64_t userId, const std::string& path, bool isDefault = false, int64_t status = 1) {
    UserFolder f;
    f.UserId = userId;
    f.FolderPath = path;
    f.IsDefault = isDefault;
    f.Status = status;
    EXPECT_TRUE(UserFolderDao.Create({}, f));
    return f.Id;
  }
  // Sorted, so that comparisons do not depend on row order.
  static std::vector<std::string> PathsOf(const std::vector<UserFolder>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r.FolderPath);
    std::sort(out.begin(), out.end());
    return out;
  }
  // Ordering by id gives the covers in the order they were inserted, so the result can be compared
  // directly with the list passed to SetFolderCover.
  std::vector<int64_t> Covers(const std::string& path) {
    std::vector<int64_t> out;
    hubdb::QueryRowsWithClient(Photo(), out, "SELECT user_photo_id FROM folder_cover WHERE folder_path = ? ORDER BY id",
                               path);
    return out;
  }
};

TEST_F(FolderStore, PathPrefixMatchesWholeFoldersLiterally) {
  // The names hold the GLOB wildcards *, ? and [ ]. Used as a pattern, "/vol1/a*" would also match
  // "/vol1/ab" and "/vol1/ax", while "/vol1/a[1]" would not even match itself.
  for (const char* p : {"/vol1/a", "/vol1/a/b", "/vol1/ab", "/vol1/a*", "/vol1/a*/c", "/vol1/a?", "/vol1/a[1]",
                        "/vol1/a]", "/vol1/ax"}) {
    AddFolder(1, p);
  }
  // Owned by user 2, yet expected in the first case: the prefix lookup takes no user and spans all
  // of them.
  AddFolder(2, "/vol1/a/b/c");
  struct Case {
    std::string path;
    std::vector<std::string> want;
  };
  std::vector<Case> cases = {
      {"/vol1/a", {"/vol1/a", "/vol1/a/b", "/vol1/a/b/c"}},
      {"/vol1/a*", {"/vol1/a*", "/vol1/a*/c"}},
      {"/vol1/a?", {"/vol1/a?"}},
      {"/vol1/a[1]", {"/vol1/a[1]"}},
      {"/vol1/a]", {"/vol1/a]"}},
      {"/vol1/none", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(PathsOf(UserFolderDao.ListByPathPrefix(c.path)), c.want) << c.path;
}

TEST_F(FolderStore, DefaultFolder) {
  // Without a default the store returns a blank folder, not an error, so callers have to test Id
  // for 0.
  UserFolder none = UserFolderDao.GetDefaultFolder(1);
  EXPECT_EQ(none.Id, 0);
  EXPECT_EQ(none.FolderPath, "");
  EXPECT_TRUE(UserFolderDao.ListByUserId(1).empty());

  int64_t a = AddFolder(1, "/vol1/a");
  int64_t b = AddFolder(1, "/vol1/b", true);
  // The same path is the default of user 2 as well. Changing user 1's default must leave this row
  // alone, which is checked further down.
  AddFolder(2, "/vol1/b", true);
  EXPECT_EQ(UserFolderDao.GetDefaultFolder(1).Id, b);
  auto listed = UserFolderDao.ListByUserId(1);
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].Id, b);  // the default first
  EXPECT_EQ(listed[1].Id, a);

  // A folder the user has not added: the old default stays, 4006.
  auto missing = UserFolderDao.ChangeDefaultFolder(1, "/vol1/nowhere");
  ASSERT_FALSE(missing);
  // Biz() is null for errors that are not business errors, so it is checked before being
  // dereferenced.
  ASSERT_NE(missing.error().Biz(), nullptr);
  EXPECT_EQ(*missing.error().Biz(), hubmodel::bizerror::ErrFolderNotExist);
  EXPECT_EQ(UserFolderDao.GetDefaultFolder(1).Id, b);

  int64_t before = hubdb::NowSeconds();
  ASSERT_TRUE(UserFolderDao.ChangeDefaultFolder(1, "/vol1/a"));
  EXPECT_EQ(UserFolderDao.GetDefaultFolder(1).Id, a);
  // GetDefaultFolder returns one row and would not reveal a second default, so the flags are
  // counted: b must have lost its flag when a gained it.
  EXPECT_EQ(Count("SELECT count(*) FROM user_folder WHERE user_id = 1 AND is_default = 1"), 1);
  EXPECT_EQ(UserFolderDao.GetDefaultFolder(2).FolderPath, "/vol1/b");
  // b is the folder that stopped being the default; its row is stamped too.
  auto changed = UserFolderDao.SelectById(b);
  ASSERT_TRUE(changed);
  EXPECT_GE(changed->UpdatedAt, before);
  EXPECT_EQ(std::to_string(changed->UpdatedAt).size(), 10u);  // seconds

  auto defaults = UserFolderDao.ListAllDefaultFolder();
  ASSERT_EQ(defaults.size(), 2u);
  EXPECT_EQ(defaults[0].Id, 0);  // only user and path selected
  // Both folders of user 1 and the one of user 2.
  EXPECT_EQ(UserFolderDao.ListAll().size(), 3u);
}

TEST_F(FolderStore, StatesRenamesAndDeletes) {
  int64_t running = AddFolder(1, "/vol1/a", false, dao::kFolderScanRunning);
  int64_t other = AddFolder(2, "/vol1/a", false, dao::kFolderScanRunning);
  int64_t below = AddFolder(1, "/vol1/a/b", false, dao::kFolderScanFinished);

  // The batch status change stamps milliseconds, unlike ChangeDefaultFolder, which stamps seconds.
  // A value in seconds would fall far below this bound.
  int64_t before = dao::currentTime();
  EXPECT_EQ(UserFolderDao.BatchUpdateStatusByStatus(dao::kFolderScanRunning, dao::kFolderScanFailed), 2);
  EXPECT_EQ(UserFolderDao.SelectById(running)->Status, dao::kFolderScanFailed);
  EXPECT_EQ(UserFolderDao.SelectById(other)->Status, dao::kFolderScanFailed);
  EXPECT_GE(UserFolderDao.SelectById(running)->UpdatedAt, before);  // milliseconds
  // The folder id alone is not enough: the user must match too, and a mismatch shows only as 0
  // changed rows.
  EXPECT_EQ(UserFolderDao.UpdateStatus(2, running, dao::kFolderScanRunning), 0);  // another user's folder
  EXPECT_EQ(UserFolderDao.UpdateStatus(1, running, dao::kFolderScanRunning), 1);

  // Renaming matches the exact path for every user, hence 2 rows. The folder below it keeps its
  // old path, so a caller moving a tree has to rename each level.
  EXPECT_EQ(UserFolderDao.BatchUpdateFolderPath("/vol1/a", "/vol1/z"), 2);
  EXPECT_EQ(UserFolderDao.SelectById(below)->FolderPath, "/vol1/a/b");
  EXPECT_TRUE(UserFolderDao.SelectByUserIdAndPath(2, "/vol1/z"));
  EXPECT_FALSE(UserFolderDao.SelectByUserIdAndPath(2, "/vol1/a"));

  std::vector<int64_t> ids{running, other, below};
  // Three ids are given, but one belongs to user 2 and is skipped; it is still there for the
  // DeleteId call below.
  EXPECT_EQ(UserFolderDao.BatchDeleteByUserIdFolderList(1, ids), 2);
  // An empty list deletes nothing, rather than everything the user has.
  EXPECT_EQ(UserFolderDao.BatchDeleteByUserIdFolderList(1, {}), 0);
  EXPECT_EQ(UserFolderDao.DeleteId(other), 1);
  EXPECT_EQ(UserFolderDao.DeleteId(other), 0);
}

// A folder given with its trailing "/" is the folder itself, for every
// lookup and change by path.
TEST_F(FolderStore, FolderWithATrailingSlashIsTheFolder) {
  int64_t a = AddFolder(1, "/vol1/a");
  AddFolder(1, "/vol1/a/b");
  // A sibling that merely shares the leading text. Dropping the slash must not let it into the
  // prefix result, and it holds the default that is moved below.
  AddFolder(1, "/vol1/ab", true);
  EXPECT_EQ(PathsOf(UserFolderDao.ListByPathPrefix("/vol1/a/")), (std::vector<std::string>{"/vol1/a", "/vol1/a/b"}));
  auto found = UserFolderDao.SelectByUserIdAndPath(1, "/vol1/a/");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->Id, a);
  ASSERT_TRUE(UserFolderDao.ChangeDefaultFolder(1, "/vol1/a/"));
  EXPECT_EQ(UserFolderDao.GetDefaultFolder(1).Id, a);
  // Both paths lose their slash: the old one matches the row stored as "/vol1/a", and the new one
  // is written as "/vol1/z". Only the exact folder counts, so the result is 1.
  EXPECT_EQ(UserFolderDao.BatchUpdateFolderPath("/vol1/a/", "/vol1/z/"), 1);
  EXPECT_EQ(UserFolderDao.SelectById(a)->FolderPath, "/vol1/z");
}

TEST_F(FolderStore, Covers) {
  int64_t u1 = AddUserPhoto(1, "2020:01:01 00:00:00");
  int64_t u2 = AddUserPhoto(1, "2020:01:01 00:00:00");
  int64_t orphan = AddEntry(1, 999999, "2020:01:01 00:00:00");  // photo row gone
  std::vector<int64_t> three{3};
  ASSERT_TRUE(FolderCoverDao.SetFolderCover("/vol1/a", three));
  std::vector<int64_t> next{5, 7};
  // Setting covers replaces the earlier ones: 3 is gone, and 5 and 7 stand in the order given.
  ASSERT_TRUE(FolderCoverDao.SetFolderCover("/vol1/a", next));
  EXPECT_EQ(Covers("/vol1/a"), next);

  // An empty list is refused and the covers stay. Clearing is the job of DeleteFolderCover.
  EXPECT_FALSE(FolderCoverDao.SetFolderCover("/vol1/a", {}));
  EXPECT_EQ(Covers("/vol1/a"), next);

  // One complete entry, one whose photo row is gone, and one id without any entry. All three are
  // accepted as covers.
  std::vector<int64_t> shown{u1, orphan, 424242};
  ASSERT_TRUE(FolderCoverDao.SetFolderCover("/vol1/b", shown));
  std::vector<int64_t> oneMore{u2};
  ASSERT_TRUE(FolderCoverDao.SetFolderCover("/vol1/c", oneMore));
  std::vector<std::string> paths{"/vol1/b", "/vol1/none"};
  // "/vol1/none" has no covers and adds no row; "/vol1/c" has one but was not asked for.
  auto listed = FolderCoverDao.ListFolderCover(paths);
  EXPECT_FALSE(listed.err);
  ASSERT_EQ(listed.rows.size(), 3u);
  std::sort(listed.rows.begin(), listed.rows.end(),
            [](const auto& a, const auto& b) { return a.UserPhotoId < b.UserPhotoId; });
  EXPECT_EQ(listed.rows[0].UserPhotoId, u1);
  EXPECT_GT(listed.rows[0].PhotoId, 0);
  EXPECT_FALSE(listed.rows[0].UUID.empty());
  // A cover whose photo cannot be found is still listed, with photo id 0 and an empty UUID, so
  // readers must expect such rows.
  for (size_t i : {1u, 2u}) {
    EXPECT_EQ(listed.rows[i].PhotoId, 0) << listed.rows[i].UserPhotoId;
    EXPECT_EQ(listed.rows[i].UUID, "");
    EXPECT_EQ(listed.rows[i].FolderPath, "/vol1/b");
  }
  EXPECT_TRUE(FolderCoverDao.ListFolderCover({}).rows.empty());

  // 3001 paths: fragments, the same rows.
  std::vector<std::string> many;
  for (int i = 0; i < 3000; ++i) many.push_back("/vol1/x" + std::to_string(i));
  // The only path with a cover comes last, so the row is found only if the final fragment is
  // queried too.
  many.push_back("/vol1/c");
  auto chunked = FolderCoverDao.ListFolderCover(many);
  ASSERT_EQ(chunked.rows.size(), 1u);
  EXPECT_EQ(chunked.rows[0].UserPhotoId, u2);

  // Cleaning goes by user photo id across all folders: two covers leave "/vol1/b" and one leaves
  // "/vol1/a".
  std::vector<int64_t> clean{orphan, 424242, 7};
  ASSERT_TRUE(FolderCoverDao.CleanInvalidCoverByUserPhotoId(clean));
  EXPECT_EQ(Covers("/vol1/b"), (std::vector<int64_t>{u1}));
  EXPECT_EQ(Covers("/vol1/a"), (std::vector<int64_t>{5}));
  ASSERT_TRUE(FolderCoverDao.CleanInvalidCoverByUserPhotoId({}));

  // Clearing one folder's covers leaves the others'.
  ASSERT_TRUE(FolderCoverDao.DeleteFolderCover("/vol1/b"));
  EXPECT_TRUE(Covers("/vol1/b").empty());
  EXPECT_EQ(Covers("/vol1/a"), (std::vector<int64_t>{5}));
  EXPECT_EQ(Covers("/vol1/c"), oneMore);
  // A folder without covers is no error.
  ASSERT_TRUE(FolderCoverDao.DeleteFolderCover("/vol1/none"));
}

// The three operations with a transaction of their own, called while the
// thread holds the photo.db transaction: an error at once, nothing written,
// and the caller's transaction still usable.
TEST_F(FolderStore, OwnTransactionsInsideACallersFailAtOnce) {
  AddFolder(1, "/vol1/a", true);
  AddFolder(1, "/vol1/b");
  std::vector<int64_t> covers{5};
  ASSERT_TRUE(FolderCoverDao.SetFolderCover("/vol1/a", covers));

  dao::Context tx = dao::BeginTx();
  std::vector<int64_t> next{6};
  std::vector<entity::AlbumCondition> add{{.AlbumId = 1, .AddUserId = 1, .RelatedFolderPath = "/vol1/a/"}};
  // The initializers run while tx is open on this thread, so each of the three calls meets the
  // caller's transaction.
  hubmodel::Status results[] = {UserFolderDao.ChangeDefaultFolder(1, "/vol1/b"),
                                FolderCoverDao.SetFolderCover("/vol1/a", next),
                                dao::albumCondition.SetConditionList({}, add)};
  for (const auto& st : results) {
    ASSERT_FALSE(st);
    // A null Biz() marks an internal failure, in contrast to a business error such as
    // ErrFolderNotExist.
    EXPECT_EQ(st.error().Biz(), nullptr) << st.error().Text();
  }
  UserFolder inside;
  inside.UserId = 3;
  inside.FolderPath = "/vol1/t";
  // Create takes the caller's context and joins its transaction, so it still works after the three
  // refusals.
  EXPECT_TRUE(UserFolderDao.Create(tx, inside));
  // Rolling back must take user 3's folder with it, as the last count confirms.
  ASSERT_TRUE(dao::Rollback(tx));

  EXPECT_EQ(UserFolderDao.GetDefaultFolder(1).FolderPath, "/vol1/a");
  EXPECT_EQ(Covers("/vol1/a"), covers);
  EXPECT_EQ(Count("SELECT count(*) FROM album_condition"), 0);
  EXPECT_EQ(Count("SELECT count(*) FROM user_folder WHERE user_id = 3"), 0);
}

}  // namespace
