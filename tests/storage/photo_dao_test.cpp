// The photo store against photo.db made by the real schema scripts, with
// SpatiaLite loaded.
#include <sqlite3.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "core/storage/dao/concurrency.h"
#include "core/storage/dao/context.h"
#include "core/storage/dao/photo.h"
#include "core/model/bo/user_photo.h"
#include "core/storage/entity/user_photo.h"
#include "hubdb/common.h"
#include "hubdb/mapper.h"
#include "hubdb/sqlite.h"
#include "storage_fixture.h"

namespace {

using dao::PhotoDao;
using entity::Photo;
using hubdb::MakeArgs;

// Cuts at the last slash and drops it: "/vol1/a/x.jpg" gives "/vol1/a". A path without any slash
// would come back whole, so callers pass full paths.
std::string DirOf(const std::string& path) { return path.substr(0, path.rfind('/')); }

// Collects the paths as a set, so a comparison says which rows came back but nothing about their
// order or about repeats.
std::set<std::string> Paths(const std::vector<Photo>& rows) {
  std::set<std::string> out;
  for (const auto& p : rows) out.insert(p.FilePath);
  return out;
}

// Tells the unit of a stored time by its length: 1700000000 has 10 digits and is in seconds,
// 1700000000000 has 13 and is in milliseconds.
size_t Digits(int64_t v) { return std::to_string(v).size(); }

// Rows are seeded and read back through photo_ directly, while the calls under test go through
// PhotoDao or the functions of dao, which see the same database. A fault in a read of the store
// therefore can't hide a fault in one of its writes.
class PhotoStoreTest : public storagetest::LibraryTest {
 protected:
  // Rows without position (the batch insert runs no geometry hook).
  std::vector<int64_t> Seed(const std::vector<std::string>& paths) {
    // Paths must be new to the table, because file_path is unique. The UUID is built from the file
    // name alone, so equal names in different folders share one.
    std::vector<Photo> rows;
    for (const auto& path : paths) {
      Photo p;
      p.FilePath = path;
      p.FileDir = DirOf(path);
      p.FileName = path.substr(path.rfind('/') + 1);
      p.Category = "photo";
      p.UUID = "uuid-" + p.FileName;
      rows.push_back(std::move(p));
    }
    auto n = hubdb::InsertBatch(*photo_, std::span<Photo>(rows), 500);
    EXPECT_TRUE(n) << n.error().Text();
    // The batch insert writes the new ids into rows, so they come back in the order of the paths
    // given. Tests rely on that to address a row by its index.
    std::vector<int64_t> ids;
    for (const auto& p : rows) ids.push_back(p.Id);
    return ids;
  }
  // For tests that follow a single row; at() throws should no id come back.
  int64_t SeedOne(const std::string& path) { return Seed({path}).at(0); }

  Photo Row(int64_t id) {
    // Reads whole rows with plain SQL, so columns that the store's own reads leave out can be
    // checked too. A missing row fails the expectation and yields an empty photo.
    Photo p;
    EXPECT_TRUE(hubdb::QueryOneWithClient(*photo_, p, "SELECT * FROM photo WHERE id = ?", id)) << id;
    return p;
  }
  // ST_X and ST_Y of the row's point; nullopt when it has none.
  std::optional<std::pair<double, double>> Point(int64_t id) {
    // X is the longitude and Y the latitude. The coordinates are read only after column 0 says
    // that a point is there.
    std::optional<std::pair<double, double>> out;
    EXPECT_TRUE(hubdb::Client(*photo_).Query("SELECT geom IS NULL, ST_X(geom), ST_Y(geom) FROM photo WHERE id = ?",
                                             MakeArgs(id), [&](const hubdb::Row& r) {
                                               if (r.Int(0) == 0) out.emplace(r.Double(1), r.Double(2));
                                               return false;
                                             }));
    return out;
  }
  // Every statement the connection steps from now on, written to a log.
  void LogStatements() {
    // Can be called again within a test: the count taken on the next line becomes the new
    // baseline, so StatementsRun never includes what ran before the latest call.
    photo_->SetStatementLog(hubdb::StatementLog{Path("sql.log"), 5000, true});
    logged_ = StatementsLogged();
  }
  // Statements logged since LogStatements.
  size_t StatementsRun() { return StatementsLogged() - logged_; }
  size_t StatementsLogged() {
    // Counts the "[rows:" marks in the log, one for each statement. The file name has to be the
    // one LogStatements sets.
    std::string text = Read(dir_ / "sql.log");
    size_t n = 0;
    for (size_t at = text.find("[rows:"); at != std::string::npos; at = text.find("[rows:", at + 1)) ++n;
    return n;
  }
  // Whether LIKE still folds case on the connection.
  bool LikeFoldsCase() {
    std::vector<int64_t> v;
    // LIKE ignores the case of ASCII letters by default in SQLite. Case-sensitive LIKE is a
    // setting of the whole connection, so a query that turned it on and left it on would show here
    // as 0.
    hubdb::QueryRowsWithClient(*photo_, v, "SELECT 'A' LIKE 'a'");
    return v.at(0) == 1;
  }

  // The number of marks in the log when LogStatements was last called.
  size_t logged_ = 0;
};

TEST_F(PhotoStoreTest, AbsentRowsGiveNothingAndOneQueryWithTheLine) {
  LogStatements();
  EXPECT_FALSE(PhotoDao.SelectById(42));
  // A miss costs one statement; there is no second attempt.
  EXPECT_EQ(StatementsRun(), 1u);
  EXPECT_NE(ErrorLog().find("SelectById photoId not found: 42"), std::string::npos);
  EXPECT_FALSE(PhotoDao.SelectGeoById(43));
  // SelectGeoById writes its line under the name SelectById as well. The different id, 43, tells
  // this line from the one before.
  EXPECT_NE(ErrorLog().find("SelectById photoId not found: 43"), std::string::npos);
  EXPECT_FALSE(PhotoDao.SelectByFilePath("/vol1/none.jpg"));
  EXPECT_FALSE(dao::SelectPhotoByPath("/vol1/none.jpg"));
  auto stat = dao::StatPhotoMinAndMaxIdByPathPrefix("/vol1");
  // With no matching row both bounds are 0.
  EXPECT_EQ(stat.MinId, 0);
  EXPECT_EQ(stat.MaxId, 0);
}

TEST_F(PhotoStoreTest, CreateStampsAndWritesThePointAndKeepsAGivenId) {
  Photo p;
  p.FilePath = "/vol1/1000/Photos/a.jpg";
  p.FileDir = "/vol1/1000/Photos";
  p.Latitude = "31.2304";
  p.Longitude = "121.4737";
  p.GpsStandard = 1;
  ASSERT_TRUE(PhotoDao.Create(p));
  auto got = PhotoDao.SelectById(p.Id);
  // The row is read back through the store, so the checks below cover what was written and not the
  // record in memory.
  ASSERT_TRUE(got);
  EXPECT_EQ(got->FilePath, p.FilePath);
  EXPECT_EQ(Digits(got->CreatedAt), 13u);  // ms
  EXPECT_EQ(Digits(got->UpdatedAt), 10u);  // the mapper's seconds
  auto geo = PhotoDao.SelectGeoById(p.Id);
  ASSERT_TRUE(geo);
  // The geo read fills the coordinates and leaves the path empty, so its result can't stand in for
  // a full photo.
  EXPECT_EQ(geo->Latitude, "31.2304");
  EXPECT_EQ(geo->Longitude, "121.4737");
  EXPECT_TRUE(geo->FilePath.empty());
  // A photo that comes without an id is the normal case and leaves no trace in the log.
  EXPECT_EQ(ErrorLog().find("newPhotoEntity"), std::string::npos);

  // The copy already has the id that Create gave p, so both the path and the id have to change to
  // avoid a collision.
  Photo again = p;
  again.FilePath = "/vol1/1000/Photos/b.jpg";
  again.Id = 77;
  ASSERT_TRUE(PhotoDao.Create(again));
  EXPECT_EQ(again.Id, 77);
  EXPECT_TRUE(PhotoDao.SelectById(77));
  std::string err = ErrorLog();
  // The pattern looks for a backslash followed by the letter n: line breaks of the stack trace are
  // written escaped, which keeps the trace on one log line.
  size_t line = err.find("newPhotoEntity Stack trace:\\n");
  ASSERT_NE(line, std::string::npos);
  EXPECT_NE(err.find("PhotoStore::Create", line), std::string::npos);

  Photo taken;
  // No id is set here, so the collision can only come from the path.
  taken.FilePath = p.FilePath;
  auto dup = PhotoDao.Create(taken);
  ASSERT_FALSE(dup);
  EXPECT_TRUE(hubdb::IsUniqueViolation(dup.error()));
  // Two photos went in, and the refused one left no row.
  EXPECT_EQ(*PhotoDao.CountTotal(), 2);
}

// Folder and prefix reads with texts that are wildcards to LIKE or GLOB, or
// escapes: each matches only itself, whole components only, case-sensitive.
TEST_F(PhotoStoreTest, HostilePathsMatchLiterallyBelowWholeComponents) {
  // "[]" and "[*]" are here besides the single characters because brackets only gain a meaning for
  // GLOB as a pair.
  for (std::string c : {"*", "?", "[", "]", "%", "_", "\\", "[]", "[*]"}) {
    SCOPED_TRACE("character " + c);
    std::string dir = "/a/b" + c + "c";
    auto in = Seed({dir + "/x.jpg", dir + "/s/y.jpg"});
    // Each row here is a near miss. With "?" the folder is "/a/b?c", and an unescaped GLOB would
    // also take "/a/bXc/x.jpg". The others differ in case, in a longer last component, or in a
    // folder that stops short of the final "c".
    auto out = Seed({"/a/bXc/x.jpg", "/A/b" + c + "c/x.jpg", "/a/b" + c + "cc/x.jpg", "/a/b" + c + "/x.jpg",
                     "/a/bXc/s/" + c + ".jpg"});
    std::set<std::string> want{dir + "/x.jpg", dir + "/s/y.jpg"};

    EXPECT_EQ(Paths(PhotoDao.ListPhotoIdByDir(dir)), want);
    EXPECT_EQ(Paths(PhotoDao.ListPhotoByDirOrPath(dir)), want);
    EXPECT_EQ(Paths(PhotoDao.ListPhotoByDirOrPath(dir + "/x.jpg")), std::set<std::string>{dir + "/x.jpg"});
    EXPECT_TRUE(PhotoDao.SelectByFilePath(dir + "/x.jpg"));
    // The prefix means the same folder with and without its trailing slash.
    for (std::string prefix : {dir, dir + "/"}) {
      auto stat = dao::StatPhotoMinAndMaxIdByPathPrefix(prefix);
      // The near misses were inserted later and have higher ids, so one that matched wrongly would
      // raise MaxId.
      EXPECT_EQ(stat.MinId, in[0]);
      EXPECT_EQ(stat.MaxId, in[1]);
      EXPECT_EQ(Paths(dao::ListPhotoByPathPrefixAndIdRange(prefix, 0, 1 << 30, 10)), want);
    }

    // Renaming the folder moves exactly its rows.
    auto merges = PhotoDao.FindFilePathMerges(dir, "/n" + c);
    ASSERT_TRUE(merges);
    EXPECT_TRUE(merges->empty());
    // The new folder holds the character too, so it has to be taken literally when paths are
    // written and not only when they are matched.
    ASSERT_TRUE(PhotoDao.UpdateByFileDir(dir, "/n" + c));
    EXPECT_EQ(Row(in[0]).FilePath, "/n" + c + "/x.jpg");
    EXPECT_EQ(Row(in[1]).FileDir, "/n" + c + "/s");
    std::vector<std::string> untouched{"/a/bXc/x.jpg", "/A/b" + c + "c/x.jpg", "/a/b" + c + "cc/x.jpg",
                                       "/a/b" + c + "/x.jpg", "/a/bXc/s/" + c + ".jpg"};
    for (size_t i = 0; i < out.size(); ++i) EXPECT_EQ(Row(out[i]).FilePath, untouched[i]);

    // The next round seeds "/a/bXc/x.jpg" again, which the unique path would refuse if a row were
    // left over.
    PhotoDao.DeleteByIds(in);
    PhotoDao.DeleteByIds(out);
    ASSERT_EQ(*PhotoDao.CountTotal(), 0);
  }
  // Matching by exact case must not be bought by switching LIKE over for the whole connection,
  // where other queries would feel it.
  EXPECT_TRUE(LikeFoldsCase());
}

// A folder given with its trailing "/" is the same folder: the lists find
// its rows and a rename moves them (it used to find nothing and succeed).
TEST_F(PhotoStoreTest, FolderWithATrailingSlashIsTheFolder) {
  struct Case {
    std::string from, to;
  };
  // The slash is on both folders, only on the old one, and only on the new one.
  const Case cases[] = {{"/vol1/a/", "/vol1/c/"}, {"/vol1/a/", "/vol1/c"}, {"/vol1/a", "/vol1/c/"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.from + " -> " + c.to);
    auto in = Seed({"/vol1/a/x.jpg", "/vol1/a/s/y.jpg"});
    auto out = Seed({"/vol1/ab/z.jpg"});
    // All three rows get the same identifier and hash, so only the folder can tell them apart in
    // the lists below.
    ASSERT_TRUE(hubdb::Client(*photo_).Exec("UPDATE photo SET content_identifier = 'ci', original_hash = 'h'"));
    const std::set<std::string> want{"/vol1/a/x.jpg", "/vol1/a/s/y.jpg"};
    EXPECT_EQ(Paths(PhotoDao.ListPhotoIdByDir(c.from)), want);
    EXPECT_EQ(Paths(PhotoDao.ListPhotoByDirOrPath(c.from)), want);
    // This list and the two after it look in the folder itself, without its subfolders, so only
    // x.jpg is found. The two lists above take the whole tree.
    EXPECT_EQ(PhotoDao.ListPhotoIdByContentIdentifiersAndDir("ci", c.from, "photo"), std::vector<int64_t>{in[0]});
    EXPECT_EQ(PhotoDao.ListByFileDirAndOriginalHash(c.from, "h").size(), 1u);
    EXPECT_EQ(PhotoDao.ListPhotoByDirAndContentIdentifier(c.from, "ci").size(), 1u);

    // Occupies the path that x.jpg is about to move to, so the merge search has one pair to
    // report.
    SeedOne("/vol1/c/x.jpg");
    auto merges = PhotoDao.FindFilePathMerges(c.from, c.to);
    ASSERT_TRUE(merges);
    ASSERT_EQ(merges->size(), 1u);
    EXPECT_EQ((*merges)[0].OldID, in[0]);
    // The occupying row has to go before the rename, or the unique path would refuse it.
    ASSERT_TRUE(hubdb::Client(*photo_).Exec("DELETE FROM photo WHERE file_path = '/vol1/c/x.jpg'"));

    ASSERT_TRUE(PhotoDao.UpdateByFileDir(c.from, c.to));
    // Whichever side had the slash, the new paths come out the same, with no doubled slash and
    // none at the end of the folder.
    EXPECT_EQ(Row(in[0]).FilePath, "/vol1/c/x.jpg");
    EXPECT_EQ(Row(in[0]).FileDir, "/vol1/c");
    EXPECT_EQ(Row(in[1]).FilePath, "/vol1/c/s/y.jpg");
    EXPECT_EQ(Row(in[1]).FileDir, "/vol1/c/s");
    EXPECT_EQ(Row(out[0]).FilePath, "/vol1/ab/z.jpg");
    // The next case seeds the same paths again.
    ASSERT_TRUE(hubdb::Client(*photo_).ExecBatch("DELETE FROM photo"));
  }
}

TEST_F(PhotoStoreTest, PathPrefixPagerTakesEveryRowInIdOrder) {
  // Inserted out of path order, so a path-index plan would give other orders.
  std::vector<std::string> paths;
  // The names run from "z0" down to "a25" and start over with "z26", so the order of paths is
  // nearly the reverse of the order of ids.
  for (int i = 0; i < 30; ++i) paths.push_back("/vol1/1000/p/" + std::string(1, static_cast<char>('z' - i % 26)) +
                                               std::to_string(i) + ".jpg");
  auto ids = Seed(paths);
  Seed({"/vol1/1000/pp/a.jpg", "/vol1/1000/P/a.jpg"});
  std::vector<int64_t> paged;
  int64_t after = 0;
  for (;;) {
    // Both ends of the id range are included, hence the + 1 to step past the last row seen. The 30
    // rows come as four pages of 7 and one of 2, and the empty page after that ends the loop.
    auto page = dao::ListPhotoByPathPrefixAndIdRange("/vol1/1000/p", after + 1, ids.back(), 7);
    if (page.empty()) break;
    for (const auto& p : page) paged.push_back(p.Id);
    after = page.back().Id;
  }
  EXPECT_EQ(paged, ids);
}

TEST_F(PhotoStoreTest, RenameRewritesOnlyTheLeadingFolder) {
  int64_t x = SeedOne("/vol1/1000/p/x.jpg");
  // This path holds the folder's text twice. Only the first one may change; the second is part of
  // a subfolder that happens to look the same.
  int64_t y = SeedOne("/vol1/1000/p/s/vol1/1000/p/y.jpg");
  int64_t pp = SeedOne("/vol1/1000/pp/z.jpg");
  int64_t taken = SeedOne("/vol1/1000/q/x.jpg");
  // A REPLACE of every occurrence would pair y with this row.
  SeedOne("/vol1/1000/q/s/vol1/1000/q/y.jpg");
  int64_t stamp = Row(y).UpdatedAt;

  auto merges = PhotoDao.FindFilePathMerges("/vol1/1000/p", "/vol1/1000/q");
  ASSERT_TRUE(merges);
  // Only x.jpg meets an occupied path. The row for y would be reported as well if the later
  // occurrence were rewritten too.
  ASSERT_EQ(merges->size(), 1u);
  EXPECT_EQ((*merges)[0].OldID, x);
  EXPECT_EQ((*merges)[0].NewID, taken);
  EXPECT_EQ((*merges)[0].OldPath, "/vol1/1000/p/x.jpg");
  EXPECT_EQ((*merges)[0].NewPath, "/vol1/1000/q/x.jpg");

  // The taken path fails the whole rename, as a unique violation.
  hubmodel::Status refused = PhotoDao.UpdateByFileDir("/vol1/1000/p", "/vol1/1000/q");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(hubdb::IsUniqueViolation(refused.error())) << refused.error().Text();
  // One collision undoes the whole statement, so a row handled before it does not stay moved.
  EXPECT_EQ(Row(x).FilePath, "/vol1/1000/p/x.jpg");
  // Frees the occupied path, so that the same rename goes through next.
  ASSERT_EQ(PhotoDao.DeleteById(taken), 1);

  ASSERT_TRUE(PhotoDao.UpdateByFileDir("/vol1/1000/p", "/vol1/1000/q"));
  EXPECT_EQ(Row(x).FilePath, "/vol1/1000/q/x.jpg");
  EXPECT_EQ(Row(x).FileDir, "/vol1/1000/q");
  EXPECT_EQ(Row(y).FilePath, "/vol1/1000/q/s/vol1/1000/p/y.jpg");
  EXPECT_EQ(Row(y).FileDir, "/vol1/1000/q/s/vol1/1000/p");
  // A rename does not touch updated_at.
  EXPECT_EQ(Row(y).UpdatedAt, stamp);
  // "/vol1/1000/pp" only begins with the same letters and is another folder.
  EXPECT_EQ(Row(pp).FilePath, "/vol1/1000/pp/z.jpg");
}

// The forms a merge runs in one transaction: what they do is undone with it,
// and a failing fragment is returned rather than raised.
TEST_F(PhotoStoreTest, TheRenameFormsOfAContextWorkInsideItsTransaction) {
  std::vector<std::string> paths;
  for (int i = 0; i < 1600; ++i) paths.push_back("/vol1/1000/p/" + std::to_string(i) + ".jpg");
  std::vector<int64_t> old = Seed(paths);
  const int64_t taken = SeedOne("/vol1/1000/q/7.jpg");
  // The colliding row among them, and a repeat of it so that the list
  // takes two fragments.
  std::vector<int64_t> gone(old.begin(), old.begin() + 1550);
  // The first fragment has already deleted this row when its id comes up again in the second. An
  // id without a row must not make the call fail.
  gone.push_back(old[7]);

  // The rollback comes first and leaves the rows as seeded, so the second round starts from the
  // same state and only its commit is kept.
  for (bool commit : {false, true}) {
    SCOPED_TRACE(commit ? "committed" : "rolled back");
    dao::Context tx = dao::BeginTx();
    auto merges = PhotoDao.FindFilePathMerges(tx, "/vol1/1000/p", "/vol1/1000/q");
    ASSERT_TRUE(merges) << merges.error().Text();
    ASSERT_EQ(merges->size(), 1u);
    EXPECT_EQ((*merges)[0].OldID, old[7]);
    EXPECT_EQ((*merges)[0].NewID, taken);
    // The delete has to come before the rename: old row 7 would otherwise move onto the occupied
    // "/vol1/1000/q/7.jpg" and fail it.
    ASSERT_TRUE(PhotoDao.DeleteByIds(tx, gone));
    ASSERT_TRUE(PhotoDao.UpdateByFileDir(tx, "/vol1/1000/p", "/vol1/1000/q"));
    ASSERT_TRUE(commit ? dao::CommitTx(tx) : dao::Rollback(tx));
    if (!commit) {
      // The 1600 seeded rows and the occupying one are all back.
      EXPECT_EQ(*PhotoDao.CountTotal(), 1601);
      EXPECT_EQ(Row(old[1599]).FilePath, "/vol1/1000/p/1599.jpg");
    }
  }
  // 1601 rows less the 1550 deleted leave 51: the last 50 of the folder and the row that held the
  // path.
  EXPECT_EQ(*PhotoDao.CountTotal(), 51);
  EXPECT_EQ(Row(old[1599]).FilePath, "/vol1/1000/q/1599.jpg");
  EXPECT_EQ(Row(old[1599]).FileDir, "/vol1/1000/q");
  EXPECT_EQ(Row(taken).FilePath, "/vol1/1000/q/7.jpg");

  // The trigger makes the delete of one chosen row fail, and with it the statement that contains
  // it.
  ASSERT_TRUE(hubdb::Client(*photo_).ExecBatch("CREATE TRIGGER keep BEFORE DELETE ON photo WHEN old.id = " +
                                               std::to_string(old[1599]) + " BEGIN SELECT RAISE(ABORT, 'kept'); END;"));
  std::vector<int64_t> rest(old.begin() + 1550, old.end());
  rest.insert(rest.end(), 1500, taken);  // two fragments
  dao::Context tx = dao::BeginTx();
  // With a context the failure comes back as a status, where the form without one throws. The
  // caller can then roll back the transaction it owns.
  EXPECT_FALSE(PhotoDao.DeleteByIds(tx, rest));
  ASSERT_TRUE(dao::Rollback(tx));
  // After the rollback, rows deleted by a fragment that succeeded are back as well.
  EXPECT_EQ(*PhotoDao.CountTotal(), 51);
}

TEST_F(PhotoStoreTest, ReadsByIdentifierHashAndId) {
  std::vector<Photo> rows(5);
  // The fourth file lies in another folder, and the fifth differs in both category and identifier,
  // so each filter has a row to turn away.
  const char* paths[] = {"/d/a.mov", "/d/b.mov", "/d/c.mov", "/e/d.mov", "/d/e.jpg"};
  int64_t sizes[] = {300, 100, 100, 100, 50};
  const char* dates[] = {"2024-01-01", "2024-01-01", "2024-03-01", "2024-01-01", "2024-01-01"};
  for (size_t i = 0; i < rows.size(); ++i) {
    rows[i].FilePath = paths[i];
    rows[i].FileDir = DirOf(paths[i]);
    rows[i].FileSize = sizes[i];
    rows[i].DateTime = dates[i];
    rows[i].Category = i == 4 ? "photo" : "video";
    rows[i].ContentIdentifier = i == 4 ? "other" : "cid";
    rows[i].OriginalHash = i < 2 ? "h1" : "h2";
  }
  ASSERT_TRUE(hubdb::InsertBatch(*photo_, std::span<Photo>(rows), 10));
  auto id = [&](int i) { return rows[i].Id; };

  // The expected order is c, b, a: the newer date comes first, and of the two files with equal
  // dates the smaller one.
  EXPECT_EQ(PhotoDao.ListPhotoIdByContentIdentifiersAndDir("cid", "/d", "video"),
            (std::vector<int64_t>{id(2), id(1), id(0)}));
  auto both = PhotoDao.ListByContentIdentifiers(std::vector<std::string>{"cid", "other"});
  // This lookup knows neither folder nor category, so all five rows answer. They are compared as a
  // set because the order is not part of the check.
  EXPECT_EQ(std::set<int64_t>(both.begin(), both.end()), (std::set<int64_t>{id(0), id(1), id(2), id(3), id(4)}));
  EXPECT_TRUE(PhotoDao.ListByContentIdentifiers(std::vector<std::string>{}).empty());

  auto h1 = PhotoDao.ListByOriginalFileHash("h1");
  ASSERT_EQ(h1.size(), 2u);
  EXPECT_EQ(h1[0].ContentIdentifier, "cid");
  // The hash lookup fills only some fields; the path is not among them.
  EXPECT_TRUE(h1[0].FilePath.empty());
  EXPECT_EQ(PhotoDao.ListByFileDirAndOriginalHash("/e", "h2").at(0).Id, id(3));
  auto byDir = PhotoDao.ListPhotoByDirAndContentIdentifier("/d", "other");
  ASSERT_EQ(byDir.size(), 1u);
  EXPECT_EQ(byDir[0].OriginalHash, "h2");

  // The scan starts after the given id, not at it, and takes at most two rows.
  EXPECT_EQ(*PhotoDao.ScanPhoto(id(1), 2), (std::vector<int64_t>{id(2), id(3)}));
  // Past the last row the answer is an empty list and not an error, so a scanning loop can end on
  // it.
  EXPECT_EQ(*PhotoDao.ScanPhoto(id(4), 2), std::vector<int64_t>{});
}

// 0, 1500 and 1501 ids: one statement for a list that fits a fragment, two
// for 751 + 750, rows in fragment order; the same for whole records.
TEST_F(PhotoStoreTest, ListByIdsRunsFragmentsInOrder) {
  std::vector<std::string> paths;
  for (int i = 0; i < 1501; ++i) paths.push_back("/vol1/f/" + std::to_string(i) + ".jpg");
  auto ids = Seed(paths);
  // Asking in descending order makes the order of the fragments visible: the higher ids have to
  // come back with the first fragment.
  std::reverse(ids.begin(), ids.end());
  for (size_t n : {size_t{0}, size_t{1500}, size_t{1501}}) {
    SCOPED_TRACE(n);
    std::span<const int64_t> asked(ids.data(), n);
    // Called in each round to move the baseline, since the reads through Row at the end of the
    // round are logged too.
    LogStatements();
    auto rows = PhotoDao.ListByIds(asked);
    // The empty list also costs one statement.
    EXPECT_EQ(StatementsRun(), n > 1500 ? 2u : 1u);
    ASSERT_EQ(rows.size(), n);
    size_t at = 0;
    // Rows may come in any order within a fragment, so each fragment is compared as a set, at the
    // place in the result where its rows have to start.
    for (auto frag : dao::fragmentation(asked, 1500)) {
      std::set<int64_t> got;
      for (size_t i = 0; i < frag.size(); ++i) got.insert(rows[at + i].Id);
      EXPECT_EQ(got, std::set<int64_t>(frag.begin(), frag.end()));
      at += frag.size();
    }
    if (n > 0) {
      EXPECT_EQ(rows[0].FilePath, Row(rows[0].Id).FilePath);
      EXPECT_EQ(rows[0].UUID, Row(rows[0].Id).UUID);
    }
    auto whole = PhotoDao.ListPhotoDetailByIds(asked);
    ASSERT_EQ(whole.size(), n);
    // Both reads answer in the same order, so a caller can pair their results by index.
    for (size_t i = 0; i < n; ++i) EXPECT_EQ(whole[i].Id, rows[i].Id);
  }
  // Whole records: columns ListByIds leaves out come too.
  ASSERT_TRUE(PhotoDao.UpdateGeomById(ids[0], 1, 10, 20, 10, 20));
  auto one = PhotoDao.ListPhotoDetailByIds(std::vector<int64_t>{ids[0]});
  ASSERT_EQ(one.size(), 1u);
  // The number 10 was stored as a text with six decimals.
  EXPECT_EQ(one[0].Latitude, "10.000000");
  EXPECT_FALSE(one[0].Geom.bytes.empty());
  // The short form of the list does not select the latitude, so it stays empty even though the row
  // has one.
  EXPECT_TRUE(PhotoDao.ListByIds(std::vector<int64_t>{ids[0]}).at(0).Latitude.empty());
}

TEST_F(PhotoStoreTest, DeleteByIdsPassesOnAFailedFragment) {
  std::vector<std::string> paths;
  // 3000 ids make two fragments of 1500, and row 2000, which the trigger protects, is in the
  // second.
  for (int i = 0; i < 3000; ++i) paths.push_back("/vol1/d/" + std::to_string(i) + ".jpg");
  auto ids = Seed(paths);
  ASSERT_TRUE(hubdb::Client(*photo_).ExecBatch(
      "CREATE TRIGGER keep BEFORE DELETE ON photo WHEN old.id = " + std::to_string(ids[2000]) +
      " BEGIN SELECT RAISE(ABORT, 'kept'); END;"));
  EXPECT_THROW(PhotoDao.DeleteByIds(ids), hubmodel::Error);
  // The other fragment still ran.
  EXPECT_EQ(*PhotoDao.CountTotal(), 1500);
  // Row 0 was in the first fragment, whose delete stays in effect although the call as a whole
  // threw.
  EXPECT_FALSE(PhotoDao.SelectById(ids[0]));
  // One fragment: raised at once.
  std::vector<int64_t> one{ids[2000]};
  EXPECT_THROW(PhotoDao.DeleteByIds(one), hubmodel::Error);
  // Row 2999 shared a fragment with the protected row and is still here, so a failed fragment
  // deletes none of its rows. The result is the number of rows removed, which is 0 the second
  // time.
  EXPECT_EQ(PhotoDao.DeleteById(ids[2999]), 1);
  EXPECT_EQ(PhotoDao.DeleteById(ids[2999]), 0);
}

// The column updated_at holds seconds or milliseconds depending on the method that wrote last, so
// times from different methods can't be compared without looking at their unit.
TEST_F(PhotoStoreTest, UpdatesStampTheirOwnUnits) {
  int64_t id = SeedOne("/vol1/t/a.jpg");
  EXPECT_EQ(PhotoDao.UpdateHasThumbnailById(id, 1), 1);
  EXPECT_EQ(Digits(Row(id).UpdatedAt), 10u);
  EXPECT_EQ(PhotoDao.UpdateUUIDAngleById(id, "u2", 90), 1);
  EXPECT_EQ(Row(id).UUID, "u2");
  EXPECT_EQ(Row(id).Angle, 90);
  EXPECT_EQ(Digits(Row(id).UpdatedAt), 10u);

  EXPECT_EQ(PhotoDao.UpdateAddress(id, "CN", "Beijing", "Dongcheng"), 1);
  // Geo takes the last of the three address texts.
  EXPECT_EQ(Row(id).Geo, "Dongcheng");
  EXPECT_EQ(Digits(Row(id).UpdatedAt), 13u);
  // Besides its own check, this puts a 10-digit time back, so the 13 digits found after the move
  // can't be left over from UpdateAddress.
  ASSERT_TRUE(PhotoDao.UpdateGeomById(id, 0, 40, 116, 40, 116));
  EXPECT_EQ(Digits(Row(id).UpdatedAt), 10u);
  auto moved = PhotoDao.UpdateFileDirAndNameById(id, "/vol1/u", "b.jpg", "/vol1/u/b.jpg");
  ASSERT_TRUE(moved);
  EXPECT_EQ(*moved, 1);
  EXPECT_EQ(Row(id).FilePath, "/vol1/u/b.jpg");
  EXPECT_EQ(Digits(Row(id).UpdatedAt), 13u);
  // An id without a row is a success with 0 rows changed, not an error.
  EXPECT_EQ(*PhotoDao.UpdateFileDirAndNameById(id + 1, "/x", "x", "/x/x"), 0);

  // An otherwise empty selective map still sets updated_at, and the caller
  // sees the entry.
  ASSERT_TRUE(PhotoDao.UpdateGeomById(id, 0, 1, 2, 0, 0));
  // The map is empty at first and is changed by the call, so it has to be a variable of its own.
  dao::PhotoColumns none;
  ASSERT_TRUE(PhotoDao.UpdateByIdSelective(id, none));
  ASSERT_EQ(none.count("updated_at"), 1u);
  EXPECT_EQ(Row(id).UpdatedAt, std::get<int64_t>(none["updated_at"]));
  EXPECT_EQ(Digits(Row(id).UpdatedAt), 13u);
  // The keys are the column names of the table, not the field names of the record.
  dao::PhotoColumns some{{"file_hash", std::string("fh")}, {"width", int64_t{640}}};
  ASSERT_TRUE(PhotoDao.UpdateByIdSelective(id, some));
  EXPECT_EQ(Row(id).FileHash, "fh");
  EXPECT_EQ(Row(id).Width, 640);
}

TEST_F(PhotoStoreTest, GeometryUpdatesWriteTextsAndTheSnappedPoint) {
  int64_t id = SeedOne("/vol1/g/a.jpg");
  // A map latitude of 0: texts written, no point.
  ASSERT_TRUE(PhotoDao.UpdateGeomById(id, 1, 39.9087, 116.3975, 0, 116.3975));
  // The texts come from the first pair of coordinates. The second pair is used for the point only.
  EXPECT_EQ(Row(id).Latitude, "39.908700");
  EXPECT_EQ(Row(id).Longitude, "116.397500");
  EXPECT_EQ(Row(id).GpsStandard, 1u);
  EXPECT_FALSE(Point(id));

  // The second pair lies 0.00000049 off the rounded values, for example 39.90140049 against
  // 39.9014. The tolerance of 1e-9 below passes only if that excess is rounded away before the
  // point is stored.
  ASSERT_TRUE(PhotoDao.UpdateGeomById(id, 0, 39.9, 116.4, 39.90140049, -116.40739951));
  auto point = Point(id);
  ASSERT_TRUE(point);
  EXPECT_NEAR(point->first, -116.4074, 1e-9);
  EXPECT_NEAR(point->second, 39.9014, 1e-9);
  EXPECT_EQ(Row(id).Latitude, "39.900000");

  // This form takes a single pair, which supplies both the texts and the point.
  ASSERT_TRUE(PhotoDao.UpdateGeoInfoById(id, "fh2", 1700000000, 1, {}, -33.8688, 151.2093));
  Photo row = Row(id);
  EXPECT_EQ(row.Latitude, "-33.868800");
  EXPECT_EQ(row.Longitude, "151.209300");
  EXPECT_EQ(row.FileHash, "fh2");
  EXPECT_EQ(row.ModTime, 1700000000);
  EXPECT_EQ(row.GpsStandard, 1u);
  EXPECT_EQ(Digits(row.UpdatedAt), 13u);
  point = Point(id);
  ASSERT_TRUE(point);
  EXPECT_NEAR(point->first, 151.2093, 1e-9);
  EXPECT_NEAR(point->second, -33.8688, 1e-9);

  // A further entry wins over the same column.
  dao::PhotoColumns further{{"file_hash", std::string("mine")}, {"city", std::string("S")}};
  ASSERT_TRUE(PhotoDao.UpdateGeoInfoById(id, "fh3", 1, 0, further, 1, 2));
  // The call passed "fh3" as the hash, but the entry in the map is the one that gets stored.
  EXPECT_EQ(Row(id).FileHash, "mine");
  EXPECT_EQ(Row(id).City, "S");
  EXPECT_EQ(Row(id).Latitude, "1.000000");
}

// Keys of selective maps and coordinates that cannot be written: an error,
// and the row stays exactly as it was.
TEST_F(PhotoStoreTest, BadColumnsAndCoordinatesWriteNothing) {
  int64_t id = SeedOne("/vol1/b/a.jpg");
  // Gives the row a point and coordinates first, so a bad call has something to damage.
  ASSERT_TRUE(PhotoDao.UpdateGeomById(id, 1, 10, 20, 10, 20));
  const Photo before = Row(id);
  // The time is compared along with the data, so an update that changed nothing but updated_at is
  // noticed too. The count shows that no row was added or lost.
  auto unchanged = [&] {
    Photo now = Row(id);
    EXPECT_EQ(now.UpdatedAt, before.UpdatedAt);
    EXPECT_EQ(now.Latitude, before.Latitude);
    EXPECT_EQ(now.FileHash, before.FileHash);
    EXPECT_EQ(now.Geom, before.Geom);
    EXPECT_EQ(*PhotoDao.CountTotal(), 1);
  };

  // A key has to be the exact name of a column that may be set: not the id, not another case, not
  // empty, and not a text that would alter the statement. One bad key refuses the whole map,
  // including a valid "file_hash" beside it. A list is refused as a value even under a valid key.
  std::vector<dao::PhotoColumns> bad{
      {{"id", int64_t{9}}},
      {{"no_such_column", int64_t{1}}},
      {{"file_hash", std::string("x")}, {"file_hash`='y',`uuid", std::string("z")}},
      {{"uuid = 'x' WHERE 1 --", int64_t{1}}},
      {{"", int64_t{1}}},
      {{"FILE_HASH", std::string("x")}},
      {{"file_hash", std::vector<std::string>{"a", "b"}}},
  };
  // Taken by copy, because the call adds an entry to the map.
  for (auto values : bad) {
    SCOPED_TRACE(values.begin()->first);
    auto st = PhotoDao.UpdateByIdSelective(id, values);
    EXPECT_FALSE(st);
    EXPECT_EQ(values.count("updated_at"), 1u);  // the caller's map still gains it
    unchanged();
    // The same map now goes in as the further entries. Valid coordinates and a valid hash must not
    // be written alongside a refused key.
    EXPECT_FALSE(PhotoDao.UpdateGeoInfoById(id, "h", 1, 0, values, 1, 2));
    unchanged();
  }

  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  for (double v : {nan, inf, -inf}) {
    for (int at = 0; at < 4; ++at) {
      SCOPED_TRACE(testing::Message() << v << " at " << at);
      // One position at a time gets the bad number while the other three stay valid: 0 and 1 are
      // the pair for the texts, 2 and 3 the pair for the point.
      double c[4] = {1, 2, 3, 4};
      c[at] = v;
      EXPECT_FALSE(PhotoDao.UpdateGeomById(id, 0, c[0], c[1], c[2], c[3]));
      unchanged();
      // UpdateGeoInfoById has only the first pair, so positions 2 and 3 don't apply to it.
      if (at < 2) {
        EXPECT_FALSE(PhotoDao.UpdateGeoInfoById(id, "h", 1, 0, {}, c[0], c[1]));
        unchanged();
      }
    }
  }
}

TEST_F(PhotoStoreTest, MotionTypeUpdateJoinsTheCallersTransaction) {
  std::vector<Photo> rows(3);
  for (size_t i = 0; i < rows.size(); ++i) {
    rows[i].FilePath = "/vol1/m/" + std::to_string(i);
    rows[i].ContentIdentifier = i < 2 ? "cid" : "other";
  }
  // The fourth row keeps an empty identifier, which a plain comparison with "" would match.
  rows.emplace_back().FilePath = "/vol1/m/none";
  ASSERT_TRUE(hubdb::InsertBatch(*photo_, std::span<Photo>(rows), 10));
  {
    auto ctx = dao::BeginTx();
    // An empty identifier is accepted and changes nothing. Without that rule this call would mark
    // every photo that has no identifier.
    ASSERT_TRUE(PhotoDao.UpdateMotionTypeAndClearIdentifier(ctx, "", 2));
    ASSERT_TRUE(dao::CommitTx(ctx));
  }
  EXPECT_EQ(Row(rows[3].Id).MotionType, 0) << "an empty identifier names no photo";
  {
    auto ctx = dao::BeginTx();
    ASSERT_TRUE(PhotoDao.UpdateMotionTypeAndClearIdentifier(ctx, "cid", 2));
    ASSERT_TRUE(dao::Rollback(ctx));
  }
  // The rollback took the change back, which shows that the update ran in the caller's transaction
  // and not in one of its own.
  EXPECT_EQ(Row(rows[0].Id).ContentIdentifier, "cid");
  auto ctx = dao::BeginTx();
  ASSERT_TRUE(PhotoDao.UpdateMotionTypeAndClearIdentifier(ctx, "cid", 2));
  ASSERT_TRUE(dao::CommitTx(ctx));
  for (int i : {0, 1}) {
    EXPECT_EQ(Row(rows[i].Id).MotionType, 2);
    // Clearing the identifier means that a second call with "cid" would find no row.
    EXPECT_EQ(Row(rows[i].Id).ContentIdentifier, "");
    EXPECT_EQ(Digits(Row(rows[i].Id).UpdatedAt), 10u);
  }
  EXPECT_EQ(Row(rows[2].Id).ContentIdentifier, "other");
  EXPECT_EQ(Row(rows[2].Id).MotionType, 0);
  EXPECT_EQ(Row(rows[3].Id).MotionType, 0);
}

// Up to four covers a folder, ranked over every user's rows before the
// user's own are kept, only photos whose thumbnails exist.
TEST_F(PhotoStoreTest, ThumbInfoRanksFourPerFolderBeforeTheUserFilter) {
  // Indexes 0 to 5 are the user's own folder, 6 to 11 the shared one, and 12 is the photo whose
  // thumbnail is still pending.
  std::vector<std::string> paths;
  for (int i = 0; i < 6; ++i) paths.push_back("/vol1/own/" + std::to_string(i) + ".jpg");
  for (int i = 0; i < 6; ++i) paths.push_back("/vol1/shared/" + std::to_string(i) + ".jpg");
  paths.push_back("/vol1/own/pending.jpg");
  auto ids = Seed(paths);
  // The condition stops one short of the end, leaving out the pending photo, which gets -1 below.
  for (size_t i = 0; i + 1 < ids.size(); ++i) PhotoDao.UpdateHasThumbnailById(ids[i], 1);
  PhotoDao.UpdateHasThumbnailById(ids.back(), -1);

  std::vector<entity::UserPhoto> ups;
  // The order of these calls sets the ids of the user photos, and with them the ranks the test
  // expects.
  auto add = [&](int64_t user, int64_t photo) {
    entity::UserPhoto up;
    up.UserId = user;
    up.PhotoId = photo;
    ups.push_back(up);
  };
  add(1, ids.back());                                  // pending: never a cover
  for (int i = 0; i < 3; ++i) add(2, ids[6 + i]);      // another user ranks first in the shared folder
  for (int i = 0; i < 6; ++i) add(1, ids[i]);
  for (int i = 0; i < 6; ++i) add(1, ids[6 + i]);
  ASSERT_TRUE(hubdb::InsertBatch(*photo_, std::span<entity::UserPhoto>(ups), 100));

  auto got = PhotoDao.ListPhotoThumbInfoByDir(1, std::vector<std::string>{"/vol1/own", "/vol1/shared", "/vol1/none"});
  ASSERT_TRUE(got);
  std::map<std::string, std::vector<int64_t>> photos;
  for (const auto& t : *got) {
    photos[t.FileDir].push_back(t.PhotoId);
    EXPECT_EQ(t.UUID, Row(t.PhotoId).UUID);
    EXPECT_GT(t.Id, 0);
  }
  // The order of the covers within a folder is not part of the check.
  for (auto& [dir, v] : photos) std::sort(v.begin(), v.end());
  // The user has six photos here but gets four covers, and the pending one takes none of the
  // places although it was added first.
  EXPECT_EQ(photos["/vol1/own"], (std::vector<int64_t>{ids[0], ids[1], ids[2], ids[3]}));
  // Ranks 1-3 are user 2's, rank 4 is user 1's first row there.
  EXPECT_EQ(photos["/vol1/shared"], std::vector<int64_t>{ids[6]});
  EXPECT_EQ(photos.count("/vol1/none"), 0u);
  // An empty list of folders gives an empty result and not an error.
  EXPECT_TRUE(PhotoDao.ListPhotoThumbInfoByDir(1, std::vector<std::string>{})->empty());
}

// The joined reads: the photo alone as a user photo, and every user's user
// photos of a photo id list across fragments.
TEST_F(PhotoStoreTest, JoinedReadsFillThePhotoFields) {
  Photo p;
  p.FilePath = "/vol1/j/a.heic";
  p.FileDir = "/vol1/j";
  p.FileName = "a.heic";
  p.Model = "M1";
  p.ISOSpeedRatings = "200";
  p.OriginalHash = "oh";
  p.OriginalSize = 12345;
  p.ModTime = 1700000001;
  p.CountryCode = "AU";
  p.City = "Sydney";
  p.HasThumbnail = 1;
  p.Latitude = "-33.8688";
  p.Longitude = "151.2093";
  p.GpsStandard = 1;
  ASSERT_TRUE(PhotoDao.Create(p));

  EXPECT_FALSE(PhotoDao.SelectPhotoBoById(p.Id + 1));
  auto bo = PhotoDao.SelectPhotoBoById(p.Id);
  ASSERT_TRUE(bo);
  // There is no user photo behind this record, so its own id and its user stay 0 even though the
  // photo has an id.
  EXPECT_EQ(bo->Id, 0);
  EXPECT_EQ(bo->UserId, 0);
  EXPECT_EQ(bo->PhotoFilePath, p.FilePath);
  EXPECT_EQ(bo->PhotoModel, "M1");
  EXPECT_EQ(bo->PhotoISOSpeedRatings, "200");
  EXPECT_EQ(bo->PhotoOriginalHash, "oh");
  EXPECT_EQ(bo->PhotoOriginalSize, 12345);
  EXPECT_EQ(bo->PhotoLatitude, "-33.8688");
  EXPECT_EQ(bo->PhotoCountryCode, "AU");
  // The same latitude is delivered in two fields, PhotoLatitude and GeoLatitude.
  EXPECT_EQ(bo->GeoLatitude, "-33.8688");
  EXPECT_EQ(bo->GeoLongitude, "151.2093");
  EXPECT_EQ(bo->PhotoHasThumbnail, 1);
  EXPECT_EQ(bo->PhotoModTime, 0);  // not selected here

  std::vector<std::string> paths;
  for (int i = 0; i < 1500; ++i) paths.push_back("/vol1/j/" + std::to_string(i) + ".jpg");
  auto ids = Seed(paths);
  ids.insert(ids.begin(), p.Id);  // 1501 ids: two fragments
  // Two users hold the first photo and one holds the last, which falls into the second fragment.
  // The 1499 photos between them have no user photo.
  std::vector<entity::UserPhoto> ups(3);
  ups[0].UserId = 1, ups[0].PhotoId = p.Id, ups[0].Description = "mine", ups[0].IsCollect = 1;
  ups[1].UserId = 2, ups[1].PhotoId = p.Id, ups[1].LiveVideoId = 9, ups[1].IsLive = 1;
  ups[2].UserId = 2, ups[2].PhotoId = ids.back();
  ASSERT_TRUE(hubdb::InsertBatch(*photo_, std::span<entity::UserPhoto>(ups), 10));

  LogStatements();
  auto rows = PhotoDao.ListDetailByPhotoIds(ids);
  EXPECT_EQ(StatementsRun(), 2u);
  // One record for each user photo: the first photo appears twice, and photos that nobody holds do
  // not appear.
  ASSERT_EQ(rows.size(), 3u);
  // Sorted by the user photo's id, because the order of the result is not part of the check.
  std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.Id < b.Id; });
  EXPECT_EQ(rows[0].Id, ups[0].Id);
  EXPECT_EQ(rows[0].UserId, 1);
  EXPECT_EQ(rows[0].Description, "mine");
  EXPECT_EQ(rows[0].IsCollect, 1);
  EXPECT_EQ(rows[0].PhotoFilePath, p.FilePath);
  EXPECT_EQ(rows[0].PhotoOriginalHash, "oh");
  EXPECT_EQ(rows[0].PhotoOriginalSize, 12345);
  // Unlike SelectPhotoBoById, this read does select the modification time.
  EXPECT_EQ(rows[0].PhotoModTime, 1700000001);
  EXPECT_EQ(rows[1].LiveVideoId, 9);
  EXPECT_EQ(rows[1].IsLive, 1);
  EXPECT_EQ(rows[2].PhotoId, ids.back());
  EXPECT_EQ(rows[2].PhotoFilePath, "/vol1/j/1499.jpg");
  EXPECT_TRUE(PhotoDao.ListDetailByPhotoIds(std::vector<int64_t>{}).empty());
}

// The plans of the hot statements, as the store binds them: none reads the
// whole photo table.
TEST_F(PhotoStoreTest, HotStatementsSearchPhotoByIndex) {
  std::vector<std::string> paths;
  std::vector<Photo> rows(200);
  for (int i = 0; i < 200; ++i) {
    // Ten folders of 20 photos each. Identifiers go to every tenth row, which puts all 20 of them
    // in folder d0; that is why the calls below look for "cid10" and "cid20" there.
    rows[i].FilePath = "/vol1/1000/d" + std::to_string(i % 10) + "/" + std::to_string(i);
    rows[i].FileDir = DirOf(rows[i].FilePath);
    rows[i].FileHash = rows[i].OriginalHash = "h" + std::to_string(i);
    if (i % 10 == 0) rows[i].ContentIdentifier = "cid" + std::to_string(i);  // live photos are few
  }
  ASSERT_TRUE(hubdb::InsertBatch(*photo_, std::span<Photo>(rows), 100));
  std::vector<int64_t> ids;
  for (const auto& p : rows) ids.push_back(p.Id);
  // Gives SQLite's planner statistics to choose indexes by. It has to follow the insert, since it
  // describes the rows present when it runs.
  ASSERT_TRUE(hubdb::Client(*photo_).ExecBatch("ANALYZE;"));

  std::vector<std::string> ran;
  // Each statement once, with its arguments written in; the programs of
  // the geometry column's triggers are traced as their statement again.
  auto trace = [](unsigned, void* ctx, void* stmt, void*) -> int {
    auto& seen = *static_cast<std::vector<std::string>*>(ctx);
    // SQLite allocates this text and may return null, so it is tested before use and released with
    // sqlite3_free after being copied.
    char* sql = sqlite3_expanded_sql(static_cast<sqlite3_stmt*>(stmt));
    if (sql && std::find(seen.begin(), seen.end(), sql) == seen.end()) seen.emplace_back(sql);
    sqlite3_free(sql);
    return 0;
  };
  auto on = [&](bool enable) {
    ASSERT_TRUE(hubdb::Client(*photo_).WithConn([&](hubdb::Conn& c) -> hubmodel::Status {
      // The plus sign turns the lambda, which captures nothing, into the plain function pointer
      // that the C interface takes. The list is handed over by address and has to outlive the
      // tracing.
      sqlite3_trace_v2(c.raw(), enable ? SQLITE_TRACE_STMT : 0, enable ? +trace : nullptr, &ran);
      return {};
    }));
  };
  on(true);
  PhotoDao.SelectById(ids[0]);
  PhotoDao.SelectByFilePath(rows[0].FilePath);
  PhotoDao.ListPhotoIdByDir("/vol1/1000/d1");
  PhotoDao.ListPhotoByDirOrPath("/vol1/1000/d[1]");
  dao::StatPhotoMinAndMaxIdByPathPrefix("/vol1/1000/d2");
  dao::ListPhotoByPathPrefixAndIdRange("/vol1/1000/d3", 0, 1000, 10);
  PhotoDao.ListPhotoIdByContentIdentifiersAndDir("cid10", "/vol1/1000/d0", "video");
  PhotoDao.ListByContentIdentifiers(std::vector<std::string>{"cid10", "cid30"});
  PhotoDao.ListByOriginalFileHash("h5");
  PhotoDao.ListByFileDirAndOriginalHash("/vol1/1000/d1", "h11");
  PhotoDao.ListPhotoByDirAndContentIdentifier("/vol1/1000/d0", "cid20");
  (void)PhotoDao.ScanPhoto(10, 10);
  (void)PhotoDao.FindFilePathMerges("/vol1/1000/d4", "/vol1/1000/d5");
  (void)PhotoDao.ListPhotoThumbInfoByDir(1, std::vector<std::string>{"/vol1/1000/d1"});
  PhotoDao.ListByIds(std::vector<int64_t>{ids[1], ids[2]});
  PhotoDao.ListPhotoDetailByIds(std::vector<int64_t>{ids[1], ids[2]});
  PhotoDao.ListDetailByPhotoIds(std::vector<int64_t>{ids[1], ids[2]});
  PhotoDao.SelectPhotoBoById(ids[1]);
  PhotoDao.UpdateHasThumbnailById(ids[3], 1);
  ASSERT_TRUE(PhotoDao.UpdateByFileDir("/vol1/1000/d6", "/vol1/1000/e6"));
  PhotoDao.DeleteByIds(std::vector<int64_t>{ids[4]});
  // Tracing has to end before the loop below. Its own EXPLAIN statements would otherwise be added
  // to ran while it is being walked, which can invalidate the iterators.
  on(false);
  // The block makes 21 calls. Without this check an empty trace would let the test pass with
  // nothing examined.
  ASSERT_GE(ran.size(), 21u);

  // "SCAN photo", or of one of its aliases; a covering-index scan reads
  // every row too.
  const std::regex full_scan(R"(^SCAN (photo|p|p1|p2)\b)");
  for (const auto& sql : ran) {
    SCOPED_TRACE(sql);
    std::vector<std::string> plan;
    // EXPLAIN QUERY PLAN only describes a statement and does not run it, so the traced rename and
    // delete can be put through it without changing rows.
    ASSERT_TRUE(hubdb::Client(*photo_).Query("EXPLAIN QUERY PLAN " + sql, {}, [&](const hubdb::Row& r) {
      // Column 3 holds the readable description, such as a line starting with SCAN or SEARCH.
      plan.emplace_back(r.Text(3));
      return true;
    }));
    // The word boundary in the pattern keeps a table whose name merely starts with "photo_" from
    // counting as a scan of photo.
    for (const auto& line : plan) EXPECT_FALSE(std::regex_search(line, full_scan)) << line;
  }
}

}  // namespace
