/*
 * Watches directory trees with inotify on request and publishes what happens in them as
 * FlatBuffers messages. Start binds a ROUTER socket for commands and an XPUB socket for events,
 * then hands both to a thread running Loop::Run. That thread owns the sockets, the watches and the
 * fault counters; other threads reach it through the pending configuration, the stop flag and an
 * eventfd that wakes its poll. Commands go through Execute to AddTree or RemoveTree. Inotify
 * events go through OnInotify to Publish and Send, where event faults strike, and FlushDue
 * finishes whatever had to wait.
 */
#include "fmonitor/server.h"

#include <flatbuffers/flatbuffers.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <map>
#include <vector>
#include <zmq.hpp>
#include <zmq_addon.hpp>

#include "common/request_log.h"
#include "hubfmt/printf.h"
#include "hubtime/period.h"

namespace sim::fmonitor {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The slots of the two tables, as vtable entry offsets.
constexpr flatbuffers::voffset_t kCommandId = 4, kCommandMask = 8, kCommandPath = 14;
// A field's vtable entry lies at 4 + 2 * its index, since two 16-bit sizes come first: 4, 6 and 8
// are fields 0, 1 and 2.
constexpr flatbuffers::voffset_t kEventFolders = 4, kEventFiles = 6, kEventRecords = 8;
constexpr uint32_t kCommandCode = 101;

// The 12-byte record, written here from its byte table.
FLATBUFFERS_MANUALLY_ALIGNED_STRUCT(4) WireRecord {
 public:
  // EndianScalar stores each value little-endian, as FlatBuffers lays it out, whatever the host's
  // byte order.
  WireRecord(uint16_t folder, uint16_t file, uint32_t mask, int32_t pid)
      : folder_(flatbuffers::EndianScalar(folder)),
        file_(flatbuffers::EndianScalar(file)),
        mask_(flatbuffers::EndianScalar(mask)),
        pid_(flatbuffers::EndianScalar(pid)) {}

 private:
  // The order of the members is the wire layout: 2 + 2 + 4 + 4 = 12 bytes without padding, which
  // the macro below checks when compiling.
  uint16_t folder_;
  uint16_t file_;
  uint32_t mask_;
  int32_t pid_;
};
FLATBUFFERS_STRUCT_END(WireRecord, 12);

// Watches also follow the tree: new and moved directories are watched too.
constexpr uint32_t kTracking = IN_CREATE | IN_MOVED_FROM | IN_MOVED_TO | IN_ONLYDIR;

// Reads a little-endian number from its top byte down: 65 00 00 00 in hexadecimal gives 101. The
// caller must make sure that four bytes exist at `at`.
uint32_t Le32(const std::string& b, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(b[at + i]);
  return v;
}

std::string Le32Bytes(uint32_t v) {
  std::string out;
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  return out;
}

std::string WithoutTrailingSlash(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// The "/" check keeps siblings apart: "/a/b" is under "/a", but "/ab" is not.
bool Under(const std::string& path, const std::string& base) {
  return path == base || (path.size() > base.size() && path.starts_with(base) && path[base.size()] == '/');
}

struct ParsedCommand {
  int16_t id = 0;
  uint32_t mask = 0;
  std::string path;
};

// A frame is a little-endian code, a little-endian payload length and the payload, a FlatBuffers
// table. Both numbers and the table's structure are checked before a field is read, because the
// FlatBuffers getters follow offsets without checking them.
std::expected<ParsedCommand, std::string> ParseCommand(const std::string& frame) {
  if (frame.size() < 8) return std::unexpected(hubfmt::Sprintf("frame of %v bytes", frame.size()));
  uint32_t code = Le32(frame, 0);
  uint32_t length = Le32(frame, 4);
  if (code != kCommandCode) return std::unexpected(hubfmt::Sprintf("command code %v", code));
  if (length != frame.size() - 8) {
    return std::unexpected(hubfmt::Sprintf("payload length %v, but %v bytes follow", length, frame.size() - 8));
  }
  const auto* payload = reinterpret_cast<const uint8_t*>(frame.data()) + 8;
  flatbuffers::Verifier verifier(payload, length);
  // The root offset takes the first four bytes; VerifyOffset gives 0 when it points outside the
  // payload.
  if (length < 4 || verifier.VerifyOffset(0) == 0) return std::unexpected("payload without a root table");
  const auto* table = flatbuffers::GetRoot<flatbuffers::Table>(payload);
  bool ok = table->VerifyTableStart(verifier) && table->VerifyField<int16_t>(verifier, kCommandId, 2) &&
            table->VerifyField<int16_t>(verifier, 6, 2) && table->VerifyField<uint32_t>(verifier, kCommandMask, 4) &&
            table->VerifyField<uint32_t>(verifier, 10, 4) && table->VerifyField<uint32_t>(verifier, 12, 4) &&
            table->VerifyOffset(verifier, kCommandPath) &&
            verifier.VerifyString(table->GetPointer<const flatbuffers::String*>(kCommandPath));
  if (!ok) return std::unexpected("payload is no Command table");
  ParsedCommand c;
  c.id = table->GetField<int16_t>(kCommandId, 0);
  c.mask = table->GetField<uint32_t>(kCommandMask, 0);
  if (const auto* path = table->GetPointer<const flatbuffers::String*>(kCommandPath)) c.path = path->str();
  return c;
}

// Strings and vectors are finished before StartTable, because FlatBuffers does not allow building
// them inside an open table. A missing list yields a null offset, which AddOffset skips, so the
// field is absent; an empty list still gives a vector of length 0.
std::string BuildEvent(const std::optional<std::vector<std::string>>& folders,
                       const std::optional<std::vector<std::string>>& files, const std::vector<Record>& records) {
  flatbuffers::FlatBufferBuilder b;
  auto texts = [&](const std::optional<std::vector<std::string>>& list) {
    flatbuffers::Offset<flatbuffers::Vector<flatbuffers::Offset<flatbuffers::String>>> none;
    if (!list) return none;
    std::vector<flatbuffers::Offset<flatbuffers::String>> offsets;
    for (const std::string& s : *list) offsets.push_back(b.CreateString(s));
    return b.CreateVector(offsets);
  };
  auto folderVec = texts(folders);
  auto fileVec = texts(files);
  std::vector<WireRecord> wire;
  for (const Record& r : records) wire.emplace_back(r.folder, r.file, r.mask, r.pid);
  auto recordVec = b.CreateVectorOfStructs(wire.data(), wire.size());
  auto start = b.StartTable();
  b.AddOffset(kEventFolders, folderVec);
  b.AddOffset(kEventFiles, fileVec);
  b.AddOffset(kEventRecords, recordVec);
  b.Finish(flatbuffers::Offset<flatbuffers::Table>(b.EndTable(start)));
  return std::string(reinterpret_cast<const char*>(b.GetBufferPointer()), b.GetSize());
}

// Start binds to this address and RemoveSockets unlinks the path from SocketPath, so the two must
// keep naming the same file.
std::string Endpoint(const char* suffix) { return std::string("ipc://") + kSocketDir + "/" + kChannel + suffix; }
std::string SocketPath(const char* suffix) { return std::string(kSocketDir) + "/" + kChannel + suffix; }

}  // namespace

// The server's state and the code of its thread. Start fills in the sockets and descriptors before
// the thread exists; from then on the second group of members belongs to the thread alone and
// needs no lock.
struct Server::Loop {
  explicit Loop(Config c) { Apply(std::move(c)); }

  // Shared with the signal thread.
  std::mutex pendingMutex;
  // Holds at most one configuration: a second reload that comes before the loop takes the first
  // replaces it.
  std::optional<Config> pending;
  std::atomic<bool> stop{false};
  // An eventfd in the poll set; Reload and the destructor write to it to end a wait that might
  // otherwise last forever.
  int wakeFd = -1;

  // Loop thread only.
  Config config;
  int commandFaultLeft = 0;
  int eventFaultLeft = 0;
  int inotifyFd = -1;
  // Declared before the sockets so that it is destroyed after them: closing a context blocks while
  // one of its sockets is open.
  zmq::context_t context;
  std::optional<zmq::socket_t> router;
  std::optional<zmq::socket_t> xpub;
  struct Watch {
    std::string path;
    // Kept apart from the kernel's mask, which also has the kTracking bits; OnInotify filters by
    // this one.
    uint32_t mask;  // the bits asked for
  };
  std::map<int, Watch> watches;
  // A reply held for a late_reply fault, with the frames that route it back to its sender.
  struct HeldReply {
    Clock::time_point due;
    std::vector<zmq::message_t> envelope;
    std::string reply;
  };
  std::vector<HeldReply> late;
  // The first half of a rename, waiting for the IN_MOVED_TO with the same cookie. It goes out
  // alone when `due` passes.
  struct MoveHalf {
    std::string dir, name;
    uint32_t mask;   // the event's bits
    uint32_t asked;  // the watch's
    Clock::time_point due;
  };
  std::map<uint32_t, MoveHalf> moves;  // by cookie

  // Replacing the configuration also restarts both fault counts, even if the new file equals the
  // old one. A count above 0 implies that the matching optional is set, which ReadCommands and
  // Send rely on when they dereference it.
  void Apply(Config c) {
    config = std::move(c);
    commandFaultLeft = config.commandFault ? config.commandFault->times : 0;
    eventFaultLeft = config.eventFault ? config.eventFault->count : 0;
  }

  void Run() {
    while (!stop) {
      zmq::pollitem_t items[] = {{nullptr, wakeFd, ZMQ_POLLIN, 0},
                                 {static_cast<void*>(*router), 0, ZMQ_POLLIN, 0},
                                 {static_cast<void*>(*xpub), 0, ZMQ_POLLIN, 0},
                                 {nullptr, inotifyFd, ZMQ_POLLIN, 0}};
      try {
        zmq::poll(items, 4, NextWait());
      } catch (const zmq::error_t& e) {
        if (e.num() == EINTR) continue;
        throw;
      }
      // The configuration first: a reload that set a fault precedes the
      // command that a test sends after it.
      if (items[0].revents) TakeConfig();
      if (items[1].revents) ReadCommands();
      if (items[2].revents) ReadSubscriptions();
      if (items[3].revents) ReadInotify();
      FlushDue();
    }
  }

  // The time until the earliest held reply or move half is due. With nothing held it is -1, which
  // makes poll wait without limit; a time already past must therefore become 0 and not stay
  // negative.
  std::chrono::milliseconds NextWait() const {
    std::optional<Clock::time_point> next;
    for (const auto& h : late) next = next ? std::min(*next, h.due) : h.due;
    for (const auto& [cookie, m] : moves) next = next ? std::min(*next, m.due) : m.due;
    if (!next) return std::chrono::milliseconds(-1);
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(*next - Clock::now());
    return std::max(wait, std::chrono::milliseconds(0));
  }

  void TakeConfig() {
    uint64_t n = 0;
    // Reading resets the eventfd to 0, so several wakes fold into one. An empty eventfd is no
    // reason to stop: the pending configuration is looked at all the same.
    if (read(wakeFd, &n, sizeof n) < 0 && errno != EAGAIN) return;
    std::optional<Config> next;
    {
      std::lock_guard lock(pendingMutex);
      // Takes the configuration and leaves the slot empty, holding the lock only for the swap and
      // not while events are published.
      next.swap(pending);
    }
    // Nothing is pending when the destructor did the waking, or when an earlier round already took
    // the configuration.
    if (!next) return;
    Apply(std::move(*next));
    for (const Inject& in : config.inject) {
      if (in.raw) {
        LogLine(hubfmt::Sprintf("inject raw %v bytes", in.raw->size()));
        Send(*in.raw);
        continue;
      }
      for (const Record& r : in.records) {
        LogLine(hubfmt::Sprintf("inject record folder=%v file=%v mask=0x%x pid=%v", r.folder, r.file, r.mask, r.pid));
      }
      Send(BuildEvent(in.folders, in.files, in.records));
    }
  }

  // Reads until no command is waiting. The ROUTER socket puts the sender's identity in front of
  // the frames, and a REQ client adds an empty delimiter before its request.
  void ReadCommands() {
    while (true) {
      std::vector<zmq::message_t> frames;
      if (!zmq::recv_multipart(*router, std::back_inserter(frames), zmq::recv_flags::dontwait)) return;
      // The routing envelope is every frame up to the empty delimiter.
      size_t delimiter = 0;
      while (delimiter < frames.size() && frames[delimiter].size() != 0) ++delimiter;
      // Also catches a message without a delimiter, where the search stopped at frames.size().
      if (delimiter + 1 >= frames.size()) {
        LogLine("bad command: no request frame");
        continue;
      }
      std::string body = frames[delimiter + 1].to_string();
      // What remains, identity and delimiter, is the envelope that SendReply needs to address the
      // answer.
      frames.resize(delimiter + 1);
      // Runs before the fault is looked at, so a command whose reply is withheld or late has still
      // taken effect.
      uint32_t result = Execute(body);
      std::string reply = Le32Bytes(result);
      if (commandFaultLeft > 0) {
        --commandFaultLeft;
        if (config.commandFault->kind == CommandFault::Kind::NoReply) {
          LogLine("reply held back");
          continue;
        }
        LogLine(hubfmt::Sprintf("reply late by %v ms", config.commandFault->delayMs));
        late.push_back({Clock::now() + std::chrono::milliseconds(config.commandFault->delayMs), std::move(frames),
                        std::move(reply)});
        continue;
      }
      SendReply(std::move(frames), reply);
    }
  }

  // A failed send is logged and not thrown on, so one lost client does not end the loop.
  void SendReply(std::vector<zmq::message_t> envelope, const std::string& reply) {
    envelope.emplace_back(reply.data(), reply.size());
    try {
      zmq::send_multipart(*router, envelope, zmq::send_flags::dontwait);
    } catch (const zmq::error_t& e) {
      LogLine(hubfmt::Sprintf("reply failed: %v", e.what()));
    }
  }

  // 0 done; 1 the path cannot be watched; 2 a bad command; 3 an unknown id.
  uint32_t Execute(const std::string& frame) {
    auto command = ParseCommand(frame);
    if (!command) {
      LogLine("bad command: " + command.error());
      return 2;
    }
    LogLine(hubfmt::Sprintf("command id=%v mask=0x%x path=%v", command->id, command->mask, command->path));
    if (command->id == 2) return AddTree(WithoutTrailingSlash(command->path), command->mask) ? 0 : 1;
    if (command->id == 5) {
      RemoveTree(WithoutTrailingSlash(command->path));
      return 0;
    }
    LogLine(hubfmt::Sprintf("unknown command id %v", command->id));
    return 3;
  }

  // The kernel gives one descriptor per directory, so watching it again returns the same one and
  // IN_MASK_ADD adds to its bits. The entry follows suit: asked 0x100 first and 0x200 later, it
  // holds 0x300. IN_ONLYDIR makes the call fail for a path that is no directory.
  bool AddWatch(const std::string& path, uint32_t asked) {
    int wd = inotify_add_watch(inotifyFd, path.c_str(), (asked & IN_ALL_EVENTS) | kTracking | IN_MASK_ADD);
    if (wd < 0) {
      LogLine(hubfmt::Sprintf("watch failed: %v: %v", path, std::strerror(errno)));
      return false;
    }
    auto [it, added] = watches.try_emplace(wd, Watch{path, asked});
    if (!added) it->second = {path, it->second.mask | asked};
    return true;
  }

  // Each directory is watched before its contents are listed, so a subdirectory made meanwhile is
  // found by the walk, reported as IN_CREATE, or both; AddWatch merges the repeat. Only a failure
  // at the root makes the result false; below it, failures are logged and passed over.
  bool AddTree(const std::string& root, uint32_t asked) {
    if (!AddWatch(root, asked)) return false;
    std::error_code ec;
    fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec);
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      // symlink_status does not follow links, so a link to a directory is not watched.
      if (it->symlink_status(ec).type() == fs::file_type::directory) AddWatch(it->path().string(), asked);
    }
    return true;
  }

  // Entries go at once; the IN_IGNORED that the kernel sends for each removed watch then finds no
  // entry and is passed over in OnInotify.
  void RemoveTree(const std::string& root) {
    for (auto it = watches.begin(); it != watches.end();) {
      if (Under(it->second.path, root)) {
        inotify_rm_watch(inotifyFd, it->first);
        it = watches.erase(it);
      } else {
        ++it;
      }
    }
  }

  // A kernel watch follows the directory itself and survives a rename, so only the stored text
  // changes: moving "/a/x" to "/b" turns "/a/x/y" into "/b/y".
  void RenameTree(const std::string& from, const std::string& to) {
    for (auto& [wd, w] : watches) {
      if (Under(w.path, from)) w.path = to + w.path.substr(from.size());
    }
  }

  void ReadSubscriptions() {
    while (true) {
      zmq::message_t m;
      if (!xpub->recv(m, zmq::recv_flags::dontwait)) return;
      if (m.size() == 0) continue;
      // An XPUB socket receives subscriptions as messages whose first byte is 1 to subscribe and 0
      // to unsubscribe.
      LogLine(static_cast<const char*>(m.data())[0] == 1 ? "subscribed" : "unsubscribed");
    }
  }

  void ReadInotify() {
    alignas(inotify_event) char buf[64 * 1024];
    while (true) {
      ssize_t n = read(inotifyFd, buf, sizeof buf);
      // The descriptor is non-blocking, so a failed read normally means that the queue is empty.
      if (n <= 0) return;
      for (char* p = buf; p < buf + n;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(p);
        // Records vary in length: `len` counts the name with its padding of NUL bytes, which the
        // string built below leaves out.
        p += sizeof(inotify_event) + ev->len;
        OnInotify(*ev, ev->len > 0 ? std::string(ev->name) : std::string());
      }
    }
  }

  // Keeps the watches in step with the tree and publishes the bits that were asked for. Renames
  // within the watched trees become one event, so the first half is stored in `moves` until its
  // partner arrives.
  void OnInotify(const inotify_event& ev, const std::string& name) {
    // Comes before the lookup because an overflow belongs to no watch; its descriptor is -1.
    if (ev.mask & IN_Q_OVERFLOW) {
      LogLine("inotify queue overflow");
      return;
    }
    auto it = watches.find(ev.wd);
    if (it == watches.end()) return;
    // The kernel has dropped the watch, for instance because the directory was deleted, and its
    // descriptor means nothing from here on.
    if (ev.mask & IN_IGNORED) {
      watches.erase(it);
      return;
    }
    // Copied, because RenameTree and AddTree below can rewrite the entry.
    const std::string dir = it->second.path;
    const uint32_t asked = it->second.mask;
    const std::string full = name.empty() ? dir : dir + "/" + name;
    const uint32_t isDir = ev.mask & IN_ISDIR;
    if (ev.mask & IN_MOVED_FROM) {
      moves[ev.cookie] = {dir, name, ev.mask, asked, Clock::now() + hubtime::Period("fmonitor-sim-move-pair", std::chrono::milliseconds(200))};
      return;
    }
    if (ev.mask & IN_MOVED_TO) {
      if (auto m = moves.find(ev.cookie); m != moves.end()) {
        MoveHalf from = std::move(m->second);
        moves.erase(m);
        std::string oldFull = from.dir + "/" + from.name;
        if (isDir) RenameTree(oldFull, full);
        if ((asked | from.asked) & (IN_MOVED_FROM | IN_MOVED_TO)) {
          // The folder field carries the whole old path. Renaming "/w/a" to "/w/b" publishes
          // "/w/a" with "b"; moving it to "/w/sub/b" publishes "/w/a" with "/w/sub/b".
          Publish(oldFull, from.dir == dir ? name : full, IN_MOVED_FROM | IN_MOVED_TO | isDir);
        }
        return;
      }
      // No first half is stored, so the directory is new to the watches and gets its own. The
      // event then goes on below as an ordinary one.
      if (isDir) AddTree(full, asked);
    }
    if (isDir && (ev.mask & IN_CREATE)) AddTree(full, asked);
    // Removes events that arrive only because of kTracking: with 0x2 asked, a creation (0x100)
    // leaves 0 and is not published.
    uint32_t bits = ev.mask & asked & IN_ALL_EVENTS;
    if (bits != 0) Publish(dir, name, bits | isDir);
  }

  // Runs last in each round, after ReadInotify, so a partner that arrived in the same round is
  // paired before its first half can expire.
  void FlushDue() {
    auto now = Clock::now();
    for (auto it = late.begin(); it != late.end();) {
      if (it->due > now) {
        ++it;
        continue;
      }
      SendReply(std::move(it->envelope), it->reply);
      it = late.erase(it);
    }
    for (auto it = moves.begin(); it != moves.end();) {
      if (it->second.due > now) {
        ++it;
        continue;
      }
      // Moved out of every watched tree: the half goes out alone.
      const MoveHalf& m = it->second;
      if (m.asked & IN_MOVED_FROM) Publish(m.dir, m.name, IN_MOVED_FROM | (m.mask & IN_ISDIR));
      // The watches would follow the directory to its new place and keep reporting under the old
      // path.
      if (m.mask & IN_ISDIR) RemoveTree(m.dir + "/" + m.name);
      it = moves.erase(it);
    }
  }

  void Publish(const std::string& folder, const std::string& file, uint32_t mask) {
    LogLine(hubfmt::Sprintf("event folder=%v file=%v mask=0x%x pid=0", folder, file, mask));
    Send(BuildEvent(std::vector<std::string>{folder}, std::vector<std::string>{file}, {Record{0, 0, mask, 0}}));
  }

  // The single way out for events, injected ones included, so each uses up one turn of an event
  // fault. With duplicate and a count of 2, the next two events go out as four messages.
  void Send(std::string bytes) {
    int copies = 1;
    if (eventFaultLeft > 0) {
      --eventFaultLeft;
      switch (config.eventFault->kind) {
        case EventFault::Kind::Drop:
          LogLine("event fault: drop");
          return;
        case EventFault::Kind::Duplicate:
          LogLine("event fault: duplicate");
          copies = 2;
          break;
        case EventFault::Kind::Garble:
          LogLine("event fault: garble");
          // A root offset far outside any message, then noise.
          for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i < 4 ? 0xff : bytes[i] ^ 0x5a);
          break;
        case EventFault::Kind::Truncate:
          LogLine("event fault: truncate");
          bytes.resize(bytes.size() / 2);
          break;
      }
    }
    for (int i = 0; i < copies; ++i) {
      try {
        xpub->send(zmq::buffer(bytes), zmq::send_flags::dontwait);
      } catch (const zmq::error_t& e) {
        LogLine(hubfmt::Sprintf("publish failed: %v", e.what()));
      }
    }
  }
};

Server::Server(Config config) : loop_(std::make_unique<Loop>(std::move(config))) {}

// The flag is set before the wake, so the loop sees it when poll returns. The descriptors are
// closed after the join because the thread polls them until then; if Start failed early there is
// no thread to stop.
Server::~Server() {
  if (thread_.joinable()) {
    loop_->stop = true;
    uint64_t one = 1;
    if (write(loop_->wakeFd, &one, sizeof one) < 0) LogLine("wake failed");
    thread_.join();
  }
  if (loop_->inotifyFd >= 0) close(loop_->inotifyFd);
  if (loop_->wakeFd >= 0) close(loop_->wakeFd);
}

// The thread starts last: ZeroMQ sockets must not be used by two threads at once, and creating the
// thread hands over finished ones.
std::expected<void, std::string> Server::Start() {
  if (mkdir(kSocketDir, 0755) != 0 && errno != EEXIST) {
    return std::unexpected(hubfmt::Sprintf("mkdir %v: %v", kSocketDir, std::strerror(errno)));
  }
  Loop& l = *loop_;
  try {
    l.router.emplace(l.context, zmq::socket_type::router);
    // Without lingering, closing the context does not wait for messages that were never delivered.
    l.router->set(zmq::sockopt::linger, 0);
    l.router->bind(Endpoint(".cmd"));
    l.xpub.emplace(l.context, zmq::socket_type::xpub);
    l.xpub->set(zmq::sockopt::linger, 0);
    // Every subscription is reported, not only the first of a prefix.
    l.xpub->set(zmq::sockopt::xpub_verbose, 1);
    l.xpub->bind(Endpoint(".msg"));
  } catch (const zmq::error_t& e) {
    return std::unexpected(hubfmt::Sprintf("bind under %v: %v", kSocketDir, e.what()));
  }
  l.inotifyFd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  l.wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (l.inotifyFd < 0 || l.wakeFd < 0) return std::unexpected(hubfmt::Sprintf("inotify: %v", std::strerror(errno)));
  thread_ = std::thread([this] { loop_->Run(); });
  return {};
}

// The configuration is stored before the wake, so the loop finds it when it looks. The loop thread
// applies it later, possibly after this call has returned.
void Server::Reload(Config config) {
  {
    std::lock_guard lock(loop_->pendingMutex);
    loop_->pending = std::move(config);
  }
  uint64_t one = 1;
  if (write(loop_->wakeFd, &one, sizeof one) < 0) LogLine("wake failed");
}

// Results are ignored, since after a failed Start one or both files may not exist.
void Server::RemoveSockets() {
  unlink(SocketPath(".cmd").c_str());
  unlink(SocketPath(".msg").c_str());
}

}  // namespace sim::fmonitor
