#pragma once
// The file-monitor listener: keeps the platform's file monitor watching the
// top-most library folders and turns each event it reports into one call of
// the file-event service.
//
// Events are a peer's hints. Before an event is routed its path (and, for a
// rename, the new path) is cleaned lexically and must lie at or below a
// watched folder; an empty path, one holding a NUL byte, a rename's second
// name that is no usable name, or a path outside every watched folder is
// dropped with a log line. Mask bits without a name are ignored. A file
// event of a path that a running file task of this process works on is
// dropped (logged at debug level): the task updates the library itself.
//
// Events are held, never dropped, until OpenEventGate: the receive thread
// waits in OnEvent, and the client's subscription queues without limit
// meanwhile. All handling runs on the receive thread, one event at a time.
//
// Thread-safe: Start once from the start-up thread; Reload from any thread
// (reloads are serialised); OnEvent from the client's receive thread (or a
// test's).

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "fswatch-client/monitor/monitor_client.h"

namespace service {

class FileEventService;
class FolderChangeSignal;

// Event mask bits (the inotify values).
inline constexpr uint32_t kEventModify = 0x2;
inline constexpr uint32_t kEventAttrib = 0x4;
inline constexpr uint32_t kEventCloseWrite = 0x8;
inline constexpr uint32_t kEventMovedFrom = 0x40;
inline constexpr uint32_t kEventMovedTo = 0x80;
inline constexpr uint32_t kEventCreate = 0x100;
inline constexpr uint32_t kEventDeleteSub = 0x200;
inline constexpr uint32_t kEventDeleteSelf = 0x400;
inline constexpr uint32_t kEventMoveSelf = 0x800;
inline constexpr uint32_t kEventOnDir = 0x40000000;
// Every folder is watched with this mask.
inline constexpr uint32_t kListenerWatchMask = kEventOnDir | kEventDeleteSelf | kEventDeleteSub | kEventCreate |
                                               kEventMovedTo | kEventMovedFrom | kEventCloseWrite;

// The names of the set bits of `mask`, in bit table order; unnamed bits are
// left out.
std::vector<std::string> MaskNames(uint32_t mask);
// The names in the literal form the event log line prints:
// []string{"EVENT_MOVED_FROM", "EVENT_MOVED_TO"}; []string{} for none.
std::string MaskNamesLiteral(uint32_t mask);

// The folders of `folders` that lie inside no other of them (A lies inside F
// when A + "/" starts with F + "/"); exact duplicates count once. Shortest
// first; ties keep their input order.
std::vector<std::string> TopMostFolders(std::vector<std::string> folders);

// The new path of a rename event: `second` when it holds a "/", else the
// path's parent (the path cut at its last "/"; "" without one), "/" and
// `second`. No cleaning.
std::string RenamedPath(const std::string& path, const std::string& second);

// What an event becomes: a call of the file-event service, or none.
enum class EventCall {
  kNone,
  kFileCloseWrite,
  kFileDeleted,
  kFileModified,
  kFileMoved,
  kFileMovedIn,
  kFileMovedOut,
  kDirDeleted,
  kDirMoved,
  kDirMovedIn,
};

// One row of a routing table. A row is taken when every bit of `all` is
// set in the mask and, when `any` is not 0, at least one bit of `any`; a
// `runningTask` row is taken instead for a path a running file task of this
// process works on. The first row taken wins; the last row of each table
// takes every event.
struct EventRoute {
  uint32_t all = 0;
  uint32_t any = 0;
  bool runningTask = false;
  EventCall call = EventCall::kNone;
};

// The rows for events without EVENT_ON_DIR, and those with it (no running-
// task row: directories are routed whatever a task does).
std::span<const EventRoute> FileRoutes();
std::span<const EventRoute> DirRoutes();
// The row `mask` takes in its table; `runningTask` says whether the event's
// path belongs to a running file task.
const EventRoute& RouteOf(uint32_t mask, bool runningTask);

class FileEventListener {
 public:
  struct Deps {
    FileEventService& events;
    // Every library folder path of every user; may raise (hubmodel::Error).
    std::function<std::vector<std::string>()> folderPaths;
    // Whether a running file task of this process works on the path.
    std::function<bool(const std::string& path)> isSelfRunningTask;
    // Makes the client that hands events to the given handler.
    std::function<std::unique_ptr<fswatch::MonitorClient>(fswatch::EventHandler)> newClient;
    // The reload loop takes one signal per reload.
    FolderChangeSignal& folderChange;
  };

  // The process-wide listener over FileEventService::Instance(), the
  // library folders of UserFolderService, service::fileTask, the system's
  // monitor endpoints and FolderChangeChan(). Never destroyed.
  static FileEventListener& Instance();

  explicit FileEventListener(Deps deps);
  // The reload loop ends only when its signal is closed: close it first.
  ~FileEventListener();
  FileEventListener(const FileEventListener&) = delete;
  FileEventListener& operator=(const FileEventListener&) = delete;

  // The first watch (app.fmonitor.enabled, app.fmonitor.testdir; "/vol0"
  // folders included), then the reload loop on its own thread. Returns
  // after the first watch. Call once. A missing folder table (a new library)
  // means no folders; any other failure inside is caught and logged.
  void Start();
  // Brings the watch list in line with the top-most library folders:
  // watches the new ones (never one starting with "/vol0"), unwatches those
  // no longer wanted. A failure inside is caught and logged.
  void Reload();
  // The client's callback: logs the event, checks its paths and routes it
  // (see the tables). Waits while the gate is closed. A failure raised by
  // the file-event service is caught and logged; nothing escapes.
  void OnEvent(const std::string& path, const std::string& second, uint32_t mask, int32_t pid);

  // Lets the held events through, and every later one at once. Idempotent.
  void OpenEventGate();

  // The folders watched now, sorted.
  std::vector<std::string> WatchedFolders() const;

 private:
  // The client, made on first use. Needs reloadLock_.
  fswatch::MonitorClient& ClientLocked();
  // One watch, its log lines, and the folder into watchedFolders_ on
  // success. Needs reloadLock_ and a client.
  void WatchLocked(const std::string& folder);
  void ReloadLocked();
  void ReloadLoop();
  // The cleaned path when it is usable and lies at or below a watched
  // folder; "" (logged) otherwise.
  std::string CheckedPath(const std::string& path, const std::string& what) const;
  void Route(const std::string& path, const std::string& second, uint32_t mask);

  Deps deps_;
  std::unique_ptr<fswatch::MonitorClient> client_;  // under reloadLock_
  mutable std::mutex watchedMutex_;
  std::set<std::string> watchedFolders_;
  std::mutex reloadLock_;
  std::mutex gateMutex_;
  std::condition_variable gateOpened_;
  bool gateOpen_ = false;
  bool stopping_ = false;  // the destructor lets held events go unhandled
  std::thread reloadLoop_;
};

}  // namespace service
