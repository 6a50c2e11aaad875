// The file store over a real tree under /vol1: what each user may see.
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <filesystem>

#include "sim/bus_sim_fixture.h"

namespace simtest {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Gives bob (1001) and alice (1000) a folder each, with alice's "team" as a share that bob may
// use. The tree is complete before the simulator starts. Names and sizes are part of the
// expectations below: a new file changes the listings, and the totals of 16 and 10 bytes in the
// quota test.
class SimFileStoreTest : public BusSimTest {
 protected:
  void SetUp() override {
    WriteFile("/vol1/1001/photos/a.jpg", "12345");
    WriteFile("/vol1/1001/photos/b.png", "1234567");
    WriteFile("/vol1/1001/photos/.hidden.jpg", "h");
    WriteFile("/vol1/1001/photos/@eaDir/thumb.jpg", "t");
    WriteFile("/vol1/1001/photos/sub/c.jpg", "c");
    WriteFile("/vol1/1001/photos/@note.jpg", "n");  // only "@" folders are hidden
    WriteFile("/vol1/1000/private.jpg", "secret");
    WriteFile("/vol1/1000/team/t.jpg", "team");
    // Two links out of bob's folder: one to all of alice's folder, one to a single private file.
    // They test whether a path is judged where it is written or where it leads.
    std::filesystem::create_symlink("/vol1/1000", "/vol1/1001/escape");
    std::filesystem::create_symlink("/vol1/1000/private.jpg", "/vol1/1001/photos/link.jpg");
    StartSim(BusSim::Config());
  }

  // The uid parameter selects whose view is asked for; the connection and app key are the same for
  // all users. An empty suffix means no filter.
  json List(uint32_t uid, const std::string& path, const std::string& suffix = "") {
    return Call("com.vesk.filestor", "getFileList", {{"path", path}, {"suffix", suffix}, {"type", 0}, {"uid", uid}});
  }
};

// Keeps the reply's order, so comparing with a literal list checks the sorting as well as the
// content.
std::vector<std::string> Names(const json& list) {
  std::vector<std::string> names;
  for (const json& e : list) names.push_back(e.value("name", ""));
  return names;
}

TEST_F(SimFileStoreTest, GetFileListFollowsTheVisibilityRule) {
  struct Case {
    uint32_t uid;
    std::string path;
    std::string suffix;
    // On failure this is the errno expected in the reply: 2 for a missing path, 13 for a refused
    // one, 20 for a file where a folder is needed.
    int64_t err_no;  // 0: success listing `names`
    std::vector<std::string> names;
  };
  // In byte order, so "@" sorts before the letters and the folder "sub" stands among the files.
  // The dot file and "@eaDir" are left out, while link.jpg is listed even though its target is
  // private.
  const std::vector<std::string> bob_photos = {"@note.jpg", "a.jpg", "b.png", "link.jpg", "sub"};
  // Refusal comes before existence: bob gets 13 for /vol1/1000/missing, but 2 for a missing name
  // in his own folder. ".." is resolved first, so photos/sub/.. works and /vol1/1001/../1000 is
  // refused. A path that climbs above the root is refused even if it ends in bob's photos, and so
  // is a relative one. The suffix filter drops the folder "sub" along with b.png. Alice may list
  // all of /vol1, while 1002 is kept out of the share under both of its paths.
  const Case cases[] = {
      {1001, "/vol1/1001/photos", "", 0, bob_photos},
      {1001, "/vol1/1001/photos/", "", 0, bob_photos},
      {1001, "/vol1/1001//./photos", "", 0, bob_photos},
      {1001, "/vol1/1001/photos", ".jpg", 0, {"@note.jpg", "a.jpg", "link.jpg"}},
      {1001, "/vol1/1001/photos/sub/..", "", 0, bob_photos},
      {1001, "/vol1/1001", "", 0, {"escape", "photos"}},
      {1001, "/vol1/1001/missing", "", 2, {}},
      {1001, "/vol1/1000", "", 13, {}},
      {1001, "/vol1/1000/missing", "", 13, {}},
      {1001, "/vol1", "", 13, {}},
      {1001, "/vol1/1001/../1000", "", 13, {}},
      {1001, "/vol1/1001/photos/../../1000", "", 13, {}},
      {1001, "/../vol1/1001/photos", "", 13, {}},
      {1001, "/vol1/1001/../../../vol1/1001/photos", "", 13, {}},
      {1001, "vol1/1001/photos", "", 13, {}},
      {1001, "/vol1/1001/escape", "", 13, {}},
      {1001, "/vol1/1001/escape/team", "", 0, {"t.jpg"}},  // leads into a share bob may use
      {1001, "/vol1/1001/escape/nothing", "", 13, {}},
      {1001, "/vol1/1000/team", "", 0, {"t.jpg"}},
      {1001, "/vol01/team", "", 0, {"t.jpg"}},
      {1001, "/vol01/team/../../vol1/1000", "", 13, {}},
      {1002, "/vol1/1000/team", "", 13, {}},
      {1002, "/vol01/team", "", 13, {}},
      {1000, "/vol1/1001/photos", "", 0, bob_photos},
      {1000, "/vol1", "", 0, {"1000", "1001"}},
      {1000, "/vol1/nothing", "", 2, {}},
      {1001, "/vol1/1001/photos/a.jpg", "", 20, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("uid " + std::to_string(c.uid) + " path \"" + c.path + "\" suffix \"" + c.suffix + "\"");
    json reply = List(c.uid, c.path, c.suffix);
    if (c.err_no == 0) {
      // Fatal, because the next line reads data that a failed reply does not have.
      ASSERT_EQ("succ", reply.value("result", "")) << reply;
      EXPECT_EQ(c.names, Names(reply["data"]));
    } else {
      EXPECT_EQ("fail", reply.value("result", "")) << reply;
      // The default of 0 cannot equal an expected code, so a reply without errno fails too.
      EXPECT_EQ(c.err_no, reply.value("errno", int64_t{0})) << reply;
      EXPECT_FALSE(reply.contains("data"));
    }
  }
  EXPECT_EQ("permission denied", List(1001, "/vol1/1000").value("errmsg", ""));
  EXPECT_EQ("no such file or directory", List(1001, "/vol1/1001/missing").value("errmsg", ""));
}

TEST_F(SimFileStoreTest, GetFileListEntriesDescribeTheFiles) {
  // The real timestamps are read from the file itself, so the reply is compared with the disk and
  // not with a constant.
  struct stat a;
  ASSERT_EQ(0, lstat("/vol1/1001/photos/a.jpg", &a));
  json reply = List(1001, "/vol1/1001/photos");
  ASSERT_EQ("succ", reply.value("result", "")) << reply;
  std::map<std::string, json> by_name;
  for (const json& e : reply["data"]) by_name[e.value("name", "")] = e;

  // A std::map keeps its references valid when the later lookups insert.
  const json& file = by_name["a.jpg"];
  EXPECT_EQ(1, file.value("volume", 0));
  EXPECT_EQ("/vol1/1001/photos/a.jpg", file.value("path", ""));
  // The same process writes every file here, yet this entry says bob and the share's entry below
  // says alice: the name follows the folder, not who wrote the file.
  EXPECT_EQ("bob", file.value("uname", ""));
  EXPECT_EQ(5, file.value("size", int64_t{0}));
  EXPECT_EQ(a.st_mtime, file.value("mtim", int64_t{0}));
  // struct stat has no creation time to compare with, so only a positive value is required.
  EXPECT_GT(file.value("btim", int64_t{0}), 0);
  // Defaults of -1 keep a missing field from passing as 0.
  EXPECT_EQ(0, file.value("dir", -1));
  EXPECT_EQ(0, file.value("sym", -1));
  EXPECT_EQ(1, by_name["sub"].value("dir", 0));
  EXPECT_EQ(1, by_name["link.jpg"].value("sym", 0));

  // Listed through the share's platform path, entries keep that path.
  json team = List(1001, "/vol01/team");
  ASSERT_EQ("succ", team.value("result", "")) << team;
  ASSERT_EQ(1u, team["data"].size());
  EXPECT_EQ("/vol01/team/t.jpg", team["data"][0].value("path", ""));
  EXPECT_EQ("alice", team["data"][0].value("uname", ""));
  EXPECT_EQ(4, team["data"][0].value("size", 0));
}

// Type 4 asks for reading and type 2 for writing. In the share bob has both, through either of its
// paths.
TEST_F(SimFileStoreTest, AccessStatUsesTheSameRule) {
  struct Case {
    uint32_t uid;
    std::string file;
    int type;
    int64_t err_no;
  };
  // link.jpg shows the difference from listing: its name appears in bob's folder, but reading it
  // gives 13 because the target is alice's private file. A missing file in his own folder gives 2.
  const Case cases[] = {
      {1001, "/vol1/1001/photos/a.jpg", 4, 0},  {1001, "/vol1/1001/photos", 2, 0},
      {1001, "/vol1/1000/team/t.jpg", 4, 0},    {1001, "/vol01/team/t.jpg", 2, 0},
      {1001, "/vol1/1000/private.jpg", 4, 13},  {1001, "/vol1/1001/photos/link.jpg", 4, 13},
      {1001, "/vol1/1001/../1000/private.jpg", 4, 13}, {1001, "/vol1/1001/photos/nothing.jpg", 4, 2},
      {1000, "/vol1/1001/photos/a.jpg", 2, 0},  {1000, "/vol2/nothing", 4, 2},
      {1002, "/vol1/1000/team/t.jpg", 4, 13},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("uid " + std::to_string(c.uid) + " " + c.file);
    json reply = Call("com.vesk.filestor", "veskAccessStat",
                      {{"accessFlag", 0}, {"file", c.file}, {"flag", 0}, {"type", c.type}, {"uid", c.uid}});
    if (c.err_no == 0) {
      EXPECT_EQ("succ", reply.value("result", "")) << reply;
    } else {
      EXPECT_EQ("fail", reply.value("result", "")) << reply;
      EXPECT_EQ(c.err_no, reply.value("errno", int64_t{0})) << reply;
    }
  }
}

// With "access_judges: as-given" links are not looked at: a path through a
// link out of the user's folders is judged by how it is written, and so are
// rules; "..", shares and missing paths are as in the default mode.
TEST_F(BusSimTest, AccessAsGivenJudgesThePathAsWritten) {
  WriteFile("/vol1/1000/private.jpg", "secret");
  WriteFile("/vol1/1001/ro/b.jpg", "b");
  std::filesystem::create_directories("/vol1/1001/photos");
  std::filesystem::create_symlink("/vol1/1000", "/vol1/1001/escape");
  std::filesystem::create_symlink("/vol1/1000/private.jpg", "/vol1/1001/photos/link.jpg");
  // A second name for the folder the rule protects, so the same file can be reached by a path the
  // rule does not mention.
  std::filesystem::create_symlink("/vol1/1001/ro", "/vol1/1001/to-ro");
  StartSim(BusSim::Config("access_judges: as-given\naccess:\n  - {uid: 1001, path: /vol1/1001/ro, deny: [write]}\n"));
  struct Case {
    std::string file;
    int type;
    int64_t err_no;
  };
  // link.jpg and escape/private.jpg succeed here because both are written below bob's folder; in
  // the default mode link.jpg gives 13. Writing ro/b.jpg is refused by the rule, but the same file
  // through to-ro is allowed, as that path does not start with the rule's path. escape/nothing
  // gives 2, not 13, since the written path is bob's own.
  const Case cases[] = {
      {"/vol1/1001/photos/link.jpg", 4, 0},   {"/vol1/1001/escape/private.jpg", 2, 0},
      {"/vol1/1001/escape/nothing", 4, 2},    {"/vol1/1000/private.jpg", 4, 13},
      {"/vol1/1001/../1000/private.jpg", 4, 13}, {"/vol1/1001/ro/b.jpg", 2, 13},
      {"/vol1/1001/ro/b.jpg", 4, 0},          {"/vol1/1001/to-ro/b.jpg", 2, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file + " type " + std::to_string(c.type));
    json reply = Call("com.vesk.filestor", "veskAccessStat",
                      {{"accessFlag", 0}, {"file", c.file}, {"flag", 0}, {"type", c.type}, {"uid", 1001}});
    if (c.err_no == 0) {
      EXPECT_EQ("succ", reply.value("result", "")) << reply;
    } else {
      EXPECT_EQ("fail", reply.value("result", "")) << reply;
      EXPECT_EQ(c.err_no, reply.value("errno", int64_t{0})) << reply;
    }
  }
}

// Rules per uid, path and type override the visibility rule: the most
// specific one naming the asked type decides, judged where links lead.
TEST_F(BusSimTest, AccessRulesGrantAndRefuseByType) {
  WriteFile("/vol1/1000/a.jpg", "a");
  WriteFile("/vol1/1001/ro/b.jpg", "b");
  WriteFile("/vol1/1001/open/c.jpg", "c");
  WriteFile("/vol1/1002/d.jpg", "d");
  // Leads from a folder where bob may write to carol's, where only the rule on /vol1 applies to
  // him.
  std::filesystem::create_symlink("/vol1/1002", "/vol1/1001/open/to-carol");
  StartSim(BusSim::Config(R"(access:
  - {uid: 1001, path: /vol1, allow: [read]}
  - {uid: 1001, path: /vol1/1000, deny: [read, write]}
  - {uid: 1001, path: /vol1/1001/ro, deny: [write]}
)"));
  struct Case {
    std::string file;
    int type;
    int64_t err_no;
  };
  // The rule on /vol1 names only read, so reading /vol1 passes and writing falls back to the
  // visibility rule, giving 13. For alice's a.jpg the longer path /vol1/1000 beats /vol1. The ro
  // rule names only write, so reading b.jpg still passes. ro/new.jpg does not exist, but the
  // refusal comes first: 13, not 2. /vol1/missing may be read, so it is reported as missing.
  // to-carol is judged as /vol1/1002: read yes, write no.
  const Case cases[] = {
      {"/vol1", 4, 0},                    {"/vol1", 2, 13},
      {"/vol1/1002/d.jpg", 4, 0},         {"/vol1/1000/a.jpg", 4, 13},
      {"/vol1/1000", 2, 13},              {"/vol1/1001/ro/b.jpg", 4, 0},
      {"/vol1/1001/ro/b.jpg", 2, 13},     {"/vol1/1001/ro/new.jpg", 2, 13},
      {"/vol1/1001/open/c.jpg", 2, 0},    {"/vol1/1001/open/to-carol", 2, 13},
      {"/vol1/1001/open/to-carol", 4, 0}, {"/vol1/missing", 4, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file + " type " + std::to_string(c.type));
    json reply = Call("com.vesk.filestor", "veskAccessStat",
                      {{"accessFlag", 0}, {"file", c.file}, {"flag", 0}, {"type", c.type}, {"uid", 1001}});
    if (c.err_no == 0) {
      EXPECT_EQ("succ", reply.value("result", "")) << reply;
    } else {
      EXPECT_EQ("fail", reply.value("result", "")) << reply;
      EXPECT_EQ(c.err_no, reply.value("errno", int64_t{0})) << reply;
    }
  }
}

TEST_F(SimFileStoreTest, QuotaAndDiskUsageComeFromTheVolume) {
  // Bob's files: 5 + 7 + 1 + 1 + 1 + 1 bytes; the symbolic links count nothing.
  const int64_t bob_bytes = 16;
  json quota = Call("com.vesk.filestor", "getUserQuota", {{"folder", "/vol1/1001/photos"}, {"uid", 1001}});
  ASSERT_EQ("succ", quota.value("result", "")) << quota;
  // The hidden file and the one in "@eaDir" count here although listings leave them out. The
  // default of -5 can match no real size.
  EXPECT_EQ(bob_bytes, quota["data"].value("quotaCurr", int64_t{-5}));
  EXPECT_EQ(1048576, quota["data"].value("quotaMax", int64_t{0}));
  // Free space is what is left of the quota: 1048576 - 16 = 1048560.
  EXPECT_EQ(1048576 - bob_bytes, quota["data"].value("diskFree", int64_t{0}));

  json no_quota = Call("com.vesk.filestor", "getUserQuota", {{"folder", "/vol1/1000"}, {"uid", 1000}});
  ASSERT_EQ("succ", no_quota.value("result", "")) << no_quota;
  // Without a quota the maximum is -1; the default of 0 makes a missing field fail.
  EXPECT_EQ(-1, no_quota["data"].value("quotaMax", int64_t{0}));
  EXPECT_EQ(10, no_quota["data"].value("quotaCurr", int64_t{0}));  // "secret" + "team"

  struct statvfs fs;
  // Nothing writes to /vol2 between this call and the request, so the numbers can be compared
  // exactly.
  ASSERT_EQ(0, statvfs("/vol2", &fs));
  json usage = Call("com.vesk.filestor", "getDiskUsage", {{"folder", "/vol2"}});
  ASSERT_EQ("succ", usage.value("result", "")) << usage;
  EXPECT_EQ(static_cast<int64_t>(fs.f_blocks * fs.f_frsize), usage["data"].value("diskTotal", int64_t{0}));
  // Used space counts from f_bfree but available space from f_bavail, which can be smaller, so the
  // two need not add up to the total.
  EXPECT_EQ(static_cast<int64_t>((fs.f_blocks - fs.f_bfree) * fs.f_frsize), usage["data"].value("diskUsed", int64_t{-1}));
  EXPECT_EQ(static_cast<int64_t>(fs.f_bavail * fs.f_frsize), usage["data"].value("diskAvailable", int64_t{0}));

  json missing = Call("com.vesk.filestor", "getDiskUsage", {{"folder", "/vol9"}});
  EXPECT_EQ(2, missing.value("errno", 0)) << missing;
}

// Quotas with fixed use and free space, reported as configured, beside a
// measured one; favourites of each kind.
TEST_F(BusSimTest, FixedQuotasAndFavouriteKindsAreReportedAsConfigured) {
  WriteFile("/vol1/1001/a.jpg", "12345");
  WriteFile("/vol1/1000/a.jpg", "1");
  WriteFile("/vol2/1000/b.jpg", "1");
  // A whole configuration of its own, not an addition to BusSim::Config(), so only these users,
  // quotas and favourites exist. The app key has to be given because Call sends it by default.
  StartSim(std::string("app_key: \"") + BusSim::kAppKey + R"("
users:
  - {uid: 1000, name: alice}
  - {uid: 1001, name: bob}
quota:
  "1000": {max: 10737418240, used: 4294967296, free: 3221225472}
  "1001": {max: 1000, used: 10}
favorites:
  "1000":
    - {name: a.jpg, path: /vol1/1000/a.jpg, dir: 0}
    - {name: photos, path: /vol1/1000/photos}
    - {name: odd, path: /vol2/1000/odd, dir: 2}
)");
  // Alice's quota would leave 6442450944, but the configured free value 3221225472 is returned,
  // the same on both volumes. Bob's a.jpg holds 5 bytes, yet the fixed use of 10 is reported; he
  // has no fixed free value, so it is capped at 1000 - 10 = 990.
  struct Case {
    uint32_t uid;
    const char* folder;
    int64_t curr, max, free;
  } cases[] = {
      {1000, "/vol1/1000", 4294967296, 10737418240, 3221225472},  // free as configured, not clamped
      {1000, "/vol2/1000", 4294967296, 10737418240, 3221225472},
      {1001, "/vol1/1001", 10, 1000, 990},  // measured free, clamped to the quota
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.uid) + " " + c.folder);
    json quota = Call("com.vesk.filestor", "getUserQuota", {{"folder", c.folder}, {"uid", c.uid}});
    ASSERT_EQ("succ", quota.value("result", "")) << quota;
    // Compares the whole object, so an additional or missing member fails as well.
    EXPECT_EQ(json({{"quotaCurr", c.curr}, {"quotaMax", c.max}, {"diskFree", c.free}}), quota["data"]);
  }

  json favs = Call("com.vesk.filestor", "getMyFavorites", {{"uid", 1000}});
  ASSERT_EQ("succ", favs.value("result", "")) << favs;
  std::vector<std::pair<std::string, int64_t>> got;
  for (const json& f : favs["data"]) got.emplace_back(f.value("path", ""), f.value("dir", int64_t{-1}));
  // Paths come back without their leading slash, in configured order. An entry without `dir` is
  // reported as 1, and a value such as 2 is passed on unchanged. The test creates neither photos
  // nor odd, so a favourite need not exist on disk to be listed.
  EXPECT_EQ((std::vector<std::pair<std::string, int64_t>>{
                {"vol1/1000/a.jpg", 0}, {"vol1/1000/photos", 1}, {"vol2/1000/odd", 2}}),
            got);
}

}  // namespace
}  // namespace simtest
