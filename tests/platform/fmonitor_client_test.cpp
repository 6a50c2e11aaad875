// The file-monitor client against the simulated monitor: real inotify events
// of real file operations on the test namespace's tmpfs volumes, commands
// the monitor does not answer, a monitor restart, and crafted events.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "fmonitor_wire.h"
#include "fswatch-client/monitor/monitor_client.h"
#include "hubtime/period.h"
#include "support/child_process.h"
#include "support/fmonitor_sim.h"
#include "support/scoped_env.h"

namespace {

using testproc::FmonitorSim;
namespace fs = std::filesystem;

// The bits are inotify's: 0x8 close after writing, 0x40 and 0x80 the two halves of a move, 0x100
// create, 0x200 delete, 0x400 deletion of the watched item itself, 0x40000000 the directory flag.
// A folder's creation therefore shows as 0x40000100 and a whole rename as 0xc0.
constexpr uint32_t kListenerMask = 0x400007c8;

using Event = fmwire::Delivered;

// What the client's handler was given, in order, from the loop thread.
class Recorder {
 public:
  // The handler keeps a bare pointer to this recorder, so the recorder must outlive the client
  // that calls it.
  fswatch::EventHandler Handler() {
    return [this](const std::string& p, const std::string& s, uint32_t m, int32_t pid) {
      std::lock_guard lock(mu_);
      events_.push_back({p, s, m, pid});
      cv_.notify_all();
    };
  }
  // Waits until an event after the last one found matches `want`; its index.
  std::optional<size_t> Next(const Event& want, std::chrono::seconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    // Index 0 is a valid hit, so a timeout is told apart by an empty optional, not by a number.
    std::optional<size_t> found;
    cv_.wait_for(lock, limit, [&] {
      // The scan starts behind the last hit and passes over events that do not match. Calls in a
      // row thus prove order, but not that nothing else arrived; tests that need that look at
      // All().
      for (size_t i = from_; i < events_.size(); ++i) {
        if (events_[i] == want) {
          found = i;
          return true;
        }
      }
      return false;
    });
    // After a timeout the position stays, so a later call can still find the events this one
    // passed over.
    if (found) from_ = *found + 1;
    return found;
  }
  // Returns a copy taken under the lock, so a test can walk it while the loop thread goes on
  // adding events.
  std::vector<Event> All() {
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Event> events_;
  size_t from_ = 0;
};

void WriteAndClose(const std::string& path, const std::string& text = "data") {
  FILE* f = std::fopen(path.c_str(), "w");
  // A failed ASSERT returns from this helper, not from the calling test; it keeps the null file
  // from being used below.
  ASSERT_NE(f, nullptr) << path;
  std::fputs(text.c_str(), f);
  std::fclose(f);
}

// A monitor, a client connected to it and a fresh folder on /vol1.
class FmonitorLive : public testing::Test {
 protected:
  void SetUp() override { Connect(); }

  void Connect(const std::string& periods = "") {
    // The override is in place before the monitor and the client are made, so both start under it.
    periods_ = std::make_unique<testproc::ScopedEnv>("VESK_PHOTOS_PERIODS", periods, hubtime::ReloadForTest);
    sim_ = std::make_unique<FmonitorSim>();
    sim_->Start();
    client_ = fswatch::NewMonitorClient(events_.Handler());
    // No test body may give commands or touch files before the client is subscribed. If this fails
    // during SetUp, gtest skips the body.
    ASSERT_TRUE(sim_->WaitForSubscriber()) << sim_->Log();
    // Naming the folder after the test keeps one test's events out of another's paths.
    dir_ = "/vol1/fm-" + std::string(testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }

  // Members are destroyed in reverse order: the client goes first, while its monitor and the
  // recorder its handler writes to still exist. Keep the recorder above the client.
  Recorder events_;
  std::unique_ptr<testproc::ScopedEnv> periods_;
  std::unique_ptr<FmonitorSim> sim_;
  std::unique_ptr<fswatch::MonitorClient> client_;
  std::string dir_;
};

TEST_F(FmonitorLive, RealFileOperationsArriveInOrder) {
  ASSERT_EQ(client_->WatchDirectory(dir_, kListenerMask), fswatch::kOk) << sim_->Log();
  fs::create_directory(dir_ + "/sub");
  ASSERT_TRUE(events_.Next({dir_ + "/sub", "", 0x40000100, 0})) << sim_->Log();
  WriteAndClose(dir_ + "/a.jpg");
  ASSERT_TRUE(events_.Next({dir_ + "/a.jpg", "", 0x8, 0})) << sim_->Log();
  fs::rename(dir_ + "/a.jpg", dir_ + "/b.jpg");
  // A rename within one folder gives the new name alone as second text; the move into another
  // folder below gives the full target path.
  ASSERT_TRUE(events_.Next({dir_ + "/a.jpg", "b.jpg", 0xc0, 0})) << sim_->Log();
  fs::rename(dir_ + "/b.jpg", dir_ + "/sub/c.jpg");
  ASSERT_TRUE(events_.Next({dir_ + "/b.jpg", dir_ + "/sub/c.jpg", 0xc0, 0})) << sim_->Log();
  fs::remove(dir_ + "/sub/c.jpg");
  ASSERT_TRUE(events_.Next({dir_ + "/sub/c.jpg", "", 0x200, 0})) << sim_->Log();
  // A folder made after the watch is watched too, and so is one inside it.
  fs::create_directory(dir_ + "/new");
  ASSERT_TRUE(events_.Next({dir_ + "/new", "", 0x40000100, 0})) << sim_->Log();
  fs::create_directory(dir_ + "/new/deeper");
  ASSERT_TRUE(events_.Next({dir_ + "/new/deeper", "", 0x40000100, 0})) << sim_->Log();
  WriteAndClose(dir_ + "/new/deeper/d.jpg");
  ASSERT_TRUE(events_.Next({dir_ + "/new/deeper/d.jpg", "", 0x8, 0})) << sim_->Log();
  // A rename of a watched folder moves its watches along.
  fs::rename(dir_ + "/new", dir_ + "/renamed");
  ASSERT_TRUE(events_.Next({dir_ + "/new", "renamed", 0x400000c0, 0})) << sim_->Log();
  WriteAndClose(dir_ + "/renamed/deeper/e.jpg");
  // The path carries the folder's new name even for a file two levels down, where the watch was
  // set under the old name.
  ASSERT_TRUE(events_.Next({dir_ + "/renamed/deeper/e.jpg", "", 0x8, 0})) << sim_->Log();
}

TEST_F(FmonitorLive, AWatchOfClosedFilesOnlyGetsNoFolderEvents) {
  ASSERT_EQ(client_->WatchDirectory(dir_, 0x8), fswatch::kOk);
  // The monitor reports in order: the folder's event would come first.
  fs::create_directory(dir_ + "/sub");
  WriteAndClose(dir_ + "/a.jpg");
  ASSERT_TRUE(events_.Next({dir_ + "/a.jpg", "", 0x8, 0})) << sim_->Log();
  // The folder's 0x40000100 shares no bit with the watched 0x8.
  for (const Event& e : events_.All()) EXPECT_EQ(e.mask, 0x8u) << e.path;
}

TEST_F(FmonitorLive, OnlyDirectoriesAreWatched) {
  WriteAndClose(dir_ + "/file.jpg");
  fs::create_directory_symlink(dir_, dir_ + "-link");
  EXPECT_EQ(client_->WatchDirectory(dir_ + "/file.jpg", kListenerMask), fswatch::kNotADirectory);
  EXPECT_EQ(client_->WatchDirectory(dir_ + "/missing", kListenerMask), fswatch::kNotADirectory);
  // A path without a key reads as the default mask, so this shows that the refused watch recorded
  // nothing.
  EXPECT_EQ(client_->GetWatchMask(dir_ + "/file.jpg"), fswatch::kDefaultWatchMask);
  // Both refusals came from the client itself, before anything was sent to the monitor.
  EXPECT_EQ(sim_->Commands(), 0u);
  // A link to a directory is followed.
  EXPECT_EQ(client_->WatchDirectory(dir_ + "-link", kListenerMask), fswatch::kOk);
  EXPECT_EQ(sim_->Commands(), 1u) << sim_->Log();
}

TEST_F(FmonitorLive, TrailingSlashIsDroppedFromTheKeyButNotFromTheUnwatchLookup) {
  const std::string other = dir_ + "-other";
  fs::create_directories(other);
  ASSERT_EQ(client_->WatchDirectory(dir_ + "/", kListenerMask), fswatch::kOk);
  EXPECT_EQ(client_->GetWatchMask(dir_), kListenerMask);
  // The command carries the path as the caller gave it, slash included; just the client's key is
  // trimmed.
  EXPECT_NE(sim_->Log().find("command id=2 mask=0x400007c8 path=" + dir_ + "/\n"), std::string::npos) << sim_->Log();

  ASSERT_EQ(client_->Unwatch(dir_ + "/"), fswatch::kOk);
  // The mask sent is 0x7c0, not the 0x400007c8 of the watch: the lookup uses the text with its
  // slash, and no key has that form. Removing the key does trim the slash, so the key still goes.
  EXPECT_NE(sim_->Log().find("command id=5 mask=0x7c0 path=" + dir_ + "/\n"), std::string::npos) << sim_->Log();
  EXPECT_EQ(client_->GetWatchMask(dir_), fswatch::kDefaultWatchMask) << "the key went";

  // Nothing under the unwatched folder arrives any more: the file written
  // there before one in a watched folder would have come first.
  ASSERT_EQ(client_->WatchDirectory(other, kListenerMask), fswatch::kOk);
  WriteAndClose(dir_ + "/after.jpg");
  WriteAndClose(other + "/x.jpg");
  ASSERT_TRUE(events_.Next({other + "/x.jpg", "", 0x8, 0})) << sim_->Log();
  // The slash matters here: the other folder's name also begins with the text of dir_, so a bare
  // prefix would flag its events.
  for (const Event& e : events_.All()) EXPECT_FALSE(e.path.starts_with(dir_ + "/")) << e.path;
}

class FmonitorSlowReply : public FmonitorLive {
 protected:
  // 300 ms is well below the 900 ms of the late reply, so that answer comes about 600 ms after the
  // client has given up.
  void SetUp() override { Connect("fmonitor-command-timeout=300ms"); }
};

TEST_F(FmonitorSlowReply, ACommandWithoutTimelyReplyFailsAndTheNextOneWorks) {
  // With times: 1 the fault uses itself up on the first watch, and the second one is answered
  // normally.
  for (const char* fault : {"{kind: no_reply, times: 1}", "{kind: late_reply, times: 1, delay_ms: 900}"}) {
    SCOPED_TRACE(fault);
    sim_->Reload(std::string("faults:\n  commands: ") + fault + "\n");
    testing::internal::CaptureStdout();
    int first = client_->WatchDirectory(dir_, 0x8);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(first, fswatch::kCommandFailed);
    EXPECT_NE(out.find("Add directory (" + dir_ + ") watching failed, result:4\n"), std::string::npos) << out;
    EXPECT_EQ(client_->GetWatchMask(dir_), fswatch::kDefaultWatchMask) << "a failed watch is not recorded";
    // The request socket still sends; a late answer to the first is dropped.
    EXPECT_EQ(client_->WatchDirectory(dir_, 0x8), fswatch::kOk) << sim_->Log();
    // Dropping the key lets the next round start without one; otherwise its check for the default
    // mask after the failed watch would find this round's 0x8.
    EXPECT_EQ(client_->Unwatch(dir_), fswatch::kOk) << sim_->Log();
  }
  // After both faults, a real file event shows that the event side still works, not just the
  // commands.
  ASSERT_EQ(client_->WatchDirectory(dir_, 0x8), fswatch::kOk);
  WriteAndClose(dir_ + "/a.jpg");
  EXPECT_TRUE(events_.Next({dir_ + "/a.jpg", "", 0x8, 0})) << sim_->Log();
}

TEST_F(FmonitorLive, AfterTheMonitorRestartsTheNextWatchWorks) {
  ASSERT_EQ(client_->WatchDirectory(dir_, kListenerMask), fswatch::kOk);
  sim_->Process().Signal(SIGKILL);
  // The killed monitor must be gone before the second starts, so that the two never run side by
  // side.
  ASSERT_TRUE(sim_->Process().WaitExit());
  auto second = std::make_unique<FmonitorSim>();
  second->Start();
  // The client is not rebuilt: the same object has to subscribe to the new monitor by itself.
  ASSERT_TRUE(second->WaitForSubscriber()) << second->Log();
  // The new monitor knows no watch; the client still has its key.
  EXPECT_EQ(client_->GetWatchMask(dir_), kListenerMask);
  ASSERT_EQ(client_->WatchDirectory(dir_, kListenerMask), fswatch::kOk) << second->Log();
  WriteAndClose(dir_ + "/a.jpg");
  EXPECT_TRUE(events_.Next({dir_ + "/a.jpg", "", 0x8, 0})) << second->Log();
  // Handing the second monitor to the fixture keeps it running until the client is destroyed; as a
  // local it would end before the client.
  sim_ = std::move(second);
}

TEST_F(FmonitorLive, CraftedAndBrokenEventsAreDroppedAndTheLoopGoesOn) {
  ASSERT_EQ(client_->WatchDirectory(dir_, kListenerMask), fswatch::kOk);
  // The truncation hits the first message, "cut". The three raw bytes are no valid buffer, and
  // folder index 2 lies above the count of one, so these are dropped too. The record without files
  // names the folder itself, with 512 = 0x200, and the last message is whole.
  sim_->Reload("faults:\n  events: {kind: truncate, count: 1}\ninject:\n"
               "  - {folders: [" + dir_ + "], files: [cut], records: [{folder: 0, file: 0, mask: 8, pid: 1}]}\n"
               "  - {raw_hex: \"010203\"}\n"
               "  - {folders: [" + dir_ + "], files: [x], records: [{folder: 2, file: 0, mask: 8, pid: 2}]}\n"
               "  - {folders: [" + dir_ + "], records: [{folder: 0, file: 0, mask: 512, pid: 42}]}\n"
               "  - {folders: [" + dir_ + "], files: [ok], records: [{folder: 0, file: 0, mask: 8, pid: 7}]}\n");
  ASSERT_TRUE(events_.Next({dir_ + "/ok", "", 0x8, 7})) << sim_->Log();
  // Comparing the full list proves the drops: pids 1 and 2 never show up, while 42 and 7 arrive in
  // the order sent.
  EXPECT_EQ(events_.All(), (std::vector<Event>{{dir_, "", 0x200, 42}, {dir_ + "/ok", "", 0x8, 7}}));
}

TEST_F(FmonitorLive, EventFaultsOfTheMonitor) {
  ASSERT_EQ(client_->WatchDirectory(dir_, kListenerMask), fswatch::kOk);
  const std::string inject = "inject:\n"
                             "  - {folders: [" + dir_ + "], files: [one], records: [{mask: 8, pid: 1}]}\n"
                             "  - {folders: [" + dir_ + "], files: [two], records: [{mask: 8, pid: 2}]}\n";
  const Event one{dir_ + "/one", "", 0x8, 1}, two{dir_ + "/two", "", 0x8, 2};
  // With count: 1 the fault touches just the first message, so "two" arrives in each case and
  // marks the end of the round. A duplicate is passed on twice; the client does not filter
  // repeats.
  const std::vector<std::pair<std::string, std::vector<Event>>> cases = {
      {"drop", {two}}, {"duplicate", {one, one, two}}, {"garble", {two}}, {"truncate", {two}}};
  size_t seen = 0;
  for (const auto& [kind, want] : cases) {
    SCOPED_TRACE(kind);
    sim_->Reload("faults:\n  events: {kind: " + kind + ", count: 1}\n" + inject);
    // The recorder's position is already behind the previous round's "two", so this waits for the
    // new one.
    ASSERT_TRUE(events_.Next(two)) << sim_->Log();
    auto all = events_.All();
    // Compares just this round's events, those from index `seen` on; for "drop" that is one event,
    // for "duplicate" three.
    EXPECT_EQ(std::vector<Event>(all.begin() + seen, all.end()), want);
    seen = all.size();
  }
}

}  // namespace
