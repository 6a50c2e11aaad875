/*
 * Carries calls over unix stream sockets, with concurrent calls to one service sharing a socket. A
 * call registers a slot under its session number, writes its bytes, then sleeps until the receive
 * thread fills that slot, the wait runs out or the connection ends. Replies may arrive in a
 * different order from the calls, because the session number pairs them up. A connection that has
 * ended is not revived: it leaves the cache, and a later lookup dials a replacement.
 */
#include "vesk-rpc/internal/rpc_connection.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <shared_mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "hubfmt/printf.h"
#include "hubtime/period.h"
#include "vesk-rpc/internal/packet/rpc_packet.h"
#include "vesk-rpc/internal/packet/vesk_srv_packet.h"

namespace vrpcbase {
namespace {

using hubmodel::Error;
using hubmodel::Fail;
using PacketResult = hubmodel::Result<std::unique_ptr<vrpcpacket::Packet>>;

// The largest single read, 262144 bytes, and so also the most the buffer grows ahead of bytes that
// have really arrived.
constexpr size_t kReadPiece = 0x40000;

// The transparent comparator lets a string_view look up an id without building a string. Erasing
// an entry drops only the cache's own reference; calls and the receive thread hold theirs.
struct Cache {
  std::shared_mutex mu;
  std::map<std::string, std::shared_ptr<RpcConnection>, std::less<>> connections;
};

// Never destroyed: receive threads may still end (and leave the cache)
// while the process exits.
Cache& TheCache() {
  static Cache* cache = new Cache();
  return *cache;
}

std::string ErrnoText(int err) { return std::strerror(err); }

}  // namespace

std::optional<std::chrono::milliseconds> CallTimeout(int seconds) {
  if (seconds <= 0) return std::nullopt;
  return hubtime::Period(hubfmt::Sprintf("vrpc-timeout-%ds", seconds), std::chrono::seconds(seconds));
}

RpcConnection::RpcConnection(vrpcsrv::ServiceInfo info, int fd) : SrvInfo(std::move(info)), fd_(fd) {}

// Runs once the cache, the callers and the receive thread have all let go, so nobody can still be
// reading or writing the descriptor.
RpcConnection::~RpcConnection() { ::close(fd_); }

hubmodel::Result<std::shared_ptr<RpcConnection>> RpcConnection::Dial(const vrpcsrv::ServiceInfo& info) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // A path as long as the array is refused too, since one byte must stay for the terminating zero,
  // which the zeroed address supplies.
  if (info.UDS.empty() || info.UDS.size() >= sizeof(addr.sun_path)) {
    return Fail(Error(hubfmt::Sprintf("dial unix %v: invalid socket path", info.UDS)));
  }
  std::memcpy(addr.sun_path, info.UDS.data(), info.UDS.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(Error(hubfmt::Sprintf("dial unix %v: socket: %v", info.UDS, ErrnoText(errno))));
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
    // Saved first, because close may overwrite errno.
    int err = errno;
    ::close(fd);
    return Fail(Error(hubfmt::Sprintf("dial unix %v: connect: %v", info.UDS, ErrnoText(err))));
  }
  // The object owns the descriptor from here on, so the failure path below shuts it down but
  // leaves closing to the destructor.
  std::shared_ptr<RpcConnection> connection(new RpcConnection(info, fd));
  try {
    // Started here and not in the constructor: shared_from_this needs a shared_ptr that already
    // owns the object.
    connection->ReceiveLoop();
  } catch (const std::system_error& e) {
    connection->Close();
    return Fail(Error(hubfmt::Sprintf("dial unix %v: start receive thread: %v", info.UDS, e.what())));
  }
  return connection;
}

void RpcConnection::ReceiveLoop() {
  // The thread keeps its connection alive until it has finished with it.
  std::thread([self = shared_from_this()] { self->Receive(); }).detach();
}

// The shutdown wakes a recv blocked in the receive thread. That thread, not this method, then
// fails the waiting calls.
void RpcConnection::Close() {
  connected_.store(false);
  ::shutdown(fd_, SHUT_RDWR);
}

hubmodel::Status RpcConnection::addChannel(uint64_t session, std::shared_ptr<Slot> slot) {
  std::lock_guard lock(chansMtx_);
  // Tested under the mutex that Receive holds when it sets ended_, so a slot is either registered
  // in time to be woken or refused here; none can wait on a finished thread.
  if (ended_) return Fail(Error("VRPC connection closed"));
  // A session number that is already waiting keeps its first slot, and the second call fails.
  if (!channels_.emplace(session, std::move(slot)).second) return Fail(Error("VRPC internal error"));
  return {};
}

void RpcConnection::removeChannel(uint64_t session) {
  std::lock_guard lock(chansMtx_);
  channels_.erase(session);
}

// Fills a slot once at most: a second reply for a session, or one arriving after its call gave up,
// finds no empty slot and is dropped.
void RpcConnection::Deliver(uint64_t session, PacketResult reply) {
  {
    std::lock_guard lock(chansMtx_);
    auto it = channels_.find(session);
    if (it != channels_.end() && !it->second->reply) {
      it->second->reply = std::move(reply);
      // All calls wait on one condition variable, so waking just one could wake the wrong call and
      // leave the right one asleep.
      chansCv_.notify_all();
      return;
    }
  }
  // A decoding failure without a waiting call adds no line here, as Receive has already printed
  // it.
  if (reply) vrpcpacket::PrintStdout(hubfmt::Sprintf("[VRPC] not found session %v\n", session));
}

// Sends without blocking and polls when the socket is full, which lets the deadline end a stalled
// write. The caller holds socketMtx_ so that the bytes of two calls do not mix. False may mean
// that part of the message has gone out.
bool RpcConnection::WriteAll(std::string_view bytes, std::optional<std::chrono::steady_clock::time_point> deadline) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE, which
    // by default ends the process.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      bytes.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return false;
    int waitMs = -1;
    if (deadline) {
      // Rounded up, so 0.4 ms left still polls for 1 ms instead of counting as expired.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      // The cap, about 12 days, keeps the value inside poll's int; a longer wait simply goes round
      // the loop again.
      waitMs = static_cast<int>(std::min<int64_t>(left.count(), 1 << 30));
    }
    pollfd p{fd_, POLLOUT, 0};
    if (::poll(&p, 1, waitMs) < 0 && errno != EINTR) return false;
  }
  return true;
}

PacketResult RpcConnection::SendInSync(uint64_t session, std::string_view bytes, int seconds) {
  const auto timeout = CallTimeout(seconds);
  auto slot = std::make_shared<Slot>();
  std::unique_lock socketLock(socketMtx_);
  if (!connected_.load()) return Fail(Error("VRPC connection closed"));
  // Registered before the write, because the reply can arrive before WriteAll returns.
  if (auto added = addChannel(session, slot); !added) return Fail(added.error());
  // Frees the session number on every way out. It is declared before the channel lock below, so
  // that lock is destroyed first; in the other order removeChannel would lock a mutex this thread
  // already holds.
  struct SlotGuard {
    RpcConnection* c;
    uint64_t session;
    ~SlotGuard() { c->removeChannel(session); }
  } guard{this, session};

  std::optional<std::chrono::steady_clock::time_point> deadline;
  if (timeout) deadline = std::chrono::steady_clock::now() + *timeout;
  if (!WriteAll(bytes, deadline)) {
    // A partly sent message would make the peer read the next call's bytes as the rest of this
    // one, so the connection cannot be used again.
    Close();
    // Released first, so the cache lock is not taken while the socket mutex is held.
    socketLock.unlock();
    removeConnection(SrvInfo.ID, this);
    return Fail(Error("VRPC write error"));
  }
  socketLock.unlock();

  std::unique_lock lock(chansMtx_);
  // Wake-ups meant for other calls also arrive here; the predicate sends this call back to sleep
  // after them.
  auto done = [&] { return slot->reply.has_value() || ended_; };
  if (timeout) {
    chansCv_.wait_for(lock, *timeout, done);
  } else {
    chansCv_.wait(lock, done);
  }
  // A reply already in the slot is used even if the connection has ended since.
  if (!slot->reply) return Fail(ended_ ? endReason_ : Error("VRPC read timeout"));
  PacketResult reply = std::move(*slot->reply);
  lock.unlock();
  if (!reply) return reply;
  if ((*reply)->SessionId() != session) return Fail(Error("VRPC internal error"));
  return reply;
}

// The only reader of the socket. A bad body fails just its own call, because its announced length
// has been consumed and the next header follows; after a bad header the next boundary is unknown,
// so the loop ends.
void RpcConnection::Receive() {
  const bool system = SrvInfo.Type != 0;
  const size_t headerLength = system ? vrpcpacket::kVeskSrvReplyHeaderLength : vrpcpacket::kRpcHeaderLength;

  // Reads `length` more bytes into `buffer` in bounded pieces: the buffer
  // grows with what arrives, not with what a peer's length field announces.
  // Why the stream ended, for the calls left without a reply.
  Error endReason("VRPC connection closed");
  auto readInto = [this, &endReason](std::string& buffer, size_t length, bool reportErrors) {
    size_t target = buffer.size() + length;
    while (buffer.size() < target) {
      size_t have = buffer.size();
      // A body of 600000 bytes takes at least three reads, of at most 262144, 262144 and 75712
      // bytes.
      size_t piece = std::min(target - have, kReadPiece);
      buffer.resize(have + piece);
      ssize_t n = ::recv(fd_, buffer.data() + have, piece, 0);
      if (n < 0 && errno == EINTR) {
        buffer.resize(have);
        continue;
      }
      if (n <= 0) {
        const int err = errno;
        if (n < 0 && reportErrors) vrpcpacket::PrintStdout(hubfmt::Sprintf("Received error: %v\n", ErrnoText(err)));
        buffer.resize(have);
        // Close() clears connected_ before it shuts the socket down: an end
        // seen afterwards is ours, not the peer's.
        if (!connected_.load()) {
          endReason = Error("VRPC connection closed");
        } else if (n == 0) {
          endReason = Error("VRPC connection closed by the peer");
        } else {
          endReason = Error(hubfmt::Sprintf("VRPC read error: %v", ErrnoText(err)));
        }
        return false;
      }
      buffer.resize(have + static_cast<size_t>(n));
    }
    return true;
  };

  std::optional<std::pair<uint64_t, Error>> lastWords;
  while (connected_.load()) {
    std::string header;
    // Read errors are not printed here, between replies, but are printed once a body is under way.
    if (!readInto(header, headerLength, false)) break;
    std::unique_ptr<vrpcpacket::Packet> packet;
    if (system) {
      packet = std::make_unique<vrpcpacket::VeskSrvPacket>();
    } else {
      packet = std::make_unique<vrpcpacket::RpcPacket>();
    }
    if (auto decoded = packet->UnserializeHeader(header); !decoded) {
      vrpcpacket::PrintStdout(hubfmt::Sprintf("[VRPC] UnserializeHeader error, '%v'\n", decoded.error().Text()));
      // The stream is out of step from here: end the connection, then tell
      // the call this reply was meant for why.
      lastWords.emplace(packet->SessionId(), decoded.error());
      endReason = Error(hubfmt::Sprintf("VRPC connection dropped after a badly framed reply: %v", decoded.error().Text()));
      break;
    }
    std::string body;
    if (!readInto(body, packet->BodyLength(), true)) break;
    const uint64_t session = packet->SessionId();
    if (auto decoded = packet->UnserializeBody(std::move(body)); !decoded) {
      vrpcpacket::PrintStdout(hubfmt::Sprintf("[VRPC] UnserializeBody error, '%v'\n", decoded.error().Text()));
      Deliver(session, Fail(decoded.error()));
      continue;
    }
    Deliver(session, std::move(packet));
  }

  // The connection is marked dead and leaves the cache before any call is woken, so a caller that
  // retries at once does not get it back.
  connected_.store(false);
  removeConnection(SrvInfo.ID, this);
  ::shutdown(fd_, SHUT_RDWR);
  {
    std::lock_guard lock(chansMtx_);
    // The call whose header was bad gets the decoding error itself; the others get the general end
    // reason.
    if (lastWords) {
      auto it = channels_.find(lastWords->first);
      if (it != channels_.end() && !it->second->reply) it->second->reply = Fail(lastWords->second);
    }
    endReason_ = std::move(endReason);
    ended_ = true;
  }
  // Calls still waiting have no reply coming: wake them now, not at their time-out.
  chansCv_.notify_all();
}

hubmodel::Result<std::shared_ptr<RpcConnection>> NewRpcConnection(std::string_view serviceId) {
  Cache& cache = TheCache();
  {
    std::shared_lock lock(cache.mu);
    auto it = cache.connections.find(serviceId);
    if (it != cache.connections.end() && it->second->Connected()) return it->second;
  }
  // Looked up again because another caller may have dialled between the two locks. The exclusive
  // lock is held while dialling, so callers of the same id end up sharing one connection.
  std::unique_lock lock(cache.mu);
  auto it = cache.connections.find(serviceId);
  if (it != cache.connections.end() && it->second->Connected()) return it->second;
  auto info = vrpcsrv::GetServiceInfo(serviceId);
  if (!info) return Fail(Error(hubfmt::Sprintf("VRPC service id '%v' not found", serviceId)));
  auto connection = RpcConnection::Dial(*info);
  if (!connection) return Fail(connection.error());
  // Replaces a dead entry whose receive thread has not removed it yet.
  cache.connections.insert_or_assign(std::string(serviceId), *connection);
  return *connection;
}

std::shared_ptr<RpcConnection> getConnection(std::string_view serviceId) {
  Cache& cache = TheCache();
  std::shared_lock lock(cache.mu);
  auto it = cache.connections.find(serviceId);
  return it == cache.connections.end() ? nullptr : it->second;
}

// The pointer comparison matters when a replacement is already cached: the old connection's late
// removal must not evict the new one.
void removeConnection(std::string_view serviceId, const RpcConnection* connection) {
  Cache& cache = TheCache();
  std::unique_lock lock(cache.mu);
  auto it = cache.connections.find(serviceId);
  if (it != cache.connections.end() && it->second.get() == connection) cache.connections.erase(it);
}

void ForgetConnectionsForTest() {
  Cache& cache = TheCache();
  std::unique_lock lock(cache.mu);
  for (auto& [id, connection] : cache.connections) connection->Close();
  cache.connections.clear();
}

}  // namespace vrpcbase
