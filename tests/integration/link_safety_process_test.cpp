// Symbolic links made by a user through the real process: bob (uid 1001, his
// home only) links into alice's home (uid 1000), to /etc/shadow, to nothing,
// in a chain, in a loop, to a FIFO, and within his own tree, then deletes,
// copies, moves, uploads, downloads and lists covers through them. Every
// case runs twice: with the bus simulator judging paths where their links
// lead (its default) and exactly as the service sends them ("access_judges:
// as-given"), since the service must be safe whichever way the platform
// judges. After each refused case alice's files are byte for byte as before.
// The file monitor is off, so a file swapped for a link after indexing keeps
// its record.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/exif_media.h"
#include "integration/db_file.h"
#include "integration/http_client.h"
#include "integration/service_process.h"
#include "support/child_process.h"
#include "support/request_signer.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

namespace itest::link_safety_process_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using std::chrono::seconds;

constexpr const char* kSalt = "L1nK5aF3tYpR0cE5sT7eS1tS4lT2xY";
constexpr const char* kApiKey = "3c9e1a7b-5d2f-4b8e-a6c4-0f1e3d5b7a92";
constexpr const char* kAlice = testproc::BusSim::kAliceToken;
constexpr const char* kBob = testproc::BusSim::kBobToken;
// Alice's folder and file that bob must never reach.
constexpr const char* kSecret = "/vol1/1000/secret";
constexpr const char* kSecretFile = "/vol1/1000/secret/s.jpg";
constexpr const char* kShadow = "/etc/shadow";
// SetUp() appends this to alice's photo, and Leaks() looks for it in whatever bob receives.
constexpr const char* kMarker = "alice's secret bytes 7f3a9c";

const json kRefused = json::parse(R"({"code":4023,"msg":"不存在或无权限","data":null})");
// The refusal of one file within an upload notice. The notice itself still answers code 0, so the
// tests must look at its list entry.
const json kItemRefused = json::parse(R"({"error":"bad request","errorCode":400})");

// Whether the bus simulator judges a path where its links lead or exactly as the service sent it;
// the parameter of every test here.
enum class Judges { kResolved, kAsGiven };

// Every entry below `root`: a file's bytes, a folder, a link's target.
std::map<std::string, std::string> Snapshot(const std::string& root) {
  // The iterator does not enter linked folders, so a loop cannot trap it. A missing root gives an
  // empty map. Names, bytes and link targets are compared, but not times or modes.
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& p = it->path();
    // Links are tested first because is_directory follows them and would record a linked folder as
    // a real one.
    if (fs::is_symlink(p)) {
      out[p] = "-> " + fs::read_symlink(p).string();
    } else if (fs::is_directory(p)) {
      out[p] = "<dir>";
    } else {
      out[p] = ReadFile(p);
    }
  }
  return out;
}

// Percent-encodes every byte except ASCII letters, digits, "-", "_" and ".". For example "/" is
// 0x2F, whose halves 2 and 15 give "%2F". The unsigned char keeps bytes above 0x7F from becoming
// negative in isalnum and in the table index.
std::string Encode(const std::string& s) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

// SetUp() plants alice's and bob's files and records hers before anything runs. A test then starts
// the service, with or without a library for bob, makes links with Make(), sends requests as bob,
// and calls ExpectUntouched() to compare alice's home and /etc/shadow with that record.
class LinkSafetyProcess : public testing::TestWithParam<Judges> {
 protected:
  void SetUp() override {
    fs::create_directories(std::string(kSecret) + "/sub");
    fs::copy_file(media_.JpegWithFill("secret.jpg", 200), kSecretFile);
    // Bytes no other file has: the pictures share their JPEG tables.
    std::ofstream(kSecretFile, std::ios::binary | std::ios::app) << kMarker;
    ASSERT_TRUE(exiftest::WriteBytes(std::string(kSecret) + "/sub/t.txt", "alice's text"));
    ASSERT_TRUE(exiftest::WriteBytes(std::string(kSecret) + "/x", "alice's x"));
    fs::create_directories("/vol1/1001/mine/sub");
    fs::copy_file(media_.JpegWithFill("own.jpg", 40), "/vol1/1001/mine/own.jpg");
    ASSERT_TRUE(exiftest::WriteBytes("/vol1/1001/mine/sub/own.txt", "bob's text"));
    // Taken after the last of alice's files is written and before the service starts. A file added
    // to her home later would make every ExpectUntouched() fail.
    secret_ = Snapshot("/vol1/1000");
    shadow_ = ReadFile(kShadow);
  }
  // The service is stopped before the homes are removed. remove_all deletes links themselves and
  // does not follow them, so the links to /etc/shadow and /dev/zero do no harm here.
  void TearDown() override {
    if (p_ && p_->Running()) {
      p_->Signal(SIGTERM);
      p_->WaitExit(seconds(60));
    }
    std::error_code ec;
    for (const char* dir : {"/vol1/1000", "/vol1/1001"}) fs::remove_all(dir, ec);
  }
  bool AsGiven() const { return GetParam() == Judges::kAsGiven; }

  // Only the as-given mode needs a line in the simulator's configuration, since resolving is its
  // default. `busExtra` follows that line and can add faults.
  void Start(const std::string& busExtra = "") {
    const std::string judges = AsGiven() ? "access_judges: as-given\n" : "";
    p_ = std::make_unique<ServiceProcess>(
        ServiceProcess::Env{{"INFRA_WEB_FRONTEND__SALT", kSalt}, {"INFRA_WEB_FRONTEND__API__KEY", kApiKey}},
        testproc::BusSim::Config(judges + busExtra), testproc::AiSim::Config(), testproc::GeoSim::Config(),
        testproc::ShareLinkSim::Config(testproc::BusSim::kMachineId), testproc::MediaSim::Config(), std::nullopt);
    p_->Start();
    ASSERT_TRUE(p_->WaitForSockets()) << p_->Stderr();
  }
  // Start() with bob's library folder "/vol1/1001/Photos" (his default
  // folder) holding album/p1.jpg and album/p2.jpg, indexed.
  void StartWithBobsLibrary(const std::string& busExtra = "") {
    fs::create_directories("/vol1/1001/Photos/album");
    fs::copy_file(media_.JpegWithFill("p1.jpg", 60), "/vol1/1001/Photos/album/p1.jpg");
    fs::copy_file(media_.JpegWithFill("p2.jpg", 90), "/vol1/1001/Photos/album/p2.jpg");
    // Kept because the swap test replaces the file on disk and needs the original bytes both to
    // put back and to compare with.
    p2_ = ReadFile("/vol1/1001/Photos/album/p2.jpg");
    Start(busExtra);
    json added = Call(kBob, "POST", "/p/api/v1/photo/folder/add",
                      json{{"folder_path", "/vol1/1001/Photos"}, {"is_default", true}}.dump());
    // The default -1 keeps an answer without a code from passing as a success.
    ASSERT_EQ(0, added.value("code", -1)) << added;
    // Indexing goes on after the add request is answered. Waiting for both rows lets the tests
    // look up p2.jpg's id and then replace the file under its record.
    ASSERT_TRUE(testproc::WaitUntil([&] { return Query("SELECT count(*) FROM user_photo") == "2"; }, seconds(60)));
  }

  HttpResponse Raw(const char* token, const std::string& method, const std::string& target,
                   const std::string& body = "") {
    return Send(kPublicSock, SignedJsonRequest({kSalt, kApiKey}, token, method, target, body));
  }
  // Does not look at the HTTP status; tests that need it use Raw() or Download(). Text that is not
  // JSON comes back as a discarded value.
  json Call(const char* token, const std::string& method, const std::string& target, const std::string& body = "") {
    return json::parse(Raw(token, method, target, body).body, nullptr, false);
  }
  // The download of the request `body` for bob, through a fresh key.
  HttpResponse Download(const json& body) {
    // Takes two steps: the signed POST names what is wanted and returns a key, and a GET with that
    // key and bob's token fetches the bytes. Callers judge the second answer.
    json answer = Call(kBob, "POST", "/p/api/v1/file/download", body.dump());
    EXPECT_EQ(0, answer.value("code", -1)) << answer;
    // The type checks keep a refused answer, whose data is null, from throwing. The key is then
    // empty and the GET is still sent.
    const std::string key = answer.is_object() && answer["data"].is_object() ? answer["data"].value("uuid", "") : "";
    return Send(kPublicSock, HttpRequest{"GET",
                                         "/p/api/v1/file/download?uuid=" + key,
                                         {std::string("accessToken: ") + kBob},
                                         ""});
  }
  // `unzip -t` of a ZIP answer must pass; its entry names.
  std::set<std::string> CheckedEntries(const std::string& zip) {
    // The answer goes to a file because both tools read an archive by path. `unzip -t` checks each
    // entry against its stored checksum, and `zipinfo -1` prints one name per line. The set makes
    // the order of the entries irrelevant.
    const std::string file = tmp_.path() + "/answer.zip";
    EXPECT_TRUE(exiftest::WriteBytes(file, zip));
    testproc::ChildProcess test("/usr/bin/unzip", {"-t", file}, {});
    test.Start();
    auto tested = test.WaitExit(seconds(30));
    EXPECT_TRUE(tested && tested->exited && tested->code == 0) << test.Stdout() << test.Stderr();
    testproc::ChildProcess zipinfo("/usr/bin/zipinfo", {"-1", file}, {});
    zipinfo.Start();
    auto listed = zipinfo.WaitExit(seconds(30));
    EXPECT_TRUE(listed && listed->exited && listed->code == 0) << zipinfo.Stderr();
    std::set<std::string> names;
    std::istringstream lines(zipinfo.Stdout());
    for (std::string line; std::getline(lines, line);) {
      if (!line.empty()) names.insert(line);
    }
    return names;
  }
  // Whether `body` carries alice's photo or /etc/shadow.
  bool Leaks(const std::string& body) const {
    // The first 32 bytes of /etc/shadow are enough to recognise it. The empty check is needed
    // because searching for an empty string finds it in any body.
    return body.find(kMarker) != std::string::npos ||
           (!shadow_.empty() && body.find(shadow_.substr(0, 32)) != std::string::npos);
  }
  // Nothing of alice's, nor /etc/shadow, changed.
  void ExpectUntouched(const std::string& what) {
    EXPECT_EQ(secret_, Snapshot("/vol1/1000")) << what;
    EXPECT_EQ(shadow_, ReadFile(kShadow)) << what;
  }

  std::string Query(const std::string& sql) { return QueryText(p_->WorkDir() + "/db/photo.db", sql); }
  // The id comes back as text, and is empty if no record has this path. The path is pasted into
  // the SQL, so it must not contain a quote.
  std::string UserPhotoId(const std::string& path) {
    return Query("SELECT up.id FROM user_photo up JOIN photo p ON p.id = up.photo_id WHERE p.file_path = '" + path +
                 "'");
  }

  exiftest::MediaDir media_;
  testproc::TempDir tmp_;
  std::unique_ptr<ServiceProcess> p_;
  std::map<std::string, std::string> secret_;
  std::string shadow_;
  std::string p2_;
};

// The link kinds made at test time under bob's home, each by `make(at)`.
struct Link {
  const char* kind;
  // Also empty for "long" and "fifo", where Make() chooses the target itself.
  std::string target;  // what the link at `at` names; empty: see Make
};

// Makes the link `at` of `kind`: "chain" goes through a second link, "loop"
// names itself, "long" has a target of 4000 bytes, "fifo" names a FIFO in
// bob's own tree.
void Make(const std::string& at, const std::string& kind, const std::string& target) {
  if (kind == std::string("chain")) {
    // The link names at + ".hop", which names the target. Code that follows only one step sees
    // just a path beside the link, in bob's own folder.
    fs::create_symlink(target, at + ".hop");
    fs::create_symlink(at + ".hop", at);
  } else if (kind == std::string("loop")) {
    // A link to itself can be made, but resolving it fails with ELOOP.
    fs::create_symlink(at, at);
  } else if (kind == std::string("long")) {
    // Grows by two bytes to exactly 4000, short enough for Linux to accept as a link target, while
    // the path it names does not exist.
    std::string longTarget;
    while (longTarget.size() < 4000) longTarget += "a/";
    ASSERT_EQ(0, ::symlink(longTarget.c_str(), at.c_str()));
  } else if (kind == std::string("fifo")) {
    // A plain open for reading waits on a FIFO until a writer comes, so code that opened it before
    // checking the file type would hang.
    ASSERT_EQ(0, ::mkfifo((at + ".fifo").c_str(), 0644));
    fs::create_symlink(at + ".fifo", at);
  } else {
    // "folder", "file" and "dangling" all end here. The kind is then only a label for messages;
    // what the link means depends on its target.
    fs::create_symlink(target, at);
  }
}

// ---- Delete ----

TEST_P(LinkSafetyProcess, DeleteJudgesWhereThePathLeadsAndRemovesALinkItself) {
  Start();
  struct Case {
    const char* kind;
    std::string target;
    // Deleted: `name` inside the link (the link is the request's path), or
    // the link itself (`name` empty).
    std::string name;
    int code;  // with links judged as given; the default mode refuses every link (4023)
  };
  const std::vector<Case> cases = {
      {"folder", kSecret, "sub", 4023},
      {"chain", kSecret, "sub", 4023},
      {"dangling", "/vol1/1001/nothing-here", "x", 4023},
      {"loop", "", "x", 4023},
      {"long", "", "x", 4023},
      {"folder", kSecret, "", 0},
      {"file", kSecretFile, "", 0},
      {"file", kShadow, "", 0},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const std::string link = "/vol1/1001/link" + std::to_string(i);
    Make(link, c.kind, c.target);
    const std::string what = std::string(c.kind) + " -> " + c.target + " / " + c.name;
    // Case 0 sends path "/vol1/1001/link0" with the name "sub", so the link is on the way to the
    // item. Case 5 sends path "/vol1/1001" with the name "link5", so the link is the item.
    const json body = c.name.empty() ? json{{"dirList", {"link" + std::to_string(i)}}, {"path", "/vol1/1001"}}
                                     : json{{"dirList", {c.name}}, {"path", link}};
    json answer = Call(kBob, "POST", "/p/api/v1/file/delete", body.dump());
    // Judged as given, "/vol1/1001/link5" is bob's own path and the link may go. Judged where it
    // leads, the same request concerns alice's folder and is refused.
    const bool removesTheLink = c.name.empty() && AsGiven();
    EXPECT_EQ(removesTheLink ? 0 : 4023, answer.value("code", -1)) << what << " " << answer;
    if (c.name.empty()) {
      // is_symlink looks at the link and not its target, so this tells whether the link itself is
      // still there.
      EXPECT_EQ(!removesTheLink, fs::is_symlink(link)) << what;
    }
    // Checked after each case, so a failure names the link that caused it.
    ExpectUntouched(what);
  }
  // Within bob's own tree a link works as before.
  fs::create_directory_symlink("/vol1/1001/mine", "/vol1/1001/own");
  json own = Call(kBob, "POST", "/p/api/v1/file/delete", json{{"dirList", {"sub"}}, {"path", "/vol1/1001/own"}}.dump());
  EXPECT_EQ(0, own.value("code", -1)) << own;
  // Only the named child is gone, from the real folder behind the link; its neighbour own.jpg
  // stays.
  EXPECT_FALSE(fs::exists("/vol1/1001/mine/sub"));
  EXPECT_TRUE(fs::exists("/vol1/1001/mine/own.jpg"));
  EXPECT_TRUE(p_->Running());
}

// ---- Copy and move ----

TEST_P(LinkSafetyProcess, CopyAndMoveJudgeTheirSourcesWhereTheyLead) {
  Start();
  fs::create_directories("/vol1/1001/dst");
  struct Case {
    const char* kind;
    std::string target;
  };
  const std::vector<Case> cases = {
      {"folder", kSecret}, {"chain", kSecret}, {"dangling", "/vol1/1001/nothing-here"}, {"loop", ""}, {"long", ""}};
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const std::string link = "/vol1/1001/from" + std::to_string(i);
    Make(link, c.kind, c.target);
    // Both routes use the same link: the copy is refused and leaves it in place for the move.
    for (const char* route : {"/p/api/v1/file/copy", "/p/api/v1/file/move"}) {
      const std::string what = std::string(route) + " " + c.kind;
      json answer = Call(kBob, "POST", route,
                         json{{"dirNames", {"sub"}}, {"pathFrom", link}, {"pathTo", "/vol1/1001/dst"}}.dump());
      EXPECT_EQ(kRefused, answer) << what;
      ExpectUntouched(what);
    }
  }
  // The refusals come before a task is recorded, so the worker never has anything to do for them.
  EXPECT_EQ("0", Query("SELECT count(*) FROM file_task"));
  EXPECT_TRUE(fs::is_empty("/vol1/1001/dst"));

  // Within bob's own tree a link works as before.
  fs::create_directory_symlink("/vol1/1001/mine", "/vol1/1001/own");
  json copied = Call(kBob, "POST", "/p/api/v1/file/copy",
                     json{{"dirNames", {"sub"}}, {"pathFrom", "/vol1/1001/own"}, {"pathTo", "/vol1/1001/dst"}}.dump());
  ASSERT_EQ(0, copied.value("code", -1)) << copied;
  // The copy runs as a task after the answer, so the test waits for the file's full content and
  // not just for its existence.
  EXPECT_TRUE(testproc::WaitUntil([] { return ReadFile("/vol1/1001/dst/sub/own.txt") == "bob's text"; }));
  ExpectUntouched("own link");
}

// A link made after the task was accepted: the worker judges each item when
// it reaches it. The first item's check is held so that the swap comes
// before the worker reaches the folder that becomes a link.
TEST_P(LinkSafetyProcess, TheWorkerJudgesEachItemAgain) {
  for (const char* name : {"a.txt", "c/x"}) {
    fs::create_directories(fs::path("/vol1/1001/src/album/" + std::string(name)).parent_path());
    ASSERT_TRUE(exiftest::WriteBytes("/vol1/1001/src/album/" + std::string(name), "bob's " + std::string(name)));
  }
  fs::create_directories("/vol1/1001/dst");
  // The match holds back only the check of a.txt, by three seconds. The swap below has to happen
  // within that time, and a.txt has to be reached before folder "c".
  Start("faults:\n  - {service: com.vesk.filestor, method: veskAccessStat, action: delay, delay_ms: 3000, match: "
        "{file: \"/vol1/1001/src/album/a.txt\"}}\n");
  json answer =
      Call(kBob, "POST", "/p/api/v1/file/copy",
           json{{"dirNames", {"album"}}, {"pathFrom", "/vol1/1001/src"}, {"pathTo", "/vol1/1001/dst"}}.dump());
  ASSERT_EQ(0, answer.value("code", -1)) << answer;
  const std::string taskId = std::to_string(answer["data"].value("taskId", int64_t{0}));
  fs::remove_all("/vol1/1001/src/album/c");
  // Alice's folder also has a file "x", so a worker that trusted its earlier check would find one
  // and copy her bytes to dst/album/c/x.
  fs::create_directory_symlink(kSecret, "/vol1/1001/src/album/c");
  // The task still reaches status 2 although one item fails: a.txt is copied, and the failed item
  // is found in err_item_log.
  ASSERT_TRUE(testproc::WaitUntil([&] { return Query("SELECT status FROM file_task WHERE id = " + taskId) == "2"; },
                                  seconds(60)));
  EXPECT_EQ("bob's a.txt", ReadFile("/vol1/1001/dst/album/a.txt"));
  EXPECT_FALSE(fs::exists("/vol1/1001/dst/album/c/x"));
  // Exactly one item failed, and it is logged under bob's path, not under the place the link leads
  // to.
  EXPECT_EQ("/vol1/1001/src/album/c/x",
            Query("SELECT group_concat(file_path) FROM err_item_log WHERE task_id = " + taskId));
  ExpectUntouched("swapped during the task");
}

// ---- Uploads ----

TEST_P(LinkSafetyProcess, AnUploadThatIsALinkIsRefusedAndLeftWhereItIs) {
  StartWithBobsLibrary();
  const std::string temp = "/vol1/1001/Photos/Temporary";
  fs::create_directories(temp);
  fs::create_directories("/vol1/1001/Chosen");
  // The last link leads to bob's own picture, which he may read. It is refused like the others, so
  // here it is being a link that counts, not where it leads.
  const std::vector<Link> links = {{"file", kSecretFile},
                                   {"file", kShadow},
                                   {"dangling", "/vol1/1001/nothing-here"},
                                   {"chain", kSecretFile},
                                   {"loop", ""},
                                   {"fifo", ""},
                                   {"file", "/vol1/1001/mine/own.jpg"}};
  // Counted before the loop and compared after it, so a refused upload that still left a photo
  // record would show.
  const std::string photos = Query("SELECT count(*) FROM photo");
  for (size_t i = 0; i < links.size(); ++i) {
    const Link& l = links[i];
    const std::string name = "up" + std::to_string(i) + ".jpg";
    const std::string what = std::string(l.kind) + " -> " + l.target;
    Make(temp + "/" + name, l.kind, l.target);
    // Each link is tried through both upload routes: first as a file in the library's Temporary
    // folder, then as an ".upload-" file in a folder that bob names.
    json notice = Call(kBob, "POST", "/p/api/v1/photo/upload/notice",
                       json{{"files", {{{"file_name", name}, {"original_name", name}, {"file_create_time", ""},
                                        {"is_collect", false}}}}}
                           .dump());
    ASSERT_EQ(0, notice.value("code", -1)) << what << " " << notice;
    EXPECT_EQ(kItemRefused, notice["data"]["list"][0]) << what;
    EXPECT_TRUE(fs::is_symlink(temp + "/" + name)) << what;

    Make("/vol1/1001/Chosen/.upload-" + name, l.kind, l.target);
    json folder = Call(kBob, "POST", "/p/api/v1/folder_view/upload/notice",
                       json{{"file_list", {{{"file_name", ".upload-" + name}, {"original_name", name},
                                            {"file_create_time", ""}, {"is_collect", false}}}},
                            {"folder_path", "/vol1/1001/Chosen"}}
                           .dump());
    ASSERT_EQ(0, folder.value("code", -1)) << what << " " << folder;
    EXPECT_EQ(kItemRefused, folder["data"]["list"][0]) << what;
    EXPECT_TRUE(fs::is_symlink("/vol1/1001/Chosen/.upload-" + name)) << what;
    // A finished upload would have lost its ".upload-" prefix; nothing may appear under the final
    // name.
    EXPECT_FALSE(fs::exists("/vol1/1001/Chosen/" + name)) << what;
    ExpectUntouched(what);
  }
  EXPECT_EQ(photos, Query("SELECT count(*) FROM photo"));
  EXPECT_EQ("0", Query("SELECT count(*) FROM photo WHERE file_path NOT GLOB '/vol1/1001/Photos/album/*'"));
  EXPECT_TRUE(p_->Running());
}

// ---- Downloads ----

TEST_P(LinkSafetyProcess, ADownloadOpensWhereTheRecordLeadsOnlyWithinReach) {
  StartWithBobsLibrary();
  const std::string p2 = "/vol1/1001/Photos/album/p2.jpg";
  // Looked up while p2.jpg is still a real file. The record keeps this id in every round below,
  // whatever then lies at the path.
  const int64_t id = std::stoll(UserPhotoId(p2));
  ASSERT_TRUE(exiftest::WriteBytes("/vol1/1001/Photos/other.jpg", "bob's other bytes"));
  const std::vector<Link> links = {{"file", kSecretFile},
                                   {"file", kShadow},
                                   {"dangling", "/vol1/1001/nothing-here"},
                                   {"chain", kSecretFile},
                                   {"loop", ""},
                                   {"long", ""},
                                   {"fifo", ""},
                                   {"file", "/dev/zero"},
                                   {"file", "/vol1/1001/Photos/other.jpg"}};
  for (const Link& l : links) {
    const std::string what = std::string(l.kind) + " -> " + l.target;
    std::error_code ec;
    // Clears the previous round's link and its helper, since a link cannot be made over an
    // existing name. The error code covers rounds that left no helper.
    fs::remove(p2, ec);
    fs::remove(p2 + ".hop", ec);
    fs::remove(p2 + ".fifo", ec);
    Make(p2, l.kind, l.target);
    const bool own = l.target == "/vol1/1001/Photos/other.jpg";

    // Asked for by id, the photo comes from the recorded path. Only the link within bob's own
    // library is followed, and its answer holds the bytes of other.jpg.
    auto one = Download(json{{"ids", {id}}});
    EXPECT_EQ(own ? 200 : 404, one.status) << what;
    if (own) {
      EXPECT_EQ("bob's other bytes", one.body) << what;
    }
    EXPECT_FALSE(Leaks(one.body)) << what;

    auto zip = Download(json{{"dirList", {"album"}}, {"path", "/vol1/1001/Photos"}});
    ASSERT_EQ(200, zip.status) << what;
    // A ZIP leaves out what may not be read and still answers 200 with p1.jpg. In the "chain" and
    // "fifo" rounds the helper also lies in the album and must not get an entry either.
    const std::set<std::string> entries =
        own ? std::set<std::string>{"album/p1.jpg", "album/p2.jpg"} : std::set<std::string>{"album/p1.jpg"};
    EXPECT_EQ(entries, CheckedEntries(zip.body)) << what;
    EXPECT_FALSE(Leaks(zip.body)) << what;
    ExpectUntouched(what);
  }
  EXPECT_TRUE(p_->Running());
}

// A file that keeps being replaced by a link to alice's photo and back while
// downloads run: each answer is the file's own bytes or a 404, never hers.
TEST_P(LinkSafetyProcess, ASwapRacingTheDownloadsNeverStreamsTheOtherFile) {
  StartWithBobsLibrary();
  const std::string p2 = "/vol1/1001/Photos/album/p2.jpg";
  const int64_t id = std::stoll(UserPhotoId(p2));
  // The copy lies outside the album, where the swapper does not overwrite it and the ZIP downloads
  // do not list it.
  ASSERT_TRUE(exiftest::WriteBytes("/vol1/1001/p2.keep", p2_));
  std::atomic<bool> stop = false;
  std::thread swapper([&] {
    const std::string tmp = p2 + ".tmp";
    for (int n = 0; !stop; ++n) {
      std::error_code ec;
      fs::remove(tmp, ec);
      // Even turns prepare a link to alice's photo, odd turns the real file. The rename then
      // replaces p2.jpg in one step, so a download finds one or the other and never a missing or
      // half-written file.
      if (n % 2 == 0) {
        fs::create_symlink(kSecretFile, tmp, ec);
      } else {
        fs::copy_file("/vol1/1001/p2.keep", tmp, ec);
      }
      fs::rename(tmp, p2, ec);
    }
  });
  int whole = 0;
  int refused = 0;
  // The checks in this loop are EXPECT and not ASSERT, because an early return would destroy the
  // running thread object and end the program.
  for (int i = 0; i < 60; ++i) {
    // Every third round asks for the album as a ZIP: 20 of the 60, which leaves 40 downloads by id
    // for the count at the end.
    auto r = i % 3 == 2 ? Download(json{{"dirList", {"album"}}, {"path", "/vol1/1001/Photos"}})
                        : Download(json{{"ids", {id}}});
    EXPECT_FALSE(Leaks(r.body)) << i;
    if (i % 3 != 2) {
      if (r.status == 200) {
        // A 200 must carry the original bytes whole, so a mix of the two files or a cut-off answer
        // fails as well.
        EXPECT_EQ(p2_, r.body) << i;
        ++whole;
      } else {
        EXPECT_EQ(404, r.status) << i;
        ++refused;
      }
    }
  }
  // The swapper is stopped and joined before the final comparison, so nothing changes the files
  // any more while they are read.
  stop = true;
  swapper.join();
  EXPECT_EQ(40, whole + refused);
  ExpectUntouched("swap race");
}

// ---- Folder covers ----

TEST_P(LinkSafetyProcess, CoversAreListedOnlyRightBelowAFolderTheUserMayRead) {
  Start();
  json own = Call(kBob, "GET", "/p/api/v1/photo/folder/list?orderBy=2");  // makes bob's user row
  ASSERT_EQ(0, own.value("code", -1)) << own;
  // The rows are written straight into the table, so there is a cover of alice's folder that a
  // wrongly accepted request would reveal.
  ASSERT_TRUE(ExecSql(p_->WorkDir() + "/db/photo.db",
                      "INSERT INTO folder_cover (folder_path, user_photo_id) VALUES ('/vol1/1000/secret', 0), "
                      "('/vol1/1001/mine/sub', 0)"));
  fs::create_directory_symlink("/vol1/1000", "/vol1/1001/to-alice");
  fs::create_directory_symlink("/vol1/1001/mine", "/vol1/1001/own");
  // Both values are encoded here, so the cases below can give plain paths and names, including
  // those with "/" and "..".
  auto covers = [&](const std::string& current, const json& names) {
    return Call(kBob, "GET",
                "/p/api/v1/folder_view/cover?currentPath=" + Encode(current) + "&dirNames=" + Encode(names.dump()));
  };
  const json badRequest = json::parse(R"({"code":400,"msg":"bad request","data":null})");
  EXPECT_EQ(kRefused, covers("/vol1/1000", {"secret"}));
  // Taken as given, this path lies in bob's own home, so the refusal in the as-given mode shows
  // that the service follows the link before it asks.
  EXPECT_EQ(kRefused, covers("/vol1/1001/to-alice", {"secret"}));
  // No such entry is ever made in bob's home; a folder that is not there is answered like a
  // forbidden one.
  EXPECT_EQ(kRefused, covers("/vol1/1001/dangling", {"x"}));
  EXPECT_EQ(badRequest, covers("/vol1/1001", {"../1000/secret"}));
  EXPECT_EQ(badRequest, covers("/vol1/1001", {"/vol1/1000/secret"}));
  EXPECT_EQ(badRequest, covers("/vol1/1001", {".."}));
  // "mine/sub" is bob's own folder and has a cover row, but it is still a bad request: a name must
  // be a direct child, without a slash.
  EXPECT_EQ(badRequest, covers("/vol1/1001", {"mine/sub"}));
  const json emptyCover = json::array({{{"id", 0}, {"uuid", ""}}});
  json mine = covers("/vol1/1001/mine", {"sub"});
  ASSERT_EQ(0, mine.value("code", -1)) << mine;
  EXPECT_EQ(emptyCover, mine["data"]["list"][0]["cover"]);
  // A link to a folder of his own is accepted in both modes. Only the code is checked here, not
  // the covers.
  json throughOwn = covers("/vol1/1001/own", {"sub"});
  EXPECT_EQ(0, throughOwn.value("code", -1)) << throughOwn;
}

INSTANTIATE_TEST_SUITE_P(Judges, LinkSafetyProcess, testing::Values(Judges::kResolved, Judges::kAsGiven),
                         [](const testing::TestParamInfo<Judges>& info) {
                           // This text ends each test's name, so it must be unique and contain
                           // only letters, digits or underscores, as gtest requires.
                           return info.param == Judges::kAsGiven ? std::string("AsGiven") : std::string("Resolved");
                         });

}  // namespace
}  // namespace itest::link_safety_process_test
