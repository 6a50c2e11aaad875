// The appliance bridge against the bus simulator over its real sockets and
// real folders on the test's private /vol1 and /vol2: volumes in number
// order, the room under quotas (and a failing one), shares, favourites of
// each kind, removables, folder listings (the cleaned path, the volume root,
// shared folders, the listing type), users and groups, and every failure
// the platform can give.
#include "core/service/server_service.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/model/vo/page.h"
#include "hubconfig/config.h"
#include "hubdb/common.h"
#include "hublog/log.h"
#include "hubmodel/bizerror/bizerror.h"
#include "storage/storage_fixture.h"
#include "support/bus_sim.h"
#include "support/child_process.h"
#include "veskrpc/api_errors.h"
#include "veskrpc/client.h"
#include "veskrpc/rpc_error.h"

namespace server_service_test {
namespace {

namespace fs = std::filesystem;
namespace bizerror = hubmodel::bizerror;
using nlohmann::ordered_json;
using service::ServerService;
using testproc::BusSim;
using vo::FileInfo;
using vo::PoolInfo;
using vo::SysUser;

// The LL suffix makes the whole product 64-bit, so sums such as 3 * kGB = 3221225472 don't
// overflow an int. That figure is the free space in bob's quota below.
constexpr int64_t kGB = 1024LL * 1024 * 1024;
// Local users: 1 is alice (uid 1000, administrator), 2 is bob (uid 1001).
constexpr int64_t kAlice = 1;
constexpr int64_t kBob = 2;

// Users 5 and 7 besides alice and bob; groups with members on both sides of
// alice; the volumes reported out of order; two shares for bob, of which he
// owns none; favourites of each kind; quotas whose free space is fixed.
std::string Platform(const std::string& extra = "") {
  // `extra` lands after the last line at column 0, so it must be a top-level YAML key of its own,
  // such as a "faults:" list. The access entry is what makes /vol2/1001 the one home folder
  // reported as not writeable, and the reversed volume list makes the number order in the results
  // a matter of sorting.
  return std::string("app_key: \"") + BusSim::kAppKey + R"("
users:
  - {uid: 1000, name: alice, admin: true, groups: [100, 1000]}
  - {uid: 1001, name: bob, groups: [100]}
  - {uid: 5, name: five, groups: [7000, 100]}
  - {uid: 7, name: seven, groups: [100]}
groups:
  - {gid: 100, name: users}
  - {gid: 1000, name: alice}
  - {gid: 7000, name: five-only}
volumes: [2, 1]
shares:
  - {name: team, path: vol01/team, dir: /vol1/1000/team, owner: 1000, users: [1001]}
  - {name: trip, path: vol01/trip, dir: /vol2/5/trip, owner: 5, users: [1001]}
removables:
  - {name: usb1, path: /vol00/usb1, frsize: 1000, fssize: 4000}
favorites:
  "1001":
    - {name: notes.txt, path: /vol1/1001/notes.txt, dir: 0}
    - {name: photos, path: /vol1/1001/photos}
    - {name: odd, path: /vol1/1001/odd, dir: 2}
quota:
  "1001": {max: 10737418240, used: 4294967296, free: 3221225472}
  "1000": {max: 10737418240, used: 8589934592, free: 5368709120}
  "5": {max: 0, free: 777}
  "7": {max: -1, free: 555}
access:
  - {uid: 1001, path: /vol2/1001, deny: [write]}
)" + extra;
}

// Builds one indented entry for a "faults:" list. `more` goes inside the braces after the message,
// so it must begin with a comma, as in ", match: {folder: /vol2/1001}". The errno 5 set here is
// the code the tests read back from the RPC error.
std::string Fault(const std::string& service, const std::string& method, const std::string& more = "") {
  return "  - {service: " + service + ", method: " + method + ", action: fail, errno: 5, errmsg: io" + more + "}\n";
}

// An error that carries no business error becomes code -1 with its own text. A comparison with an
// expected code then fails with a readable message instead of dereferencing null.
bizerror::BizError BizOf(const hubmodel::Error& e) { return e.Biz() ? *e.Biz() : bizerror::BizError{-1, e.Text()}; }

// Keeps the order of the list, so comparing the names checks the sorting as well.
std::vector<std::string> Names(const std::vector<FileInfo>& items) {
  std::vector<std::string> out;
  for (const FileInfo& i : items) out.push_back(i.Name);
  return out;
}

// Whole seconds, taken with lstat so that a link would give its own time and not its target's. A
// path that can't be read gives -1.
int64_t MTimeOf(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 ? st.st_mtime : -1;
}

// Each test gets a fresh simulator and a fresh bus client. Tests change the platform by reloading
// the running simulator, while `service_` stays the same object throughout.
class ServerServiceTest : public storagetest::LibraryTest {
 protected:
  // The order matters: the base fixture comes first because `photo_` is used below, and the bus
  // settings and the running simulator must be there before the client is initialised at the end.
  void SetUp() override {
    LibraryTest::SetUp();
    hubconfig::SetForTest("infra.logger.level", "debug");
    hublog::ResetForTest();
    hublog::Init();
    hubconfig::SetForTest("infra.vesk-rpc.disabled", "false");
    hubconfig::SetForTest("infra.vesk-rpc.appid", "com.vesk.photo");
    hubconfig::SetForTest("infra.vesk-rpc.appkey", BusSim::kAppKey);
    hubconfig::SetForTest("infra.vesk-rpc.service-ids", "com.vesk.sysinfo com.vesk.usersrv com.vesk.filestor");
    // Gives each of the four uids a home folder on both volumes. Some homes exist only as parents
    // of a deeper folder, such as /vol1/1000 from /vol1/1000/team. TearDown removes the homes with
    // all that is below them.
    for (const char* dir : {"/vol1/1000/team", "/vol1/1000/sub", "/vol1/1001/photos", "/vol1/1001/odd", "/vol1/5",
                            "/vol1/7", "/vol2/1000", "/vol2/1001", "/vol2/5/trip", "/vol2/7"}) {
      fs::create_directories(dir);
    }
    std::ofstream("/vol1/1000/a.jpg") << "jpeg";
    std::ofstream("/vol1/1001/notes.txt") << "notes";
    // Ties the local ids 1 and 2 to the platform's uids 1000 and 1001. Id 99 gets no row, and the
    // tests use it as the user who doesn't exist.
    ASSERT_TRUE(hubdb::Client(*photo_).ExecBatch("INSERT INTO user (id, nas_uid) VALUES (1, 1000), (2, 1001)"));
    sim_ = std::make_unique<BusSim>(Platform());
    sim_->Start();
    veskrpc::ResetForTest();
    veskrpc::defaultInit();
  }
  void TearDown() override {
    // The client goes before the simulator, so that no connection outlives the process it talks
    // to.
    veskrpc::ResetForTest();
    sim_.reset();
    // With an error code, remove_all reports a failure instead of throwing, and the base TearDown
    // still runs.
    std::error_code ec;
    for (const char* dir : {"/vol1/1000", "/vol1/1001", "/vol1/5", "/vol1/7", "/vol2/1000", "/vol2/1001", "/vol2/5",
                            "/vol2/7"}) {
      fs::remove_all(dir, ec);
    }
    LibraryTest::TearDown();
  }
  // The platform with `faults` (entries of a "faults:" list) from now on.
  void Faults(const std::string& faults) { sim_->Reload(Platform("faults:\n" + faults)); }
  // The spaces around the name keep a method from being counted inside a longer one. The log grows
  // during a test, so callers take the count before and after a step and compare the difference.
  size_t Calls(const std::string& method) { return testproc::CountOf(sim_->Log(), " " + method + " "); }

  std::unique_ptr<BusSim> sim_;
  manager::NasUserManager users_;
  // Built from `users_`, which must therefore stay declared above it.
  ServerService service_{users_};
};

TEST_F(ServerServiceTest, PoolsAreTheVolumesInNumberOrder) {
  auto pools = service_.GetUserPools();
  ASSERT_TRUE(pools) << pools.error().Text();
  EXPECT_EQ((std::vector<FileInfo>{{.Name = "vol1", .Path = "/", .IsDir = true},
                                   {.Name = "vol2", .Path = "/", .IsDir = true}}),
            *pools);

  // A platform without volumes is a success with an empty list, not an error.
  sim_->Reload(std::string("app_key: \"") + BusSim::kAppKey + "\"\nvolumes: []\n");
  pools = service_.GetUserPools();
  ASSERT_TRUE(pools) << pools.error().Text();
  EXPECT_TRUE(pools->empty());

  // The text is pasted in front of the closing brace of the fault entry, so "fail, errno: 5" sets
  // two keys at once. "garbage" stands for an answer that can't be understood, as opposed to a
  // refusal.
  for (const char* action : {"fail, errno: 5", "garbage"}) {
    SCOPED_TRACE(action);
    sim_->Reload(Platform(std::string("faults:\n  - {service: com.vesk.sysinfo, method: getVolsList, action: ") +
                          action + "}\n"));
    auto failed = service_.GetUserPools();
    ASSERT_FALSE(failed);
    EXPECT_EQ(nullptr, failed.error().Biz()) << "the bus error itself";
  }
}

// The room is the smaller of max - used and free, or just free when max is 0 or negative. For uid
// 1001 that is min(10 - 4, 3) = 3 GB, for uid 1000 min(10 - 8, 5) = 2 GB. The quota is set per
// uid, so both volumes of a user show the same figure.
TEST_F(ServerServiceTest, PoolsV2GiveTheHomeFolderAccessAndRoomPerVolume) {
  struct Case {
    uint32_t uid;
    std::vector<PoolInfo> pools;
  } cases[] = {
      // 10 GB with 4 used, 3 free on the disk: the disk is the bound.
      {1001,
       {{"vol1", "/vol1/1001", true, true, 3 * kGB}, {"vol2", "/vol2/1001", false, true, 3 * kGB}}},
      // 10 GB with 8 used, 5 free: the quota is the bound.
      {1000, {{"vol1", "/vol1/1000", true, true, 2 * kGB}, {"vol2", "/vol2/1000", true, true, 2 * kGB}}},
      // No quota (0, -1): the free disk space.
      {5, {{"vol1", "/vol1/5", true, true, 777}, {"vol2", "/vol2/5", true, true, 777}}},
      {7, {{"vol1", "/vol1/7", true, true, 555}, {"vol2", "/vol2/7", true, true, 555}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uid);
    // Takes the platform's uid, as GetFolderList does. GetOthersShareDir and GetFileList take the
    // local user id instead, so 1001 here and kBob there are the same person.
    auto pools = service_.GetUserPoolsV2(c.uid);
    ASSERT_TRUE(pools) << pools.error().Text();
    EXPECT_EQ(c.pools, *pools);
  }
}

TEST_F(ServerServiceTest, AFailedQuotaGivesNoRoomAndKeepsTheAccessFlags) {
  // The match limits the fault to one folder, so the same answer shows vol1 with its 3 GB and vol2
  // with 0.
  Faults(Fault("com.vesk.filestor", "getUserQuota", ", match: {folder: /vol2/1001}"));
  auto pools = service_.GetUserPoolsV2(1001);
  ASSERT_TRUE(pools) << pools.error().Text();
  EXPECT_EQ((std::vector<PoolInfo>{{"vol1", "/vol1/1001", true, true, 3 * kGB}, {"vol2", "/vol2/1001", false, true, 0}}),
            *pools);
  // The call succeeds in spite of the failed quota, so the log line is the only thing that tells a
  // failed quota from a full disk.
  EXPECT_NE(ErrorLog().find("GetUserQuota volDir:/vol2/1001 failed:response: result 'fail'"), std::string::npos)
      << ErrorLog();

  // Without the volume list there is nothing to report on, so this failure ends the call, unlike
  // the quota's.
  Faults(Fault("com.vesk.sysinfo", "getVolsList"));
  EXPECT_FALSE(service_.GetUserPoolsV2(1001)) << "a failed volume list is returned";
}

TEST_F(ServerServiceTest, OthersSharesEndInASlash) {
  auto bob = service_.GetOthersShareDir(kBob);
  ASSERT_TRUE(bob) << bob.error().Text();
  // The same share has three spellings: "vol01/team/" here, "/vol01/team" in the folder picker and
  // "vol01/team" from GetFileList. Code that compares these paths has to allow for the slashes.
  EXPECT_EQ((std::vector<FileInfo>{{.Name = "team", .Path = "vol01/team/", .IsDir = true},
                                   {.Name = "trip", .Path = "vol01/trip/", .IsDir = true}}),
            *bob);
  auto alice = service_.GetOthersShareDir(kAlice);
  ASSERT_TRUE(alice) << alice.error().Text();
  EXPECT_TRUE(alice->empty()) << "her own share is not shared with her";

  // The local id is looked up first, and without a row the answer is a business error rather than
  // an RPC error.
  auto nobody = service_.GetOthersShareDir(99);
  ASSERT_FALSE(nobody);
  EXPECT_EQ(bizerror::ErrNasUserNotExist, BizOf(nobody.error()));

  Faults(Fault("com.vesk.filestor", "getOthersShare"));
  auto failed = service_.GetOthersShareDir(kBob);
  ASSERT_FALSE(failed);
  // The platform's failure comes through unchanged, with its errno still readable as the code.
  ASSERT_NE(nullptr, veskrpc::AsRpcError(failed.error()));
  EXPECT_EQ(5, veskrpc::AsRpcError(failed.error())->Code);
}

TEST_F(ServerServiceTest, FolderPickerShowsVolumesSharesFolderFavouritesAndRemovables) {
  auto mgr = service_.GetFolderList(1001);
  ASSERT_TRUE(mgr) << mgr.error().Text();
  // The values stand for name, path, isDir, writeable, readable and mtim. vol2 is not writeable
  // because of the denied write on bob's home folder there, although the entry itself shows "/" as
  // its path.
  EXPECT_EQ((std::vector<FileInfo>{{"vol1", "/", true, true, true, 0}, {"vol2", "/", true, false, true, 0}}),
            mgr->MyFile);
  // Only the volumes carry access flags. Shares, favourites and removables leave writeable and
  // readable at false, which here doesn't mean that access was checked and refused.
  EXPECT_EQ((std::vector<FileInfo>{{.Name = "team", .Path = "/vol01/team", .IsDir = true},
                                   {.Name = "trip", .Path = "/vol01/trip", .IsDir = true}}),
            mgr->OtherShared);
  // The file (dir 0) is left out; dir 2 is listed but not as a folder.
  EXPECT_EQ((std::vector<FileInfo>{{.Name = "photos", .Path = "/vol1/1001/photos", .IsDir = true},
                                   {.Name = "odd", .Path = "/vol1/1001/odd", .IsDir = false}}),
            mgr->MyFavorites);
  EXPECT_EQ((std::vector<FileInfo>{{.Name = "usb1", .Path = "/vol00/usb1", .IsDir = true}}), mgr->Removables);
  // ordered_json keeps its keys in insertion order and compares them in that order, so a key that
  // moves fails the test even when the values are the same.
  EXPECT_EQ(ordered_json::parse(R"({"myFile":[{"name":"vol1","path":"/","isDir":true,"writeable":true,"readable":true,"mtim":0},)"
                                R"({"name":"vol2","path":"/","isDir":true,"writeable":false,"readable":true,"mtim":0}],)"
                                R"("otherShared":[{"name":"team","path":"/vol01/team","isDir":true,"writeable":false,"readable":false,"mtim":0},)"
                                R"({"name":"trip","path":"/vol01/trip","isDir":true,"writeable":false,"readable":false,"mtim":0}],)"
                                R"("removables":[{"name":"usb1","path":"/vol00/usb1","isDir":true,"writeable":false,"readable":false,"mtim":0}],)"
                                R"("outsideMount":[],)"
                                R"("myFavorites":[{"name":"photos","path":"/vol1/1001/photos","isDir":true,"writeable":false,"readable":false,"mtim":0},)"
                                R"({"name":"odd","path":"/vol1/1001/odd","isDir":false,"writeable":false,"readable":false,"mtim":0}]})"),
            ordered_json(*mgr))
      << "keys in order, no outside mounts";
  // The shares are logged with the owner's uid and name, so 1000 appears as alice and 5 as five.
  // The favourites line is matched only up to its opening bracket.
  const std::string log = InfoLog();
  for (const char* line : {"nasUid:1001 sharedDir: [{team 1000 alice vol01/team} {trip 5 five vol01/trip}]",
                           "nasUid:1001 favorites: [", "nasUid:1001 removables: [{usb1 /vol00/usb1}]"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  }

  // Platform gives alice no favourites entry at all, which must still end up as an empty array in
  // the JSON.
  auto alice = service_.GetFolderList(1000);
  ASSERT_TRUE(alice) << alice.error().Text();
  EXPECT_TRUE(alice->MyFavorites.empty());
  EXPECT_EQ(ordered_json::array(), ordered_json(*alice)["myFavorites"]) << "an empty list, never null";
}

TEST_F(ServerServiceTest, FolderPickerEndsAtTheFirstFailingCall) {
  struct Case {
    const char* service;
    const char* method;
    size_t removableCalls;  // getRemovables asked before the end
  } cases[] = {
      {"com.vesk.sysinfo", "getVolsList", 0},
      {"com.vesk.filestor", "getOthersShare", 0},
      {"com.vesk.filestor", "getMyFavorites", 0},
      {"com.vesk.filestor", "getRemovables", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    Faults(Fault(c.service, c.method));
    // Taken after the reload and right before the call, so that only this case's requests are
    // counted. A difference of 0 shows that the volumes, shares and favourites are asked before
    // the removables. The 1 in the last case shows that a failed request isn't repeated.
    const size_t before = Calls("getRemovables");
    auto mgr = service_.GetFolderList(1001);
    ASSERT_FALSE(mgr);
    ASSERT_NE(nullptr, veskrpc::AsRpcError(mgr.error()));
    EXPECT_EQ(5, veskrpc::AsRpcError(mgr.error())->Code);
    EXPECT_EQ(c.removableCalls, Calls("getRemovables") - before);
  }
}

// The path is reduced before anything is asked: "//vol1/1000/sub/../.." loses "sub" and then
// "1000" and becomes "/vol1". That folder also holds 1001, 5 and 7, but at a volume root only the
// caller's own uid folder is kept. One level down nothing is filtered, so alice sees all of bob's
// home.
TEST_F(ServerServiceTest, FileListCleansThePathOnceAndKeepsOnlyTheHomeAtAVolumeRoot) {
  struct Case {
    int64_t user;
    std::string path;
    std::vector<std::string> names;
    std::string listed;  // the path the file store was asked for
  } cases[] = {
      {kAlice, "vol1", {"1000"}, "/vol1"},
      {kAlice, "/vol1", {"1000"}, "/vol1"},
      {kAlice, "/vol1/.", {"1000"}, "/vol1"},
      {kAlice, "/vol1/", {"1000"}, "/vol1"},
      {kAlice, "//vol1/1000/sub/../..", {"1000"}, "/vol1"},
      {kAlice, "/vol2", {"1000"}, "/vol2"},
      {kAlice, "/vol1/1000", {"a.jpg", "sub", "team"}, "/vol1/1000"},
      {kAlice, "vol1/1000/./", {"a.jpg", "sub", "team"}, "/vol1/1000"},
      {kAlice, "/vol1/1001", {"notes.txt", "odd", "photos"}, "/vol1/1001"},  // an administrator's view
      {kBob, "/vol1/1001", {"notes.txt", "odd", "photos"}, "/vol1/1001"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto list = service_.GetFileList(c.user, c.path, true);
    ASSERT_TRUE(list) << list.error().Text();
    EXPECT_EQ(c.names, Names(*list));
    // The service is given the local id, but the file store must be asked with the uid.
    const std::string uid = c.user == kAlice ? "1000" : "1001";
    // The logged request is matched up to its closing brace, so the uid has to be the whole number
    // and not just its first digits. Type 0 belongs to the all flag being true.
    EXPECT_NE(sim_->Log().find(R"("path":")" + c.listed + R"(","suffix":"","type":0,"uid":)" + uid + "}"),
              std::string::npos)
        << sim_->Log();
  }
  auto home = service_.GetFileList(kAlice, "/vol1/1000", false);
  ASSERT_TRUE(home) << home.error().Text();
  ASSERT_EQ(3u, home->size());
  // Entries carry the full path with its leading slash and the modification time in seconds, for
  // files and folders alike. The access flags stay at their defaults.
  EXPECT_EQ((FileInfo{.Name = "a.jpg", .Path = "/vol1/1000/a.jpg", .MTim = MTimeOf("/vol1/1000/a.jpg")}), (*home)[0]);
  EXPECT_EQ((FileInfo{.Name = "sub", .Path = "/vol1/1000/sub", .IsDir = true, .MTim = MTimeOf("/vol1/1000/sub")}),
            (*home)[1]);
  EXPECT_NE(sim_->Log().find(R"("path":"/vol1/1000","suffix":"","type":1,"uid":1000})"), std::string::npos)
      << "without the all flag the listing type is 1";
}

// Below vol01 the cleaned path is looked up among the shares: "/vol01/x/../team" becomes
// "/vol01/team" and finds team. The answer is the share itself, not its contents. vol01 alone and
// an unknown name give an empty list, not an error.
TEST_F(ServerServiceTest, SharedFoldersAreAnsweredFromTheShares) {
  struct Case {
    std::string path;
    std::vector<FileInfo> list;
  } cases[] = {
      {"/vol01/team", {{.Name = "team", .Path = "vol01/team", .IsDir = true}}},
      {"vol01/trip/", {{.Name = "trip", .Path = "vol01/trip", .IsDir = true}}},
      {"/vol01/x/../team", {{.Name = "team", .Path = "vol01/team", .IsDir = true}}},
      {"/vol01/team/sub/..", {{.Name = "team", .Path = "vol01/team", .IsDir = true}}},
      {"/vol01", {}},
      {"/vol01/nothing", {}},
  };
  const size_t listings = Calls("getFileList");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto list = service_.GetFileList(kBob, c.path, false);
    ASSERT_TRUE(list) << list.error().Text();
    EXPECT_EQ(c.list, *list);
  }
  // The count hasn't moved, so none of these paths reached the file store.
  EXPECT_EQ(listings, Calls("getFileList"));

  // A failed share lookup keeps its RPC error. A failed folder listing is turned into
  // ErrFolderNotExist instead, so callers see two kinds of error depending on where the path
  // leads.
  Faults(Fault("com.vesk.filestor", "getOthersShare"));
  auto failed = service_.GetFileList(kBob, "/vol01/team", false);
  ASSERT_FALSE(failed);
  EXPECT_NE(nullptr, veskrpc::AsRpcError(failed.error())) << "the share lookup's own error";
  EXPECT_NE(ErrorLog().find("get file list uid:1001 path:/vol01/team err: response: result 'fail'"), std::string::npos)
      << ErrorLog();
}

TEST_F(ServerServiceTest, FileListRefusals) {
  struct Case {
    int64_t user;
    // A std::string, since one case has a zero byte in its path. Its 8 characters are given with
    // an explicit length, because a plain C string would end after "/vol1/" and be a valid path.
    std::string path;
    bizerror::BizError error;
    bool asked;  // whether the file store was asked
  } cases[] = {
      {kAlice, "/vol1/../..", bizerror::ErrBadRequest, false},
      {kAlice, "..", bizerror::ErrBadRequest, false},
      {kAlice, std::string("/vol1/\0x", 8), bizerror::ErrBadRequest, false},
      {kAlice, "/vol1/1000/missing", bizerror::ErrFolderNotExist, true},
      {kAlice, "/vol1/1000/a.jpg", bizerror::ErrFolderNotExist, true},
      {kBob, "/vol1", bizerror::ErrFolderNotExist, true},  // the store refuses him the volume root
      {kBob, "/vol1/1000", bizerror::ErrFolderNotExist, true},
      {99, "/vol1", bizerror::ErrNasUserNotExist, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // The refusals split in two. Bad paths and the unknown user are turned down before the store
    // is asked, so the difference stays 0. For the others the store itself says no, after exactly
    // one request.
    const size_t before = Calls("getFileList");
    auto list = service_.GetFileList(c.user, c.path, true);
    ASSERT_FALSE(list);
    EXPECT_EQ(c.error, BizOf(list.error()));
    EXPECT_EQ(c.asked ? 1u : 0u, Calls("getFileList") - before);
  }
  // The caller only learns that the folder doesn't exist, so the platform's real answer has to be
  // found in the log, with the uid and the cleaned path.
  EXPECT_NE(ErrorLog().find("get file list uid:1000 path:/vol1/1000/missing err: response: result 'fail'"),
            std::string::npos)
      << ErrorLog();

  // An answer that can't be understood is reported like a refused one, even though /vol1/1000
  // exists.
  sim_->Reload(Platform("faults:\n  - {service: com.vesk.filestor, method: getFileList, action: garbage}\n"));
  auto garbage = service_.GetFileList(kAlice, "/vol1/1000", true);
  ASSERT_FALSE(garbage);
  EXPECT_EQ(bizerror::ErrFolderNotExist, BizOf(garbage.error()));
}

// Names come back in the order in which each uid first appears: {1001, 5, 1001, 1001} gives bob,
// then five, with two lookups instead of four. An empty list succeeds without asking the platform.
TEST_F(ServerServiceTest, SysUsersNameEachUidOnce) {
  struct Case {
    std::vector<uint32_t> uids;
    std::vector<SysUser> users;
    size_t lookups;
  } cases[] = {
      {{5, 5, 7}, {{5, "five"}, {7, "seven"}}, 2},
      {{1001, 5, 1001, 1001}, {{1001, "bob"}, {5, "five"}}, 2},
      {{}, {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.uids));
    const size_t before = Calls("getUserName");
    auto users = service_.GetSysUsers(c.uids);
    ASSERT_TRUE(users) << users.error().Text();
    EXPECT_EQ(c.users, *users);
    EXPECT_EQ(c.lookups, Calls("getUserName") - before);
  }
  // 5 is found, 999 fails and 7 is never asked, which makes two lookups. The name already found
  // for 5 is dropped with the error.
  const std::vector<uint32_t> withUnknown = {5, 999, 7};
  const size_t before = Calls("getUserName");
  auto failed = service_.GetSysUsers(withUnknown);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().Is(veskrpc::ErrUserNotExists)) << failed.error().Text();
  EXPECT_EQ(2u, Calls("getUserName") - before) << "the first failure ends the lookups";
}

TEST_F(ServerServiceTest, AllUsersLargestUidFirst) {
  auto page = service_.GetAllUser();
  ASSERT_TRUE(page) << page.error().Text();
  // The order is numeric. Sorted as text from the largest down, 7 and 5 would come before 1001.
  EXPECT_EQ((std::vector<SysUser>{{1001, "bob"}, {1000, "alice"}, {7, "seven"}, {5, "five"}}), page->List);
  // The page carries no count and no hasNext, and both are written as null rather than left out.
  EXPECT_EQ(ordered_json::parse(R"({"count":null,"hasNext":null,"list":[{"id":1001,"name":"bob"},)"
                                R"({"id":1000,"name":"alice"},{"id":7,"name":"seven"},{"id":5,"name":"five"}]})"),
            ordered_json(*page));

  sim_->Reload(std::string("app_key: \"") + BusSim::kAppKey + "\"\n");
  page = service_.GetAllUser();
  ASSERT_TRUE(page) << page.error().Text();
  EXPECT_EQ(ordered_json::parse(R"({"count":null,"hasNext":null,"list":[]})"), ordered_json(*page));
}

// Members run from the smallest uid up, the opposite of GetAllUser. Group 1000 and user 1000 share
// both number and name, but the group appears as an entry of its own with the user as its member.
TEST_F(ServerServiceTest, GroupsByGidWithMembersByUid) {
  auto page = service_.GetAllUserGroup();
  ASSERT_TRUE(page) << page.error().Text();
  EXPECT_EQ(ordered_json::parse(R"({"count":null,"hasNext":null,"list":[)"
                                R"({"id":100,"name":"users","users":[{"id":5,"name":"five"},{"id":7,"name":"seven"},)"
                                R"({"id":1000,"name":"alice"},{"id":1001,"name":"bob"}]},)"
                                R"({"id":1000,"name":"alice","users":[{"id":1000,"name":"alice"}]},)"
                                R"({"id":7000,"name":"five-only","users":[{"id":5,"name":"five"}]}]})"),
            ordered_json(*page));

  sim_->Reload(std::string("app_key: \"") + BusSim::kAppKey + "\"\n");
  page = service_.GetAllUserGroup();
  ASSERT_TRUE(page) << page.error().Text();
  EXPECT_TRUE(page->List.empty());
}

TEST_F(ServerServiceTest, UserAndGroupFailuresAreSystemBusy) {
  struct Case {
    std::string faults;
    std::string log;  // in the error log; the user list's failure is logged by both operations
    // True where the failing method serves the group listing alone, so that GetAllUser must still
    // succeed under the same fault.
    bool groupsOnly;
  } cases[] = {
      {Fault("com.vesk.usersrv", "getUserList"), "get user list err: response: result 'fail'", false},
      {"  - {service: com.vesk.usersrv, method: getUserList, action: garbage}\n", "get user list err: ", false},
      {Fault("com.vesk.usersrv", "getUserGroupId"), "get user group err: response: result 'fail'", true},
      {Fault("com.vesk.usersrv", "getGroupName"), "get group name err: response: result 'fail'", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.faults);
    Faults(c.faults);
    // One failed lookup fails the whole listing. No page with only some of the groups is returned,
    // and the platform's cause is replaced by ErrSystemBusy.
    auto groups = service_.GetAllUserGroup();
    ASSERT_FALSE(groups);
    EXPECT_EQ(bizerror::ErrSystemBusy, BizOf(groups.error()));
    auto users = service_.GetAllUser();
    EXPECT_EQ(c.groupsOnly, users.has_value());
    if (!users) {
      EXPECT_EQ(bizerror::ErrSystemBusy, BizOf(users.error()));
    }
    // The business error is the same in each case, so only the log tells which of the lookups
    // failed.
    EXPECT_NE(ErrorLog().find(c.log), std::string::npos) << c.log << "\n" << ErrorLog();
  }
  // The users are asked from the largest uid down, and the groups by gid.
  EXPECT_NE(ErrorLog().find("', uid: 1001"), std::string::npos) << ErrorLog();
  EXPECT_NE(ErrorLog().find("', group id: 100\""), std::string::npos) << ErrorLog();
}

}  // namespace
}  // namespace server_service_test
