/*
 * Watches the top-most library folders through a monitor client and turns each reported event into
 * at most one call of the file-event service. Start makes the first watches and then runs a loop
 * that reconciles the watch list whenever the folder-change signal fires. On the other side,
 * OnEvent waits for the gate, then Route checks the path, picks a row from the file or directory
 * table and makes that row's call. The two sides meet in watchedFolders_: watching and unwatching
 * update it, and path checks read it under watchedMutex_. Where both locks are needed, reloadLock_
 * is taken before watchedMutex_, while gateMutex_ is held together with neither.
 */
#include "core/service/file_event_listener.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "core/common/path_check.h"
#include "core/service/file_event_service.h"
#include "core/service/file_task_service.h"
#include "core/service/user_folder_service.h"
#include "hubconfig/config.h"
#include "hubdb/sqlite.h"
#include "hublog/log.h"
#include "hubmodel/failure.h"

namespace service {
namespace {

struct MaskName {
  uint32_t bit;
  const char* name;
};

// The order of the rows is the order of the names in the log line.
constexpr MaskName kMaskNames[] = {
    {kEventModify, "EVENT_MODIFY"},         {kEventAttrib, "EVENT_ATTRIB"},
    {kEventCloseWrite, "EVENT_CLOSE_WRITE"}, {kEventMovedFrom, "EVENT_MOVED_FROM"},
    {kEventMovedTo, "EVENT_MOVED_TO"},       {kEventCreate, "EVENT_CREATE"},
    {kEventDeleteSub, "EVENT_DELETE_SUB"},   {kEventDeleteSelf, "EVENT_DELETE_SELF"},
    {kEventMoveSelf, "EVENT_MOVE_SELF"},     {kEventOnDir, "EVENT_ON_DIR"},
};

// Both halves of a rename in one event: 0x40 | 0x80 = 0xC0. In both tables the row asking for both
// bits must stand before the rows for a single half, because a mask of 0xC0 satisfies those too
// and a rename would be handled as a plain move out.
constexpr uint32_t kRenameBoth = kEventMovedFrom | kEventMovedTo;

// clang-format off
constexpr EventRoute kFileRoutes[] = {
    {.runningTask = true, .call = EventCall::kNone},
    {.all = kEventDeleteSub, .call = EventCall::kFileDeleted},
    {.all = kEventCreate | kRenameBoth, .call = EventCall::kFileModified},
    // The close-write that follows brings the file.
    {.all = kEventCreate, .call = EventCall::kNone},
    {.all = kEventCloseWrite, .call = EventCall::kFileCloseWrite},
    {.all = kRenameBoth, .call = EventCall::kFileMoved},
    {.all = kEventMovedFrom, .call = EventCall::kFileMovedOut},
    {.all = kEventMovedTo, .call = EventCall::kFileMovedIn},
    {.call = EventCall::kNone},
};

// Deletion comes first, so it wins over any move bits in the same mask. A directory event with
// only the create bit falls through to the last row and causes no call.
constexpr EventRoute kDirRoutes[] = {
    {.any = kEventDeleteSub | kEventDeleteSelf, .call = EventCall::kDirDeleted},
    {.all = kRenameBoth, .call = EventCall::kDirMoved},
    // Moved out of the watched area: gone as far as the library is concerned.
    {.all = kEventMovedFrom, .call = EventCall::kDirDeleted},
    {.all = kEventMovedTo, .call = EventCall::kDirMovedIn},
    {.call = EventCall::kNone},
};
// clang-format on

bool Takes(const EventRoute& row, uint32_t mask, bool runningTask) {
  if (row.runningTask && !runningTask) return false;
  // Every bit of all must be present; a row with all = 0 passes this test for any mask.
  if ((mask & row.all) != row.all) return false;
  return row.any == 0 || (mask & row.any) != 0;
}

// A failure of the first watch or a reload; values that are no error pass.
void LogReloadFailure(const std::exception_ptr& caught) {
  hubmodel::Failure failure = hubmodel::DescribeFailure(caught);
  if (failure.kind == hubmodel::Failure::Kind::Error) hublog::Errorf("reload file monitor error: %d", failure.error);
}

std::string ListText(const std::set<std::string>& folders) {
  std::string out = "[";
  for (const std::string& f : folders) {
    if (out.size() > 1) out += ' ';
    out += f;
  }
  return out + "]";
}

void LogDropped(const std::string& what, const std::string& text, const char* why) {
  hublog::Warnf("file event dropped, %s %q: %s", what, text, why);
}

}  // namespace

// Tests each table row against the mask, so the result is empty for 0 and for a mask holding only
// unnamed bits.
std::vector<std::string> MaskNames(uint32_t mask) {
  std::vector<std::string> names;
  for (const MaskName& m : kMaskNames) {
    if (mask & m.bit) names.emplace_back(m.name);
  }
  return names;
}

std::string MaskNamesLiteral(uint32_t mask) {
  std::string out = "[]string{";
  bool first = true;
  for (const std::string& name : MaskNames(mask)) {
    if (!first) out += ", ";
    first = false;
    out += '"' + name + '"';
  }
  return out + "}";
}

std::vector<std::string> TopMostFolders(std::vector<std::string> folders) {
  // A containing folder is always shorter than what lies in it, so after sorting by length it is
  // already in kept when its contents are tested. The stable sort keeps ties in input order.
  std::stable_sort(folders.begin(), folders.end(),
                   [](const std::string& a, const std::string& b) { return a.size() < b.size(); });
  std::vector<std::string> kept;
  for (std::string& folder : folders) {
    // The added slash makes the comparison end at a path component. Of /a/b/c, /a/bc and /a/b, the
    // result is /a/b and /a/bc: "/a/bc/" does not start with "/a/b/", whereas "/a/b/c/" does. A
    // duplicate starts with its own kept copy and is left out.
    const std::string withSlash = folder + "/";
    const bool inside =
        std::any_of(kept.begin(), kept.end(), [&](const std::string& k) { return withSlash.starts_with(k + "/"); });
    if (!inside) kept.push_back(std::move(folder));
  }
  return kept;
}

// With path /a/b.jpg, a second of c.jpg gives /a/c.jpg, while /x/c.jpg is returned unchanged. For
// /b.jpg the cut is at 0, the parent is empty and the result is /c.jpg.
std::string RenamedPath(const std::string& path, const std::string& second) {
  if (second.find('/') != std::string::npos) return second;
  const size_t cut = path.rfind('/');
  const std::string parent = cut == std::string::npos ? std::string() : path.substr(0, cut);
  return parent + "/" + second;
}

std::span<const EventRoute> FileRoutes() { return kFileRoutes; }
std::span<const EventRoute> DirRoutes() { return kDirRoutes; }

const EventRoute& RouteOf(uint32_t mask, bool runningTask) {
  // The directory bit alone chooses the table: 0x200 is a deleted file, 0x40000200 a deleted
  // directory.
  std::span<const EventRoute> table = (mask & kEventOnDir) ? DirRoutes() : FileRoutes();
  for (const EventRoute& row : table) {
    if (Takes(row, mask, runningTask)) return row;
  }
  // The last row of both tables has no conditions, so the loop has already returned by then; this
  // gives the function a result on every path.
  return table.back();
}

FileEventListener& FileEventListener::Instance() {
  // Allocated and deliberately not freed: the destructor would join the reload loop, which ends
  // only once the signal is closed.
  static FileEventListener* listener = new FileEventListener(Deps{
      .events = FileEventService::Instance(),
      .folderPaths = [] { return UserFolderService::Instance().GetAllFolderPath(); },
      .isSelfRunningTask = [](const std::string& path) { return fileTask.IsSelfRunningTask(path); },
      .newClient = [](fswatch::EventHandler handler) { return fswatch::NewMonitorClient(std::move(handler)); },
      .folderChange = FolderChangeChan(),
  });
  return *listener;
}

FileEventListener::FileEventListener(Deps deps) : deps_(std::move(deps)) {}

FileEventListener::~FileEventListener() {
  {
    std::lock_guard lock(gateMutex_);
    // Set under the mutex so that a thread in OnEvent cannot test the flag, miss the notification
    // and then sleep on.
    stopping_ = true;
  }
  gateOpened_.notify_all();
  // No reload may make a new client once this one is gone.
  if (reloadLoop_.joinable()) reloadLoop_.join();
  // Its receive thread calls back into this object: it ends before the rest.
  std::lock_guard lock(reloadLock_);
  // Holding reloadLock_ here cannot block an event still being handled, since OnEvent and what it
  // calls in this class take only gateMutex_ and watchedMutex_.
  client_.reset();
}

void FileEventListener::Start() {
  {
    std::lock_guard lock(reloadLock_);
    try {
      if (!hubconfig::GetBool("app.fmonitor.enabled")) {
        hublog::Infof("file monitor was disabled.");
      } else {
        // WatchLocked uses client_ without a null check, so the client has to exist before the
        // first watch.
        ClientLocked();
        std::vector<std::string> folders;
        try {
          folders = deps_.folderPaths();
        } catch (const hubmodel::Error& e) {
          // Start-up runs before the schema scripts: a new library has no
          // folder table yet, so no folder to watch.
          if (!hubdb::IsMissingTable(e)) throw;
        }
        if (std::string testDir = hubconfig::GetString("app.fmonitor.testdir"); !testDir.empty()) {
          folders.push_back(std::move(testDir));
        }
        // Only the top-most folders are watched, and the test directory takes part in the
        // selection, so it is dropped when it lies inside a library folder.
        if (folders.size() > 1) folders = TopMostFolders(std::move(folders));
        for (const std::string& folder : folders) WatchLocked(folder);
      }
    } catch (...) {
      LogReloadFailure(std::current_exception());
    }
  }
  // Started even when monitoring is disabled or the first watch failed: each reload checks the
  // setting again and makes the client if there is none. The thread begins after reloadLock_ has
  // been released.
  reloadLoop_ = std::thread([this] { ReloadLoop(); });
}

void FileEventListener::ReloadLoop() {
  // A false result from Take ends the thread, which is what lets the destructor's join return.
  while (deps_.folderChange.Take()) {
    hublog::Infof("receive folder channel event");
    Reload();
  }
}

void FileEventListener::Reload() {
  std::lock_guard lock(reloadLock_);
  try {
    ReloadLocked();
  } catch (...) {
    LogReloadFailure(std::current_exception());
  }
}

void FileEventListener::ReloadLocked() {
  if (!hubconfig::GetBool("app.fmonitor.enabled")) {
    hublog::Infof("file monitor was disabled.");
    return;
  }
  fswatch::MonitorClient& client = ClientLocked();
  // If reading the folders raises, nothing has been changed yet and the current watches stay as
  // they are.
  const std::vector<std::string> wanted = TopMostFolders(deps_.folderPaths());
  std::vector<std::string> stale;
  for (const std::string& folder : WatchedFolders()) {
    // Collected before any new watch is added. A /vol0 folder that Start watched is still in
    // wanted, so it is not stale and stays watched although the loop below skips it.
    if (std::find(wanted.begin(), wanted.end(), folder) == wanted.end()) stale.push_back(folder);
  }
  for (const std::string& folder : wanted) {
    if (folder.starts_with("/vol0")) {
      hublog::Infof("file monitor skip watching folder vol0 folder is %s", folder);
      continue;
    }
    bool watched = false;
    {
      std::lock_guard lock(watchedMutex_);
      watched = watchedFolders_.contains(folder);
    }
    if (!watched) WatchLocked(folder);
  }
  // Old watches go after the new ones are set. When /a replaces /a/b, /a is watched first, so a
  // successful change leaves no gap for the files under /a/b.
  for (const std::string& folder : stale) {
    if (int ret = client.Unwatch(folder); ret != fswatch::kOk) {
      hublog::Errorf("unwatch error, folder: %s ret: %d", folder, ret);
      // The folder stays in watchedFolders_, so its events are still accepted and the next reload
      // finds it stale again and retries.
      continue;
    }
    {
      std::lock_guard lock(watchedMutex_);
      watchedFolders_.erase(folder);
    }
    hublog::Infof("unwatch succeed. folder: %s", folder);
  }
  std::set<std::string> now;
  {
    std::lock_guard lock(watchedMutex_);
    now = watchedFolders_;
  }
  hublog::Infof("reload file monitor succeed, watched folders:\n %v", ListText(now));
}

fswatch::MonitorClient& FileEventListener::ClientLocked() {
  if (!client_) {
    // The handler captures this, so the client must not outlive the listener.
    client_ = deps_.newClient([this](const std::string& path, const std::string& second, uint32_t mask, int32_t pid) {
      OnEvent(path, second, mask, pid);
    });
  }
  return *client_;
}

void FileEventListener::WatchLocked(const std::string& folder) {
  hublog::Infof("starting monitor folder: %s", folder);
  // watchedMutex_ is not held during this call, so path checks on the receive thread need not wait
  // for it. A folder that fails here is not recorded, and the next reload treats it as new.
  if (int ret = client_->WatchDirectory(folder, kListenerWatchMask); ret != fswatch::kOk) {
    hublog::Errorf("start monitor error, folder: %s, mask: %d, ret: %d", folder, kListenerWatchMask, ret);
    return;
  }
  {
    std::lock_guard lock(watchedMutex_);
    watchedFolders_.insert(folder);
  }
  hublog::Infof("monitor started. folder: %s, mask: %d", folder, kListenerWatchMask);
}

void FileEventListener::OpenEventGate() {
  {
    std::lock_guard lock(gateMutex_);
    // Nothing in this class sets the flag back, so the gate opens once for the life of the
    // listener.
    gateOpen_ = true;
  }
  gateOpened_.notify_all();
}

std::vector<std::string> FileEventListener::WatchedFolders() const {
  std::lock_guard lock(watchedMutex_);
  // Returns a copy, so callers can loop over it while the set changes, as ReloadLocked does.
  return {watchedFolders_.begin(), watchedFolders_.end()};
}

void FileEventListener::OnEvent(const std::string& path, const std::string& second, uint32_t mask, int32_t) {
  {
    std::unique_lock lock(gateMutex_);
    gateOpened_.wait(lock, [this] { return gateOpen_ || stopping_; });
    // Woken by the destructor with the gate still closed: the event is given up. If the gate is
    // open, the event is handled even while stopping.
    if (!gateOpen_) return;
  }
  // The caller is the client's receive thread, so an exception is caught here and one failing
  // event does not keep later ones from being handled.
  try {
    hublog::Infof("on file event, folder: %s, file: %s, mask: %#v", path, second, MaskNamesLiteral(mask));
    Route(path, second, mask);
  } catch (...) {
    hubmodel::Failure failure = hubmodel::DescribeFailure(std::current_exception());
    if (failure.kind == hubmodel::Failure::Kind::Error) {
      hublog::WithError(failure.error.Text())
          .Errorf("on event error, folder: %s, file: %s, mask: %d", path, second, mask);
    }
  }
}

std::string FileEventListener::CheckedPath(const std::string& path, const std::string& what) const {
  if (path.empty()) {
    LogDropped(what, path, "empty");
    return {};
  }
  if (path.front() != '/') {
    LogDropped(what, path, "not absolute");
    return {};
  }
  // Cleaning comes before the folder comparison, so that ".." parts are resolved first:
  // /lib/../etc/x has to be judged as /etc/x, not as something below /lib.
  std::optional<std::string> cleaned = common::CleanPath(path);
  if (!cleaned) {
    LogDropped(what, path, "does not clean");
    return {};
  }
  // Held for the whole loop because a reload may insert or erase folders at the same time.
  std::lock_guard lock(watchedMutex_);
  for (const std::string& folder : watchedFolders_) {
    if (common::PathWithin(*cleaned, folder)) return *cleaned;
  }
  LogDropped(what, path, "outside the watched folders");
  return {};
}

void FileEventListener::Route(const std::string& rawPath, const std::string& second, uint32_t mask) {
  const std::string path = CheckedPath(rawPath, "path");
  if (path.empty()) return;
  const bool onDir = (mask & kEventOnDir) != 0;
  // Such a task updates the library itself.
  auto taskRuns = [&](const std::string& p) {
    if (!deps_.isSelfRunningTask(p)) return false;
    hublog::Debugf("file event of a running file task dropped, path: %s", p);
    return true;
  };
  // The task lookup is skipped for directories, whose table has no running-task row. For a file it
  // runs before the table is consulted, whatever the mask.
  const EventRoute& row = RouteOf(mask, !onDir && taskRuns(path));
  // The new path of a rename, or "" (logged) when the second name is no
  // name or leads outside the watched folders.
  auto newPath = [&]() -> std::string {
    // These bare names would join to the parent folder itself or the one above it: /a/b.jpg with
    // ".." gives /a/.., which is no new file name.
    if (second.find('/') == std::string::npos && (second.empty() || second == "." || second == "..")) {
      LogDropped("second name", second, "no file name");
      return {};
    }
    // A second name holding a slash is taken as a full path, so a relative one such as x/y is
    // dropped by CheckedPath as not absolute.
    return CheckedPath(RenamedPath(path, second), "new path");
  };
  FileEventService& events = deps_.events;
  // There is no default case, so a compiler can warn when EventCall gains a value that is not
  // handled here.
  switch (row.call) {
    case EventCall::kNone: return;
    case EventCall::kFileCloseWrite: return events.OnFileCloseWrite(path);
    case EventCall::kFileDeleted: return events.OnFileDeleted(path);
    case EventCall::kFileModified: return events.OnFileModified(path);
    case EventCall::kFileMovedIn: return events.OnFileMovedIn(path);
    case EventCall::kFileMovedOut: return events.OnFileMovedOut(path);
    case EventCall::kFileMoved: {
      const std::string to = newPath();
      // The running-task row covered only the old path, so the new one is checked here: a task
      // working on either end of the rename suppresses the call.
      if (to.empty() || taskRuns(to)) return;
      return events.OnFileMoved(path, to);
    }
    case EventCall::kDirDeleted: return events.OnDirDeleted(path);
    case EventCall::kDirMoved: {
      const std::string to = newPath();
      // Only the usability of the new path matters here; unlike the file case, no running task is
      // consulted.
      if (to.empty()) return;
      return events.OnDirMoved(path, to);
    }
    case EventCall::kDirMovedIn: return events.OnDirMovedIn(path);
  }
}

}  // namespace service
