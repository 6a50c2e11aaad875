// The file-monitor listener against the simulated file monitor on the test
// namespace's tmpfs /vol1: the folders it watches at start and on reloads,
// the two routing tables walked row by row against a recording file-event
// service, crafted events, failures of the service, and events held until
// the gate opens.
#include "core/service/file_event_listener.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/service/file_event_service.h"
#include "core/service/user_folder_service.h"
#include "hubconfig/config.h"
#include "hublog/formatter.h"
#include "hubmodel/error.h"
#include "hubtime/period.h"
#include "storage/storage_fixture.h"
#include "support/child_process.h"
#include "support/fmonitor_sim.h"
#include "support/scoped_env.h"
#include "support/wait_until.h"

namespace file_event_listener_test {
namespace {

namespace fs = std::filesystem;
using service::EventCall;
using service::EventRoute;
using service::FileEventListener;

constexpr const char* kPhotos = "/vol1/1000/Photos";
constexpr uint32_t kDir = service::kEventOnDir;

// A message as it stands inside the quoted msg value of a log line.
std::string Logged(const std::string& message) {
  // Runs the message through the log formatter so its escapes match the log, then strips the
  // surrounding quotes so that the result can be searched for as part of a longer line.
  std::string out;
  hublog::CustomFormatter::AppendValue(&out, message);
  if (out.size() >= 2 && out.front() == '"') out = out.substr(1, out.size() - 2);
  return out;
}

std::vector<std::string> Sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

TEST(TopMostFoldersTest, KeepsFoldersInsideNoOtherOnWholeComponents) {
  struct Case {
    std::vector<std::string> in, want;
  };
  // Photos2 shares a prefix with Photos but is not inside it, so it stays; a plain string prefix
  // test would drop it. The wanted lists are in sorted order because the result is sorted before
  // comparing.
  const Case cases[] = {
      {{}, {}},
      {{"/vol1/1000/Photos"}, {"/vol1/1000/Photos"}},
      {{"/vol1/1000/Photos", "/vol1/1000/Photos/2023", "/vol1/1000/Photos2"},
       {"/vol1/1000/Photos", "/vol1/1000/Photos2"}},
      // Nested first, duplicates, deeper nesting, another volume.
      {{"/vol1/1000/Photos/2023/Jan", "/vol1/1000/Photos/2023", "/vol1/1000/Photos", "/vol1/1000/Photos",
        "/vol2/1000/Photos/2023"},
       {"/vol1/1000/Photos", "/vol2/1000/Photos/2023"}},
      {{"/vol1/a", "/vol1/a"}, {"/vol1/a"}},
      {{"/vol1/ab", "/vol1/a", "/vol1/a/b"}, {"/vol1/a", "/vol1/ab"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.in));
    EXPECT_EQ(Sorted(service::TopMostFolders(c.in)), c.want);
  }
}

TEST(RenamedPathTest, TheSecondNameJoinsTheParentUnlessItIsAPath) {
  struct Case {
    const char *path, *second, *want;
  };
  // A second name with a leading slash replaces the whole path. Without a slash in the path the
  // parent is empty, so a.jpg and b.jpg give /b.jpg.
  const Case cases[] = {
      {"/vol1/1000/Photos/a.jpg", "b.jpg", "/vol1/1000/Photos/b.jpg"},
      {"/vol1/1000/Photos/a.jpg", "/vol1/1000/Photos/sub/b.jpg", "/vol1/1000/Photos/sub/b.jpg"},
      {"/vol1/1000/Photos/sub", "renamed", "/vol1/1000/Photos/renamed"},
      {"a.jpg", "b.jpg", "/b.jpg"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(service::RenamedPath(c.path, c.second), c.want) << c.path << " " << c.second;
  }
}

TEST(MaskNamesTest, NamesTheSetBitsInTableOrderAsAListLiteral) {
  struct Case {
    uint32_t mask;
    const char* want;
  };
  // 0xC0 is 0x40 plus 0x80, hence two names. In 0x80000009 just 0x8 has a name; 0x80000000 and 0x1
  // vanish.
  const Case cases[] = {
      {0x8, R"([]string{"EVENT_CLOSE_WRITE"})"},
      {0xC0, R"([]string{"EVENT_MOVED_FROM", "EVENT_MOVED_TO"})"},
      {0x40000400, R"([]string{"EVENT_DELETE_SELF", "EVENT_ON_DIR"})"},
      {0, "[]string{}"},
      // Bits without a name are left out.
      {0x80000009, R"([]string{"EVENT_CLOSE_WRITE"})"},
      {0x40000FCE,
       R"([]string{"EVENT_MODIFY", "EVENT_ATTRIB", "EVENT_CLOSE_WRITE", "EVENT_MOVED_FROM", "EVENT_MOVED_TO", )"
       R"("EVENT_CREATE", "EVENT_DELETE_SUB", "EVENT_DELETE_SELF", "EVENT_MOVE_SELF", "EVENT_ON_DIR"})"},
  };
  for (const Case& c : cases) EXPECT_EQ(service::MaskNamesLiteral(c.mask), c.want) << std::hex << c.mask;
  // The watch mask is close-write 0x8, moved-from 0x40, moved-to 0x80, create 0x100, delete-sub
  // 0x200, delete-self 0x400 and the directory bit. Modify, attrib and move-self are not asked
  // for.
  EXPECT_EQ(service::kListenerWatchMask, 0x400007c8u);
}

// The file-event service's nine calls, recorded in order as text. A call
// whose path is in `throwing` throws the value given there instead.
class RecordingEvents : public service::FileEventService {
 public:
  // The base class needs its real collaborators to be constructed, but the overridden calls below
  // record instead of passing on to it.
  RecordingEvents()
      : FileEventService(service::PhotoFileEventService::Instance(), service::UserFolderService::Instance(),
                         service::FolderChangeChan()) {}

  void OnFileCloseWrite(const std::string& p) override { Add("OnFileCloseWrite", p); }
  void OnFileDeleted(const std::string& p) override { Add("OnFileDeleted", p); }
  void OnFileMoved(const std::string& a, const std::string& b) override { Add("OnFileMoved", a, b); }
  void OnFileMovedIn(const std::string& p) override { Add("OnFileMovedIn", p); }
  void OnFileMovedOut(const std::string& p) override { Add("OnFileMovedOut", p); }
  void OnFileModified(const std::string& p) override { Add("OnFileModified", p); }
  void OnDirDeleted(const std::string& p) override { Add("OnDirDeleted", p); }
  void OnDirMoved(const std::string& a, const std::string& b) override { Add("OnDirMoved", a, b); }
  void OnDirMovedIn(const std::string& p) override { Add("OnDirMovedIn", p); }

  std::vector<std::string> Take() {
    std::lock_guard lock(mu_);
    return std::exchange(calls_, {});
  }
  size_t Count() {
    std::lock_guard lock(mu_);
    return calls_.size();
  }
  // Waits for calls made on another thread. False means the limit passed with fewer than n; the
  // calls stay in the list for Take.
  bool WaitForCount(size_t n, std::chrono::seconds limit = std::chrono::seconds(20)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return calls_.size() >= n; });
  }
  // Set it before events flow, as Add reads it without the lock. It gets the first path alone, so
  // a rename is judged by its old path.
  std::function<void(const std::string& path)> thrower;

 private:
  // The throw happens before anything is recorded, so a failed call leaves no trace in the list.
  // One-path calls read as name(a), renames as name(a, b).
  void Add(const std::string& name, const std::string& a, const std::string& b = "") {
    if (thrower) thrower(a);
    std::lock_guard lock(mu_);
    calls_.push_back(name + "(" + a + (b.empty() ? "" : ", " + b) + ")");
    cv_.notify_all();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> calls_;
};

// A listener over a recording service, a folder list and a running-task set
// of the test's, its own folder-change signal and a client of the
// simulated monitor.
class ListenerTest : public storagetest::TempDirTest {
 protected:
  // The folders exist before a listener starts because the simulated monitor refuses to watch a
  // missing one, as the Later folder shows below. Tests can override the enabled setting after
  // this.
  void SetUp() override {
    TempDirTest::SetUp();
    hubconfig::SetForTest("app.fmonitor.enabled", "true");
    for (const char* d : {"/vol1/1000/Photos/2023", "/vol1/1000/Photos/sub", "/vol1/1000/Photos2", "/vol1/1000/New",
                          "/vol1/fm-test", "/vol00/usb/Photos"}) {
      fs::create_directories(d);
    }
  }
  // The signal closes while the listener that reacts to it still exists, and the listener goes
  // before the monitor it talks to. The period setting is restored last because both run under it.
  // remove_all with an error code reports a file system failure there instead of throwing.
  void TearDown() override {
    signal_.Close();
    listener_.reset();
    sim_.reset();
    periods_.reset();
    std::error_code ec;
    for (const char* d : {"/vol1/1000", "/vol1/fm-test", "/vol00/usb"}) fs::remove_all(d, ec);
    TempDirTest::TearDown();
  }

  // The monitor, with `periods` (VESK_PHOTOS_PERIODS) in force.
  void StartSim(const std::string& periods = "") {
    periods_ = std::make_unique<testproc::ScopedEnv>("VESK_PHOTOS_PERIODS", periods, hubtime::ReloadForTest);
    sim_ = std::make_unique<testproc::FmonitorSim>();
    sim_->Start();
  }
  // The callbacks lock mu_ because the listener may call them from another thread, for a signalled
  // reload or a delivered event, while the test swaps the lists. They use the fixture's members,
  // so the listener must not outlive those.
  void MakeListener() {
    listener_ = std::make_unique<FileEventListener>(FileEventListener::Deps{
        .events = events_,
        .folderPaths =
            [this] {
              std::lock_guard lock(mu_);
              // Simulates a failed read of the library folders; any exception type can be set,
              // including a plain number.
              if (folderFailure_) std::rethrow_exception(folderFailure_);
              return folders_;
            },
        .isSelfRunningTask =
            [this](const std::string& path) {
              std::lock_guard lock(mu_);
              ++runningAsked_;
              return running_.contains(path);
            },
        .newClient =
            [this](fswatch::EventHandler handler) {
              // Counts monitor clients: reloads are expected to reuse the first one.
              ++clientsMade_;
              return fswatch::NewMonitorClient(std::move(handler));
            },
        .folderChange = signal_,
    });
  }
  // Monitor, listener started on `folders` and subscribed, gate open.
  void StartWatching(std::vector<std::string> folders, bool openGate = true) {
    // Order matters: the folders are set before Start, which makes the first watch, and the
    // subscriber has to be there before a test touches a file, or its event could be published to
    // nobody. A failed ASSERT leaves this helper alone, with the gate still shut.
    StartSim();
    SetFolders(std::move(folders));
    MakeListener();
    listener_->Start();
    ASSERT_TRUE(sim_->WaitForSubscriber()) << sim_->Log();
    if (openGate) listener_->OpenEventGate();
  }
  void SetFolders(std::vector<std::string> folders) {
    std::lock_guard lock(mu_);
    folders_ = std::move(folders);
  }
  void SetRunning(std::set<std::string> paths) {
    std::lock_guard lock(mu_);
    running_ = std::move(paths);
  }
  // The watch commands the monitor was sent, as "id path" lines.
  std::vector<std::string> Commands() {
    // For example, a line with command id=2 and path=/vol1/1000/New becomes "2 /vol1/1000/New". In
    // these tests 2 is a watch and 5 an unwatch. The 11 skips "command id=" and the 5 skips
    // "path="; the path runs to the line's end.
    std::vector<std::string> out;
    const std::string log = sim_->Log();
    for (size_t at = log.find("command id="); at != std::string::npos; at = log.find("command id=", at + 1)) {
      const size_t end = log.find('\n', at);
      const std::string line = log.substr(at, end - at);
      // Unwatches send the mask the folder was watched with.
      EXPECT_NE(line.find(" mask=0x400007c8 "), std::string::npos) << line;
      out.push_back(line.substr(11, line.find(' ', 11) - 11) + " " + line.substr(line.find("path=") + 5));
    }
    return out;
  }

  // The listener is declared last so that it is destroyed first, before the service, signal, mutex
  // and lists it uses.
  RecordingEvents events_;
  service::FolderChangeSignal signal_;
  std::mutex mu_;
  std::vector<std::string> folders_;
  std::exception_ptr folderFailure_;
  std::set<std::string> running_;
  int runningAsked_ = 0;
  // Atomic because newClient does not take mu_.
  std::atomic<int> clientsMade_{0};
  std::unique_ptr<testproc::ScopedEnv> periods_;
  std::unique_ptr<testproc::FmonitorSim> sim_;
  std::unique_ptr<FileEventListener> listener_;
};

TEST_F(ListenerTest, FirstWatchTakesTheTopMostFoldersAndTheTestFolder) {
  hubconfig::SetForTest("app.fmonitor.testdir", "/vol1/fm-test");
  StartWatching({kPhotos, "/vol1/1000/Photos/2023", "/vol1/1000/Photos2", "/vol00/usb/Photos"});
  // Photos/2023 is missing because a watch on Photos covers it. The /vol00 folder is accepted
  // here, on the first watch, though a reload would skip it as new.
  const std::vector<std::string> want = {"/vol00/usb/Photos", "/vol1/1000/Photos", "/vol1/1000/Photos2",
                                         "/vol1/fm-test"};
  EXPECT_EQ(listener_->WatchedFolders(), want);
  EXPECT_EQ(Sorted(Commands()), (std::vector<std::string>{"2 /vol00/usb/Photos", "2 /vol1/1000/Photos",
                                                          "2 /vol1/1000/Photos2", "2 /vol1/fm-test"}));
  const std::string info = InfoLog();
  for (const std::string& f : want) {
    EXPECT_NE(info.find(Logged("starting monitor folder: " + f)), std::string::npos) << f;
    // 1073743816 is the watch mask 0x400007c8 in decimal.
    EXPECT_NE(info.find(Logged("monitor started. folder: " + f + ", mask: 1073743816")), std::string::npos) << f;
  }
  EXPECT_EQ(clientsMade_, 1);
}

TEST_F(ListenerTest, ReloadWatchesAddedFoldersUnwatchesRemovedOnesAndNeverANewVol0One) {
  hubconfig::SetForTest("app.fmonitor.testdir", "/vol1/fm-test");
  StartWatching({kPhotos, "/vol1/1000/Photos2"});
  // Commands is cumulative, so the count so far marks where the reload's own commands begin.
  const size_t before = Commands().size();
  // One folder of each kind: Photos stays, 2023 is nested in it, New is added, the /vol00 one is
  // new and skipped, and Photos2 drops out by being absent.
  SetFolders({kPhotos, "/vol1/1000/Photos/2023", "/vol1/1000/New", "/vol00/usb/Photos"});
  listener_->Reload();
  EXPECT_EQ(listener_->WatchedFolders(), (std::vector<std::string>{"/vol1/1000/New", "/vol1/1000/Photos"}));
  // The test folder is no library folder: the reload lets it go too.
  std::vector<std::string> sent = Commands();
  EXPECT_EQ(Sorted({sent.begin() + static_cast<long>(before), sent.end()}),
            (std::vector<std::string>{"2 /vol1/1000/New", "5 /vol1/1000/Photos2", "5 /vol1/fm-test"}));
  const std::string info = InfoLog();
  EXPECT_NE(info.find(Logged("file monitor skip watching folder vol0 folder is /vol00/usb/Photos")), std::string::npos)
      << info;
  EXPECT_NE(info.find(Logged("unwatch succeed. folder: /vol1/1000/Photos2")), std::string::npos);
  EXPECT_NE(info.find(Logged("unwatch succeed. folder: /vol1/fm-test")), std::string::npos);
  EXPECT_NE(info.find(Logged("reload file monitor succeed, watched folders:\n [/vol1/1000/New /vol1/1000/Photos]")),
            std::string::npos)
      << info;
  EXPECT_EQ(clientsMade_, 1);

  // Nothing to change: no command at all.
  const size_t settled = Commands().size();
  listener_->Reload();
  EXPECT_EQ(Commands().size(), settled);
}

TEST_F(ListenerTest, AVol0FolderWatchedAtStartStaysWhileItIsWanted) {
  StartWatching({"/vol00/usb/Photos", kPhotos});
  // Already watched, so the rule against new /vol00 folders does not touch it; it goes once the
  // list no longer names it.
  listener_->Reload();
  EXPECT_EQ(listener_->WatchedFolders(), (std::vector<std::string>{"/vol00/usb/Photos", kPhotos}));
  SetFolders({kPhotos});
  listener_->Reload();
  EXPECT_EQ(listener_->WatchedFolders(), (std::vector<std::string>{kPhotos}));
  EXPECT_NE(InfoLog().find(Logged("unwatch succeed. folder: /vol00/usb/Photos")), std::string::npos);
}

TEST_F(ListenerTest, EachFolderSignalRunsOneReload) {
  StartWatching({kPhotos});
  SetFolders({kPhotos, "/vol1/1000/New"});
  signal_.Post();
  // Waiting for the first reload to show its effect keeps the two signals apart, so the first
  // reload cannot read the second folder list and each signal has a visible result of its own.
  ASSERT_TRUE(testproc::WaitUntil([&] { return listener_->WatchedFolders().size() == 2; })) << InfoLog();
  SetFolders({"/vol1/1000/New"});
  signal_.Post();
  ASSERT_TRUE(testproc::WaitUntil([&] { return listener_->WatchedFolders().size() == 1; })) << InfoLog();
  EXPECT_EQ(listener_->WatchedFolders(), (std::vector<std::string>{"/vol1/1000/New"}));
  EXPECT_EQ(testproc::CountOf(InfoLog(), "receive folder channel event"), 2u);
}

TEST_F(ListenerTest, RefusedWatchesAndFailedUnwatchesAreTriedAgainByTheNextReload) {
  // A short command timeout, since an unanswered unwatch below has to run into it.
  StartSim("fmonitor-command-timeout=300ms");
  SetFolders({kPhotos, "/vol1/1000/Later"});
  MakeListener();
  listener_->Start();
  // Later does not exist yet, so its watch is refused with ret 1; Photos is watched all the same,
  // and the refused folder is not counted as watched.
  EXPECT_EQ(listener_->WatchedFolders(), (std::vector<std::string>{kPhotos}));
  EXPECT_NE(ErrorLog().find(Logged("start monitor error, folder: /vol1/1000/Later, mask: 1073743816, ret: 1")),
            std::string::npos)
      << ErrorLog();
  fs::create_directories("/vol1/1000/Later");
  listener_->Reload();
  ASSERT_EQ(listener_->WatchedFolders(), (std::vector<std::string>{"/vol1/1000/Later", kPhotos}));

  // The unwatch of Photos gets no answer: Photos stays, and goes next time.
  SetFolders({"/vol1/1000/Later"});
  // The fault hits one command only, so the first unwatch times out with ret 2 and the retry is
  // answered. Keeping Photos in the watched set after the failure is what makes the next reload
  // try again.
  sim_->Reload("faults:\n  commands: {kind: no_reply, times: 1}\n");
  listener_->Reload();
  EXPECT_EQ(listener_->WatchedFolders(), (std::vector<std::string>{"/vol1/1000/Later", kPhotos}));
  EXPECT_NE(ErrorLog().find(Logged("unwatch error, folder: /vol1/1000/Photos ret: 2")), std::string::npos)
      << ErrorLog();
  listener_->Reload();
  EXPECT_EQ(listener_->WatchedFolders(), (std::vector<std::string>{"/vol1/1000/Later"}));
  EXPECT_NE(InfoLog().find(Logged("unwatch succeed. folder: /vol1/1000/Photos")), std::string::npos);
}

TEST_F(ListenerTest, DisabledMonitoringMakesNoClientAndSaysSoAtStartAndEveryReload) {
  hubconfig::SetForTest("app.fmonitor.enabled", "false");
  SetFolders({kPhotos});
  MakeListener();
  listener_->Start();
  // The expected counts add up: one line from Start, two from the signals, one from the direct
  // Reload. The signals are awaited because Post does not wait for the reload.
  EXPECT_EQ(testproc::CountOf(InfoLog(), "file monitor was disabled."), 1u);
  signal_.Post();
  signal_.Post();
  ASSERT_TRUE(testproc::WaitUntil([&] { return testproc::CountOf(InfoLog(), "file monitor was disabled.") == 3; }))
      << InfoLog();
  listener_->Reload();
  EXPECT_EQ(testproc::CountOf(InfoLog(), "file monitor was disabled."), 4u);
  EXPECT_EQ(clientsMade_, 0);
  EXPECT_TRUE(listener_->WatchedFolders().empty());
}

TEST_F(ListenerTest, AFailedFolderReadIsLoggedAndTheNextReloadWatches) {
  StartSim();
  {
    std::lock_guard lock(mu_);
    // The failure is set before Start, so the first read of the folders throws. Nothing may be
    // watched from a failed read.
    folderFailure_ = std::make_exception_ptr(hubmodel::Error("database is locked"));
  }
  SetFolders({kPhotos});
  MakeListener();
  listener_->Start();
  EXPECT_NE(ErrorLog().find("reload file monitor error: %!d(error=database is locked)"), std::string::npos)
      << ErrorLog();
  EXPECT_TRUE(listener_->WatchedFolders().empty());
  {
    std::lock_guard lock(mu_);
    // Not an error value: it passes without a line.
    folderFailure_ = std::make_exception_ptr(42);
  }
  listener_->Reload();
  // The count stays at 1 from Start: 42 is no exception object with a text, so this reload leaves
  // no line, and it does not escape to the caller either.
  EXPECT_EQ(testproc::CountOf(ErrorLog(), "reload file monitor error"), 1u);
  {
    std::lock_guard lock(mu_);
    folderFailure_ = nullptr;
  }
  listener_->Reload();
  EXPECT_EQ(listener_->WatchedFolders(), (std::vector<std::string>{kPhotos}));
  EXPECT_EQ(clientsMade_, 1);
}

// Routing through OnEvent, as the client calls it: path, second name, mask.
struct Routed {
  // second is empty when the event brings one path; an empty want means the event must cause no
  // call.
  std::string path, second;
  uint32_t mask;
  std::vector<std::string> want;  // the recorded calls
};

TEST_F(ListenerTest, EveryRowOfBothRoutingTablesCallsItsOperation) {
  StartWatching({kPhotos});
  const std::string a = "/vol1/1000/Photos/a.jpg", busy = "/vol1/1000/Photos/busy.jpg",
                    busyTarget = "/vol1/1000/Photos/copying.jpg", d = "/vol1/1000/Photos/sub";
  SetRunning({busy, busyTarget, d});
  struct Case {
    Routed event;
    const EventRoute* row;
  };
  // Both give access to the real tables, so a row's address identifies it and can be compared with
  // what RouteOf returns.
  auto file = service::FileRoutes();
  auto dir = service::DirRoutes();
  // The first matching row wins, which the combined masks prove. 0x208 is delete plus close-write
  // and goes to row 1, not row 4; 0x108 is create plus close-write and stops at row 3 without a
  // call; 0xC0 has both move bits and meets row 5 before the single-bit rows 6 and 7.
  const Case cases[] = {
      {{busy, "", 0x8, {}}, &file[0]},
      {{busy, "", 0x200, {}}, &file[0]},
      {{busy, "b.jpg", 0xC0, {}}, &file[0]},
      {{a, "", 0x200, {"OnFileDeleted(" + a + ")"}}, &file[1]},
      {{a, "", 0x208, {"OnFileDeleted(" + a + ")"}}, &file[1]},
      {{a, "b.jpg", 0x1C0, {"OnFileModified(" + a + ")"}}, &file[2]},
      {{a, "", 0x100, {}}, &file[3]},
      {{a, "", 0x108, {}}, &file[3]},
      {{a, "", 0x8, {"OnFileCloseWrite(" + a + ")"}}, &file[4]},
      {{a, "b.jpg", 0xC0, {"OnFileMoved(" + a + ", /vol1/1000/Photos/b.jpg)"}}, &file[5]},
      {{a, "/vol1/1000/Photos/sub/c.jpg", 0xC0, {"OnFileMoved(" + a + ", /vol1/1000/Photos/sub/c.jpg)"}}, &file[5]},
      // A rename onto a running task's file is the task's.
      {{a, "copying.jpg", 0xC0, {}}, &file[5]},
      {{a, "", 0x40, {"OnFileMovedOut(" + a + ")"}}, &file[6]},
      {{a, "", 0x80, {"OnFileMovedIn(" + a + ")"}}, &file[7]},
      {{a, "", 0x2, {}}, &file[8]},
      {{a, "", 0x804, {}}, &file[8]},
      {{a, "", 0, {}}, &file[8]},
      // Directories: the running-task test is not applied (d is in the set).
      {{d, "", kDir | 0x200, {"OnDirDeleted(" + d + ")"}}, &dir[0]},
      {{d, "", kDir | 0x400, {"OnDirDeleted(" + d + ")"}}, &dir[0]},
      {{kPhotos, "", kDir | 0x400, {"OnDirDeleted(/vol1/1000/Photos)"}}, &dir[0]},
      {{d, "renamed", kDir | 0xC0, {"OnDirMoved(" + d + ", /vol1/1000/Photos/renamed)"}}, &dir[1]},
      {{d, "/vol1/1000/Photos/2023/sub", kDir | 0xC0, {"OnDirMoved(" + d + ", /vol1/1000/Photos/2023/sub)"}}, &dir[1]},
      {{d, "", kDir | 0x40, {"OnDirDeleted(" + d + ")"}}, &dir[2]},
      {{d, "", kDir | 0x80, {"OnDirMovedIn(" + d + ")"}}, &dir[3]},
      {{d, "", kDir | 0x100, {}}, &dir[4]},
      {{d, "", kDir | 0x8, {}}, &dir[4]},
  };
  std::set<const EventRoute*> taken;
  int asks = 0;
  for (const Case& c : cases) {
    const Routed& e = c.event;
    SCOPED_TRACE(e.path + " " + e.second + " " + service::MaskNamesLiteral(e.mask));
    const bool running = !(e.mask & kDir) && running_.contains(e.path);
    // Row 5 asks twice, for the old and the new path. A rename of a busy file takes row 0 after
    // the first answer and asks once.
    if (!(e.mask & kDir)) asks += c.row == &file[5] ? 2 : 1;
    EXPECT_EQ(&service::RouteOf(e.mask, running), c.row);
    taken.insert(c.row);
    // With the gate open, OnEvent makes the call before it returns, so Take can follow without
    // waiting.
    listener_->OnEvent(e.path, e.second, e.mask, 0);
    EXPECT_EQ(events_.Take(), e.want);
  }
  for (auto table : {file, dir}) {
    for (const EventRoute& row : table) EXPECT_TRUE(taken.contains(&row)) << "row " << (&row - table.data());
  }
  // Only file events ask about running tasks: one ask per file event, and
  // one more for each rename's new path.
  EXPECT_EQ(runningAsked_, asks);
  EXPECT_NE(InfoLog().find(Logged("on file event, folder: " + a +
                                  ", file: b.jpg, mask: " + R"([]string{"EVENT_MOVED_FROM", "EVENT_MOVED_TO"})")),
            std::string::npos)
      << InfoLog();
}

TEST_F(ListenerTest, CraftedEventsAreDroppedOneByOneAndNothingOutsideTheFoldersIsCalled) {
  StartWatching({kPhotos});
  const std::string a = "/vol1/1000/Photos/a.jpg";
  // The strings with a zero byte are built with an explicit length (24 and 6), because a plain
  // literal would end at that byte and test an ordinary name. Dots are resolved before the folder
  // check: Photos/../../1001 becomes /vol1/1001, outside, and sub/../../Photos2 becomes
  // /vol1/1000/Photos2, which merely shares a prefix.
  const Routed cases[] = {
      {"", "", 0x8, {}},
      {"relative/a.jpg", "", 0x8, {}},
      {"/vol1/1000/Photos/../../1001/a.jpg", "", 0x8, {}},
      {"/vol1/1000/Photos2/a.jpg", "", 0x8, {}},
      {"/vol2/1000/Photos/a.jpg", "", 0x200, {}},
      {std::string("/vol1/1000/Photos/a\0.jpg", 24), "", 0x8, {}},
      {"/vol1/1000/Photos/../../../..", "", kDir | 0x400, {}},
      // Cleaned and still inside: handled under the clean path.
      {"/vol1/1000/Photos/sub/../a.jpg", "", 0x8, {"OnFileCloseWrite(" + a + ")"}},
      {"/vol1/1000//Photos/./a.jpg", "", 0x200, {"OnFileDeleted(" + a + ")"}},
      // Unknown bits are ignored.
      {a, "", 0x80000008, {"OnFileCloseWrite(" + a + ")"}},
      // Second names that are no name or lead out of the folders.
      {a, "", 0xC0, {}},
      {a, ".", 0xC0, {}},
      {a, "..", 0xC0, {}},
      {a, "../../etc/passwd", 0xC0, {}},
      {a, "/vol1/1000/Photos/../../1001/x.jpg", 0xC0, {}},
      {a, "/vol1/1000/Photos/sub/../../Photos2/x.jpg", 0xC0, {}},
      {"/vol1/1000/Photos/sub", "/etc", kDir | 0xC0, {}},
      {a, std::string("b\0.jpg", 6), 0xC0, {}},
      {a, "/vol1/1000/Photos/sub/../b.jpg", 0xC0, {"OnFileMoved(" + a + ", /vol1/1000/Photos/b.jpg)"}},
      // A renamed folder's old path outside: dropped, whatever the new one.
      {"/vol1/1000/Other", "/vol1/1000/Photos/Other", kDir | 0xC0, {}},
  };
  for (const Routed& e : cases) {
    SCOPED_TRACE(testing::PrintToString(e.path) + " " + testing::PrintToString(e.second));
    listener_->OnEvent(e.path, e.second, e.mask, 0);
    EXPECT_EQ(events_.Take(), e.want);
  }
  // Each reason text belongs to a different check: empty path, outside the folders, not a usable
  // name, new path not absolute, and a path that cannot be cleaned. The zero byte shows as \x00 in
  // the log.
  const std::string info = InfoLog();
  EXPECT_NE(info.find(Logged(R"(file event dropped, path "": empty)")), std::string::npos) << info;
  EXPECT_NE(info.find(Logged(R"(file event dropped, path "/vol1/1000/Photos2/a.jpg": outside the watched folders)")),
            std::string::npos);
  EXPECT_NE(info.find(Logged(R"(file event dropped, second name "..": no file name)")), std::string::npos);
  EXPECT_NE(info.find(Logged(R"(file event dropped, new path "../../etc/passwd": not absolute)")), std::string::npos);
  EXPECT_NE(info.find(Logged(R"(file event dropped, path "/vol1/1000/Photos/a\x00.jpg": does not clean)")),
            std::string::npos)
      << info;
}

TEST_F(ListenerTest, AFailureOfTheServiceIsLoggedAndTheNextEventHandled) {
  StartWatching({kPhotos});
  // Two kinds of failure: an error value, which is logged with its text, and a bare int, which is
  // swallowed without a line. ok.jpg after them shows that neither stops the listener.
  events_.thrower = [](const std::string& path) {
    if (path.ends_with("/db.jpg")) throw hubmodel::Error("disk I/O error");
    if (path.ends_with("/odd.jpg")) throw 7;
  };
  listener_->OnEvent("/vol1/1000/Photos/db.jpg", "", 0x8, 0);
  listener_->OnEvent("/vol1/1000/Photos/odd.jpg", "", 0x8, 0);
  listener_->OnEvent("/vol1/1000/Photos/ok.jpg", "", 0x8, 0);
  EXPECT_EQ(events_.Take(), (std::vector<std::string>{"OnFileCloseWrite(/vol1/1000/Photos/ok.jpg)"}));
  const std::string errors = ErrorLog();
  EXPECT_NE(errors.find(Logged("on event error, folder: /vol1/1000/Photos/db.jpg, file: , mask: 8")), std::string::npos)
      << errors;
  EXPECT_NE(errors.find("error=\"disk I/O error\""), std::string::npos) << errors;
  EXPECT_EQ(testproc::CountOf(errors, "on event error"), 1u) << "a value that is no error passes silently";
}

TEST_F(ListenerTest, EventsWaitForTheGateAndNoneIsLostMeanwhile) {
  StartWatching({kPhotos}, /*openGate=*/false);
  // More than the publisher's and the subscriber's default queues and the
  // socket buffers hold together, written in bursts the monitor publishes
  // before the next one starts.
  constexpr int kFiles = 6000, kBurst = 200;
  for (int i = 0; i < kFiles; ++i) {
    char name[64];
    std::snprintf(name, sizeof name, "%s/sub/f%05d.jpg", kPhotos, i);
    // Opening for writing and closing gives one close-write event per file, the 0x8 counted below;
    // a create on its own leads to no call.
    FILE* f = std::fopen(name, "w");
    ASSERT_NE(f, nullptr) << name;
    std::fclose(f);
    if ((i + 1) % kBurst == 0) {
      // The log is cumulative, so after a burst it has to hold i + 1 close-write lines: 200, then
      // 400, up to 6000.
      ASSERT_TRUE(sim_->WaitForLog(" mask=0x8 pid=0\n", std::chrono::seconds(20), i + 1)) << i;
    }
  }
  EXPECT_EQ(events_.Count(), 0u) << "held until the gate opens";
  listener_->OpenEventGate();
  ASSERT_TRUE(events_.WaitForCount(kFiles)) << events_.Count();
  std::vector<std::string> calls = events_.Take();
  ASSERT_EQ(calls.size(), static_cast<size_t>(kFiles));
  for (int i = 0; i < kFiles; ++i) {
    char want[96];
    std::snprintf(want, sizeof want, "OnFileCloseWrite(%s/sub/f%05d.jpg)", kPhotos, i);
    // Compared by position: the held events must come out complete and in the order the files were
    // written.
    ASSERT_EQ(calls[i], want) << i;
  }
}

}  // namespace
}  // namespace file_event_listener_test
