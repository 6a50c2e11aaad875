// File-manager copy and move tasks through the real process, by signed
// requests of alice (uid 1000, administrator) and bob (uid 1001, his home
// only), on the test's private volumes /vol1, /vol2 (another file system)
// and /vol00 (removable). Tasks are held at a known point by a bus fault
// that delays the access check of one file, never by waiting out a period.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/exif_media.h"
#include "integration/db_file.h"
#include "integration/http_client.h"
#include "integration/service_process.h"
#include "support/request_signer.h"
#include "support/wait_until.h"

namespace itest::file_task_process_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using std::chrono::seconds;

constexpr const char* kSalt = "Fs4cAn9pR0cE5sT7eS1tS4lT2xY8qW";
constexpr const char* kApiKey = "6a1f0c3e-2b7d-4e9a-8c5f-1d3b5e7a9c0f";
constexpr const char* kAlice = testproc::BusSim::kAliceToken;
constexpr const char* kBob = testproc::BusSim::kBobToken;
// It lies well in the past, so a copy that failed to carry the time over would show the time of
// the test run instead.
constexpr int64_t kOldTime = 1500000000;  // the sources' modification time

// A bus fault that holds the worker's access check of `file` for `ms`.
std::string HoldAccessCheck(const std::string& file, int ms = 6000) {
  // The match on `file` leaves the checks of all other files undelayed, so a task runs normally up
  // to that one. The path goes into the quoted YAML text unescaped, so it must hold no quote or
  // backslash.
  return "faults:\n  - {service: com.vesk.filestor, method: veskAccessStat, action: delay, delay_ms: " +
         std::to_string(ms) + ", match: {file: \"" + file + "\"}}\n";
}

// Uses lstat, so a symbolic link would be reported as itself and not as its target. A failed call
// is recorded as a test failure, but the zeroed struct is still returned and the test goes on.
struct stat StatOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(0, ::lstat(path.c_str(), &st)) << path;
  return st;
}

// SetUp only lays out the folders and files; each test calls Start itself, so that it can first
// add files of its own and choose the bus fault. Tests then act through the HTTP calls and check
// three places: the answers, the files on the volumes and the rows in the service's database.
class FileTaskProcess : public testing::Test {
 protected:
  void SetUp() override {
    // The album holds a folder without files on purpose: such a folder reaches the target only if
    // folders are handled as entries of their own.
    for (const char* dir : {"/vol1/1000/src/album/empty", "/vol1/1000/dst", "/vol1/1001/home", "/vol2/1000",
                            "/vol00/usb1"}) {
      fs::create_directories(dir);
    }
    // Each file contains its own name, so the bytes at a target tell which source they came from,
    // or that an older file is still there.
    for (const char* name : {"a.txt", "b.txt", "c.txt"}) Source(std::string("/vol1/1000/src/album/") + name, name);
  }
  void Start(const std::string& busExtra = "") {
    // The service gets the same salt and key that Raw signs with; the two must stay equal for
    // signed requests to be accepted.
    p_ = std::make_unique<ServiceProcess>(
        ServiceProcess::Env{{"INFRA_WEB_FRONTEND__SALT", kSalt}, {"INFRA_WEB_FRONTEND__API__KEY", kApiKey}},
        testproc::BusSim::Config(busExtra));
    p_->Start();
    ASSERT_TRUE(p_->WaitForSockets()) << p_->Stderr();
  }
  void TearDown() override {
    // The process is stopped before the folders go, so that no worker still writes into them. The
    // pointer is null when a test never called Start.
    if (p_ && p_->Running()) {
      p_->Signal(SIGTERM);
      p_->WaitExit(seconds(60));
    }
    // The error_code overload does not throw, so one failed removal does not keep the remaining
    // folders from being cleared. Leftovers would matter: an existing target brings the conflict
    // strategy into the next test.
    std::error_code ec;
    for (const char* dir : {"/vol1/1000", "/vol1/1001", "/vol2/1000", "/vol2/1001", "/vol00/usb1"}) {
      fs::remove_all(dir, ec);
    }
  }

  // A source file with mode 0640 and an old modification time, owned by root.
  static void Source(const std::string& path, const std::string& bytes) {
    fs::create_directories(fs::path(path).parent_path());
    ASSERT_TRUE(exiftest::WriteBytes(path, bytes));
    // chmod sets the mode exactly, whereas the mode given at creation is subject to the umask.
    ASSERT_EQ(0, ::chmod(path.c_str(), 0640));
    // The first element is the access time, the second the modification time. They are set after
    // the bytes are written, because writing would stamp the modification time again.
    const timeval times[2] = {{kOldTime, 0}, {kOldTime, 0}};
    ASSERT_EQ(0, ::utimes(path.c_str(), times));
  }

  HttpResponse Raw(const char* token, const std::string& method, const std::string& target,
                   const std::string& body = "") {
    return Send(kPublicSock, SignedJsonRequest({kSalt, kApiKey}, token, method, target, body));
  }
  // Parsing runs with exceptions off: a body that is not JSON comes back as a discarded value
  // instead of throwing here.
  json Call(const char* token, const std::string& method, const std::string& target, const std::string& body = "") {
    return json::parse(Raw(token, method, target, body).body, nullptr, false);
  }
  json Copy(const json& body, const char* token = kAlice) {
    return Call(token, "POST", "/p/api/v1/file/copy", body.dump());
  }
  json Move(const json& body, const char* token = kAlice) {
    return Call(token, "POST", "/p/api/v1/file/move", body.dump());
  }
  json List(const char* token = kAlice) { return Call(token, "GET", "/p/api/v1/file/task/list"); }
  // The names in dirNames are relative to pathFrom: by default the source is /vol1/1000/src/album,
  // and with pathTo /vol1/1000/dst it arrives as /vol1/1000/dst/album.
  static json AlbumTo(const std::string& to, const std::string& from = "/vol1/1000/src") {
    return json{{"dirNames", {"album"}}, {"pathFrom", from}, {"pathTo", to}};
  }
  // The task id of an accepted request; 0 (and a failure) otherwise.
  static int64_t TaskId(const json& answer) {
    // EXPECT and not ASSERT, since ASSERT cannot be used in a function that returns a value. The
    // test therefore goes on with id 0 after a refused request.
    EXPECT_EQ(0, answer.value("code", -1)) << answer;
    return answer.is_object() && answer["data"].is_object() ? answer["data"].value("taskId", int64_t{0}) : 0;
  }

  std::string Db() { return p_->WorkDir() + "/db/photo.db"; }
  std::string Query(const std::string& sql) { return QueryText(Db(), sql); }
  // Reads the stored row and not the API's view. In these tests a task shows 1 while it runs or
  // waits its turn, 2 once finished and 3 once cancelled.
  std::string Status(int64_t taskId) { return Query("SELECT status FROM file_task WHERE id = " + std::to_string(taskId)); }
  // Polls for exactly this status, so a task that ends in another one is only reported after the
  // full 60 seconds.
  bool WaitStatus(int64_t taskId, const std::string& status) {
    return testproc::WaitUntil([&] { return Status(taskId) == status; }, seconds(60));
  }

  std::unique_ptr<ServiceProcess> p_;
};

TEST_F(FileTaskProcess, BadInputAnswersItsCodesAndWritesNothing) {
  Start();
  const json badRequest = json::parse(R"({"code":400,"msg":"bad request","data":null})");
  // `http` is the status of the response and `code` the one inside its JSON body. They differ by
  // kind of error: a body that cannot be parsed or has a value of the wrong type gives 400 in
  // both, while a well-formed request that is refused gives HTTP 200 with the reason in `code`.
  struct Case {
    const char* target;
    std::string body;
    long http;
    int code;
  };
  // Some rows sit on a border: 99999999999999999999999 does not fit in 64 bits and fails as a type
  // error, whereas -5 is a readable number and is refused later, with HTTP 200. Code 4020 is a
  // move into the folder the source is already in, 4022 a move into the moved folder itself.
  const Case cases[] = {
      {"/p/api/v1/file/copy", "not json", 400, 400},
      {"/p/api/v1/file/move", "{\"ids\": [1", 400, 400},
      {"/p/api/v1/file/copy", "{}", 200, 400},
      {"/p/api/v1/file/move", "{}", 200, 400},
      {"/p/api/v1/file/copy", R"({"ids": "1", "pathTo": "/vol1/1000/dst"})", 400, 400},
      {"/p/api/v1/file/copy", R"({"ids": [99999999999999999999999], "pathTo": "/vol1/1000/dst"})", 400, 400},
      {"/p/api/v1/file/copy", R"({"ids": [-5], "pathTo": "/vol1/1000/dst"})", 200, 400},
      {"/p/api/v1/file/copy", R"({"dirNames": ["../1001"], "pathFrom": "/vol1/1000", "pathTo": "/vol1/1000/dst"})",
       200, 400},
      {"/p/api/v1/file/copy", R"({"dirNames": ["album"], "pathFrom": 7, "pathTo": "/vol1/1000/dst"})", 400, 400},
      {"/p/api/v1/file/move", R"({"dirNames": ["album"], "pathFrom": "/vol1/1000/src", "pathTo": "/vol1/1000/src"})",
       200, 4020},
      {"/p/api/v1/file/move",
       R"({"dirNames": ["album"], "pathFrom": "/vol1/1000/src", "pathTo": "/vol1/1000/src/album/empty"})", 200, 4022},
      {"/p/api/v1/file/task/cancel", "[", 400, 400},
      {"/p/api/v1/file/task/cancel", R"({"taskId": "1"})", 400, 400},
      {"/p/api/v1/file/task/cancel", R"({"taskId": 123456})", 200, 1001},
      {"/p/api/v1/file/task/delete", R"({"taskIds": 5})", 400, 400},
  };
  for (const Case& c : cases) {
    auto r = Raw(kAlice, "POST", c.target, c.body);
    json answer = json::parse(r.body, nullptr, false);
    EXPECT_EQ(c.http, r.status) << c.target << " " << c.body;
    EXPECT_EQ(c.code, answer.value("code", -1)) << c.target << " " << c.body << " " << r.body;
    // For code 400 the whole body is compared, so the message must not vary with the cause or
    // reveal it.
    if (c.code == 400) {
      EXPECT_EQ(badRequest, answer) << c.body;
    }
  }
  EXPECT_EQ("0", Query("SELECT count(*) FROM file_task"));
  EXPECT_FALSE(fs::exists("/vol1/1000/dst/album"));
  // This is where the name "../1001" would have landed had it been accepted.
  EXPECT_FALSE(fs::exists("/vol1/1000/dst/1001"));
  EXPECT_TRUE(p_->Running());
  // With no tasks, data is an empty array and not null. The call also shows that the service still
  // answers after all the bad bodies.
  EXPECT_EQ(json::parse(R"({"code":0,"msg":"","data":[]})"), List());
}

// Ids of no photo of the user (another user's ids are dropped the same way,
// see the service's tests).
TEST_F(FileTaskProcess, IdsOfNoPhotoOfTheUserLeaveAFinishedEmptyTask) {
  Start();
  json answer = Copy(json{{"ids", {987654, 987655}}, {"pathTo", "/vol1/1000/dst"}});
  EXPECT_EQ(json::parse(R"({"code":404,"msg":"找不到文件","data":null})"), answer);
  // Although the answer is 404, a row is left behind: status 2, no files, action cp. The query
  // needs no WHERE because it is the only row in the new database.
  EXPECT_EQ("2 0 cp /vol1/1000/dst",
            Query("SELECT status || ' ' || file_count || ' ' || action || ' ' || target_dir FROM file_task"));
}

TEST_F(FileTaskProcess, CopiedFolderKeepsModeAndTimeAndBecomesTheRequesters) {
  Start();
  const int64_t id = TaskId(Copy(AlbumTo("/vol1/1000/dst")));
  ASSERT_TRUE(WaitStatus(id, "2")) << Status(id);
  const int64_t usb = TaskId(Copy(AlbumTo("/vol00/usb1")));
  ASSERT_TRUE(WaitStatus(usb, "2")) << Status(usb);

  json list = List();
  ASSERT_EQ(2u, list["data"].size()) << list;
  for (const json& view : list["data"]) {
    // Five entries: the folders album and album/empty plus the three files. Folders count as well
    // as files.
    EXPECT_EQ(5, view["fileCount"]) << view;
    EXPECT_EQ(5, view["doneCount"]) << view;
    EXPECT_EQ(2, view["status"]) << view;
    EXPECT_EQ("cp", view["action"]) << view;
    // Without errors this is null and not an empty array; VanishedSourceIsRecordedAsMissing shows
    // the filled form.
    EXPECT_TRUE(view["errItems"].is_null()) << view;
  }
  EXPECT_EQ("5 5", Query("SELECT file_count || ' ' || done_count FROM file_task WHERE id = " + std::to_string(id)));
  for (const char* name : {"a.txt", "b.txt", "c.txt"}) {
    SCOPED_TRACE(name);
    const std::string copy = std::string("/vol1/1000/dst/album/") + name;
    const struct stat st = StatOf(copy);  // before a read stamps the access time
    EXPECT_EQ(name, ReadFile(copy));
    // The mask drops the file type bits and keeps the permission, set-id and sticky bits, so an
    // added special bit would fail here too.
    EXPECT_EQ(0640u, st.st_mode & 07777);
    EXPECT_EQ(kOldTime, st.st_mtim.tv_sec);
    EXPECT_EQ(kOldTime, st.st_atim.tv_sec);
    EXPECT_EQ(1000u, st.st_uid);
    // Nothing on the removable volume changes owner.
    EXPECT_EQ(0u, StatOf(std::string("/vol00/usb1/album/") + name).st_uid);
  }
  // Missing folders are made with mode 0755 and the requester as owner.
  for (const char* dir : {"/vol1/1000/dst/album", "/vol1/1000/dst/album/empty"}) {
    const struct stat st = StatOf(dir);
    EXPECT_EQ(0755u, st.st_mode & 07777) << dir;
    EXPECT_EQ(1000u, st.st_uid) << dir;
  }
  EXPECT_EQ(0u, StatOf("/vol00/usb1/album").st_uid);
}

TEST_F(FileTaskProcess, MovesKeepTheInodeOnOneVolumeAndCopyAcrossVolumes) {
  Start();
  // Taken before the move, since afterwards the source path no longer exists.
  const ino_t inode = StatOf("/vol1/1000/src/album/a.txt").st_ino;
  const int64_t same = TaskId(Move(AlbumTo("/vol1/1000/dst")));
  ASSERT_TRUE(WaitStatus(same, "2")) << Status(same);
  EXPECT_EQ(inode, StatOf("/vol1/1000/dst/album/a.txt").st_ino);
  EXPECT_FALSE(fs::exists("/vol1/1000/src/album"));

  // Continues from the result of the first move: the album now lies in /vol1/1000/dst, which is
  // why pathFrom is given here.
  const int64_t across = TaskId(Move(AlbumTo("/vol2/1000", "/vol1/1000/dst")));
  ASSERT_TRUE(WaitStatus(across, "2")) << Status(across);
  EXPECT_FALSE(fs::exists("/vol1/1000/dst/album"));
  for (const char* name : {"a.txt", "b.txt", "c.txt"}) {
    const std::string moved = std::string("/vol2/1000/album/") + name;
    EXPECT_EQ(name, ReadFile(moved));
    const struct stat st = StatOf(moved);
    EXPECT_EQ(0640u, st.st_mode & 07777) << name;
    EXPECT_EQ(kOldTime, st.st_mtim.tv_sec) << name;
  }
  EXPECT_TRUE(fs::is_directory("/vol2/1000/album/empty"));
  // group_concat over no rows yields NULL, read here as empty text, so this says that neither move
  // logged an error.
  EXPECT_EQ("", Query("SELECT group_concat(err_msg) FROM err_item_log"));
}

TEST_F(FileTaskProcess, AnotherUsersTaskIsNeitherCancelledNorDeleted) {
  Start();
  const int64_t id = TaskId(Copy(AlbumTo("/vol1/1000/dst")));
  ASSERT_TRUE(WaitStatus(id, "2"));
  const std::string body = json{{"taskId", id}}.dump();
  // The task is already finished, so the refusal comes from who asks and not from a race with the
  // worker.
  EXPECT_EQ(4023, Call(kBob, "POST", "/p/api/v1/file/task/cancel", body).value("code", -1));
  EXPECT_EQ(4023,
            Call(kBob, "POST", "/p/api/v1/file/task/delete", json{{"taskIds", {id}}}.dump()).value("code", -1));
  EXPECT_EQ(json::array(), List(kBob)["data"]);
  EXPECT_EQ("2", Status(id));
  // Its owner cancels the finished task, then deletes it.
  EXPECT_EQ(0, Call(kAlice, "POST", "/p/api/v1/file/task/cancel", body).value("code", -1));
  // Cancelling is accepted even after the end and turns the stored 2 into 3.
  EXPECT_EQ("3", Status(id));
  EXPECT_EQ(0, Call(kAlice, "POST", "/p/api/v1/file/task/delete", json{{"taskIds", {id}}}.dump()).value("code", -1));
  EXPECT_EQ("0", Query("SELECT count(*) FROM file_task"));
}

// The first task is held at its second file; the second task of the same
// user waits for it, bob's task runs meanwhile. The hold is as long as the bus
// call's 10 s time-out allows, for bob's whole task on a loaded machine.
TEST_F(FileTaskProcess, TasksOfOneUserRunInTurn) {
  fs::create_directories("/vol1/1001/src/bobs");
  Source("/vol1/1001/src/bobs/x.txt", "x");
  Start(HoldAccessCheck("/vol1/1000/src/album/b.txt", 9000));
  const int64_t first = TaskId(Copy(AlbumTo("/vol1/1000/dst")));
  const int64_t second = TaskId(Copy(AlbumTo("/vol2/1000")));
  // Once a.txt is in the target, the first task has begun and its next file is the held b.txt.
  // Bob's request is sent only then, so his task has to run beside a held one.
  ASSERT_TRUE(testproc::WaitUntil([] { return fs::exists("/vol1/1000/dst/album/a.txt"); }));
  const int64_t bobs = TaskId(Copy(json{{"dirNames", {"bobs"}}, {"pathFrom", "/vol1/1001/src"},
                                        {"pathTo", "/vol1/1001/home"}},
                                   kBob));
  ASSERT_TRUE(WaitStatus(bobs, "2"));
  EXPECT_EQ("x", ReadFile("/vol1/1001/home/bobs/x.txt"));

  json list = List();
  ASSERT_EQ(2u, list["data"].size()) << list;
  for (const json& view : list["data"]) {
    // Both tasks show 1, so status alone does not tell the held one from the waiting one; the
    // counter does. The first has counted a.txt only, although its target folder already exists on
    // disk.
    EXPECT_EQ(1, view["status"]) << view;
    EXPECT_EQ(view["id"] == first ? 1 : 0, view["doneCount"]) << view;
  }
  // The list stores the counter it shows.
  EXPECT_EQ("1", Query("SELECT done_count FROM file_task WHERE id = " + std::to_string(first)));
  // The waiting task has not even made its target folder.
  EXPECT_FALSE(fs::exists("/vol2/1000/album"));

  ASSERT_TRUE(WaitStatus(first, "2"));
  ASSERT_TRUE(WaitStatus(second, "2"));
  EXPECT_EQ("b.txt", ReadFile("/vol2/1000/album/b.txt"));
}

TEST_F(FileTaskProcess, RestartMidTaskLeavesItCancelled) {
  Start(HoldAccessCheck("/vol1/1000/src/album/b.txt"));
  const int64_t id = TaskId(Copy(AlbumTo("/vol1/1000/dst")));
  ASSERT_TRUE(testproc::WaitUntil([] { return fs::exists("/vol1/1000/dst/album/a.txt"); }));
  // Makes sure the kill hits a task in progress; one already finished would prove nothing about
  // the restart.
  ASSERT_EQ("1", Status(id));
  // SIGKILL cannot be handled, so the dying process has no chance to update the row. The 3 found
  // below must come from the next start.
  p_->Signal(SIGKILL);
  ASSERT_TRUE(p_->WaitExit());
  p_->Start();
  ASSERT_TRUE(p_->WaitForSockets()) << p_->Stderr();
  // Read once without polling: the leftover task must already be settled when the sockets accept
  // connections.
  EXPECT_EQ("3", Status(id));
  json list = List();
  ASSERT_EQ(1u, list["data"].size()) << list;
  EXPECT_EQ(3, list["data"][0]["status"]);
}

TEST_F(FileTaskProcess, DeletingARunningTaskStopsItAndRemovesItsRows) {
  Start(HoldAccessCheck("/vol1/1000/src/album/b.txt", 3000));
  const int64_t id = TaskId(Copy(AlbumTo("/vol1/1000/dst")));
  ASSERT_TRUE(testproc::WaitUntil([] { return fs::exists("/vol1/1000/dst/album/a.txt"); }));
  // The request is answered and the row is gone while the worker may still be held at b.txt.
  EXPECT_EQ(0, Call(kAlice, "POST", "/p/api/v1/file/task/delete", json{{"taskIds", {id}}}.dump()).value("code", -1));
  EXPECT_EQ("0", Query("SELECT count(*) FROM file_task"));
  // The held operation ends and nothing after it runs; alice's next task
  // starts only once that worker is gone.
  const int64_t next = TaskId(Copy(json{{"dirNames", {"empty"}}, {"pathFrom", "/vol1/1000/src/album"},
                                        {"pathTo", "/vol2/1000"}}));
  ASSERT_TRUE(WaitStatus(next, "2"));
  EXPECT_FALSE(fs::exists("/vol1/1000/dst/album/b.txt"));
  EXPECT_FALSE(fs::exists("/vol1/1000/dst/album/c.txt"));
  EXPECT_EQ("0", Query("SELECT count(*) FROM err_item_log WHERE task_id = " + std::to_string(id)));
}

// The request's strategy, else the stored one (none stored: skip).
TEST_F(FileTaskProcess, ConflictStrategyDecidesAboutAnExistingTarget) {
  Start();
  struct Case {
    const char* overwrite;
    const char* stored;  // nullptr: nothing stored
    const char* want;
  };
  // `want` is the content of a.txt afterwards: "old" if the target was kept, "a.txt" if the source
  // replaced it. In the last row the request says skip and the stored value overwrite, and the
  // request wins. The order matters: the first row gives no strategy, which makes the service
  // create the user_config row that the UPDATE statements below need.
  const Case cases[] = {
      {"", nullptr, "old"}, {"skip", nullptr, "old"}, {"overwrite", nullptr, "a.txt"},
      {"", "overwrite", "a.txt"}, {"skip", "overwrite", "old"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.overwrite) + "/" + (c.stored ? c.stored : "none"));
    // Put back in every round, because an overwriting round leaves the source's bytes there.
    Source("/vol1/1000/dst/album/a.txt", "old");
    if (c.stored != nullptr) {
      ASSERT_TRUE(ExecSql(Db(), std::string("UPDATE user_config SET v = '") + c.stored +
                                    "' WHERE k = 'overwrite_strategy'"));
    }
    json body = AlbumTo("/vol1/1000/dst");
    body["overwrite"] = c.overwrite;
    const int64_t id = TaskId(Copy(body));
    ASSERT_TRUE(WaitStatus(id, "2"));
    EXPECT_EQ(c.want, ReadFile("/vol1/1000/dst/album/a.txt"));
    EXPECT_EQ("b.txt", ReadFile("/vol1/1000/dst/album/b.txt"));
    // A skipped file is not an error, and the task still ends with status 2.
    EXPECT_EQ("0", Query("SELECT count(*) FROM err_item_log WHERE task_id = " + std::to_string(id)));
    // Back to the empty value, which counts as nothing stored, so that the next round does not
    // inherit this one's strategy.
    ASSERT_TRUE(ExecSql(Db(), "UPDATE user_config SET v = '' WHERE k = 'overwrite_strategy'"));
  }
  // The first read of the strategy stored the empty one.
  EXPECT_EQ("1", Query("SELECT count(*) FROM user_config WHERE k = 'overwrite_strategy' AND v = ''"));
}

// A cancel that reaches an overwriting copy before its data keeps the old
// target and leaves nothing else beside it.
TEST_F(FileTaskProcess, CancelledOverwriteKeepsTheOldTarget) {
  Start(HoldAccessCheck("/vol1/1000/src/album/b.txt", 3000));
  Source("/vol1/1000/dst/album/b.txt", "old");
  json body = AlbumTo("/vol1/1000/dst");
  body["overwrite"] = "overwrite";
  const int64_t id = TaskId(Copy(body));
  // Waits for the content and not just the name, so a.txt is complete and the worker has moved on
  // towards the held b.txt.
  ASSERT_TRUE(testproc::WaitUntil([] { return ReadFile("/vol1/1000/dst/album/a.txt") == "a.txt"; }));
  EXPECT_EQ(0, Call(kAlice, "POST", "/p/api/v1/file/task/cancel", json{{"taskId", id}}.dump()).value("code", -1));
  EXPECT_EQ("3", Status(id));
  // Alice's next task starts once the cancelled worker is gone.
  const int64_t next = TaskId(Copy(json{{"dirNames", {"empty"}}, {"pathFrom", "/vol1/1000/src/album"},
                                        {"pathTo", "/vol2/1000"}}));
  ASSERT_TRUE(WaitStatus(next, "2"));
  // Checked again after the worker has ended: its end must not turn the cancelled status into a
  // finished one.
  EXPECT_EQ("3", Status(id));
  EXPECT_EQ("old", ReadFile("/vol1/1000/dst/album/b.txt"));
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator("/vol1/1000/dst/album")) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  // The exact listing shows more than the old bytes do: no partial or temporary file remains, and
  // neither c.txt nor the folder "empty" was reached. It is sorted because directory iteration has
  // no fixed order.
  EXPECT_EQ((std::vector<std::string>{"a.txt", "b.txt"}), names);
  json list = List();
  for (const json& view : list["data"]) {
    if (view["id"] == id) {
      EXPECT_EQ(3, view["status"]) << view;
    }
  }
}

// A photo of alice's library moved by its user-photo id keeps its record;
// across volumes too.
TEST_F(FileTaskProcess, MovedPhotoKeepsItsRecord) {
  exiftest::MediaDir media;
  fs::create_directories("/vol1/1000/Photos");
  fs::copy_file(media.Jpeg("p.jpg", 80, 60), "/vol1/1000/Photos/p.jpg");
  Start();
  json added = Call(kAlice, "POST", "/p/api/v1/photo/folder/add", json{{"folder_path", "vol1/1000/Photos"}}.dump());
  ASSERT_EQ(0, added.value("code", -1)) << added;
  // The folder is indexed in the background after the answer, so the ids can be read only once the
  // row is there.
  ASSERT_TRUE(testproc::WaitUntil([&] { return Query("SELECT count(*) FROM user_photo") == "1"; }, seconds(60)));
  const std::string photoId = Query("SELECT id FROM photo WHERE file_path = '/vol1/1000/Photos/p.jpg'");
  // Two ids are in play: the task takes the user_photo id, while the path is stored in the photo
  // row that user_photo points to.
  const std::string userPhotoId = Query("SELECT id FROM user_photo");
  ASSERT_FALSE(photoId.empty());
  const ino_t inode = StatOf("/vol1/1000/Photos/p.jpg").st_ino;

  struct Step {
    const char* to;
    bool sameInode;
  };
  // The steps build on each other: the second moves the photo from where the first left it. The
  // request names only the id, so it works only if the record followed the file to /vol1/1000/dst.
  for (const Step& step : {Step{"/vol1/1000/dst", true}, Step{"/vol2/1000", false}}) {
    SCOPED_TRACE(step.to);
    const int64_t id = TaskId(Move(json{{"ids", {std::stoll(userPhotoId)}}, {"pathTo", step.to}}));
    ASSERT_TRUE(WaitStatus(id, "2"));
    const std::string moved = std::string(step.to) + "/p.jpg";
    ASSERT_TRUE(fs::exists(moved));
    EXPECT_EQ(step.sameInode, StatOf(moved).st_ino == inode);
    EXPECT_EQ(photoId, Query("SELECT id FROM photo WHERE file_path = '" + moved + "'"));
    EXPECT_EQ(std::string(step.to) + " p.jpg",
              Query("SELECT file_dir || ' ' || file_name FROM photo WHERE id = " + photoId));
    // Still one row: the move updated the record and did not add a second one for the new path.
    EXPECT_EQ("1", Query("SELECT count(*) FROM photo"));
    EXPECT_EQ(photoId, Query("SELECT photo_id FROM user_photo WHERE id = " + userPhotoId));
    EXPECT_EQ("0", Query("SELECT count(*) FROM err_item_log WHERE task_id = " + std::to_string(id)));
  }
  EXPECT_FALSE(fs::exists("/vol1/1000/Photos/p.jpg"));
  EXPECT_FALSE(fs::exists("/vol1/1000/dst/p.jpg"));
}

// The folder was listed when the move was accepted; a file that vanished
// before its turn is recorded as missing.
TEST_F(FileTaskProcess, VanishedSourceIsRecordedAsMissing) {
  // Holding the first file gives the test time to remove c.txt before the worker gets to it.
  Start(HoldAccessCheck("/vol1/1000/src/album/a.txt", 3000));
  const int64_t id = TaskId(Move(AlbumTo("/vol1/1000/dst")));
  // TaskId has returned by now, so the request was accepted with c.txt still in place. Removing it
  // earlier would leave it out of the list.
  fs::remove("/vol1/1000/src/album/c.txt");
  // One missing file does not fail the task: it still ends as 2, with the error kept beside it.
  ASSERT_TRUE(WaitStatus(id, "2"));
  // group_concat would join further rows with commas, so equality also proves that this is the
  // only error.
  EXPECT_EQ("/vol1/1000/src/album/c.txt 0 不存在或无权限",
            Query("SELECT group_concat(file_path || ' ' || err_code || ' ' || err_msg) FROM err_item_log"));
  json list = List();
  ASSERT_EQ(1u, list["data"].size());
  EXPECT_EQ(json::parse(R"([{"errFile":"/vol1/1000/src/album/c.txt","errCode":0,"errMsg":"不存在或无权限"}])"),
            list["data"][0]["errItems"]);
  // Everything else moved, so the emptied source folder went too.
  EXPECT_FALSE(fs::exists("/vol1/1000/src/album"));
}

}  // namespace
}  // namespace itest::file_task_process_test
