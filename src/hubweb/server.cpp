#include "hubweb/server.h"

#include <poll.h>
#include <linux/sockios.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <limits>
#include <list>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "hubconfig/config.h"
#include "hubtime/period.h"
#include "hubweb/exchange.h"
#include "hubweb/init.h"
#include "hubweb/request_logger.h"
#include "hubweb/router.h"
#include "hubweb/status.h"
#include "hubweb/url.h"

namespace hubweb {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using unix_proto = net::local::stream_protocol;
using tcp = net::ip::tcp;

constexpr uint32_t kHeaderLimit = 8 * 1024;
using SteadyClock = std::chrono::steady_clock;
// What is read and dropped of a refused request before its connection closes,
// so that the client sees the answer rather than a reset.
constexpr size_t kLingerBytes = 1 << 20;

std::string_view View(beast::string_view s) { return std::string_view(s.data(), s.size()); }
beast::string_view BView(std::string_view s) { return beast::string_view(s.data(), s.size()); }

// Only a lone "chunked" frames a body this server can read; with any other
// transfer coding Beast takes the body for empty and its bytes would be
// served as the next request.
bool AcceptableTransferEncoding(const http::request_header<>& req) {
  size_t codings = 0;
  auto [first, last] = req.equal_range(http::field::transfer_encoding);
  for (auto f = first; f != last; ++f) {
    for (auto coding : http::token_list(f->value())) {
      if (!beast::iequals(coding, "chunked")) return false;
      ++codings;
    }
  }
  return codings == 1;
}

// Bytes of the header fields as sent, the line ends included.
size_t FieldBytes(const http::request_header<>& req) {
  size_t n = 0;
  for (const auto& f : req) n += f.name_string().size() + f.value().size() + 4;
  return n;
}

// A chunk line is held whole before it is parsed: it gets the header limit.
void RefuseLongChunkLine(uint64_t, beast::string_view extensions, beast::error_code& ec) {
  if (extensions.size() > kHeaderLimit) ec = http::error::header_limit;
}

bool IsParseError(const beast::error_code& ec) {
  static const auto& category = http::make_error_code(http::error::bad_method).category();
  return ec.category() == category && ec != http::error::end_of_stream && ec != http::error::partial_message &&
         ec != http::error::short_read;
}

// Whether `fd` is ready for `events` (or has failed) before `deadline`.
bool WaitReady(int fd, short events, SteadyClock::time_point deadline) {
  for (;;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, events, 0};
    int r = ::poll(&p, 1, static_cast<int>(std::min<decltype(left)>(left, std::numeric_limits<int>::max())));
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return true;  // the call that follows reports it
  }
}

// The waits of a connection's reads and writes. Deadlines use the real
// steady clock (never a test's frozen one, which would hang them).
struct Timeouts {
  hubtime::Duration header;       // request line and headers, whole
  hubtime::Duration header_rate;  // a head brings its bytes at least this often
  size_t header_rate_bytes;
  hubtime::Duration body_stall;   // longest wait for the next body bytes
  hubtime::Duration idle;         // keep-alive wait for the next request
  hubtime::Duration write_stall;  // longest an answer waits for the client to take bytes

  static Timeouts Read(const ServerOptions& options) {
    return {hubtime::Period("web-header-timeout", std::chrono::seconds(60)),
            hubtime::Period("web-header-rate-period", std::chrono::seconds(10)),
            std::max<size_t>(options.header_rate_bytes, 1),
            hubtime::Period("web-body-stall-timeout", std::chrono::seconds(60)),
            hubtime::Period("web-idle-timeout", std::chrono::seconds(60)),
            hubtime::Period("web-write-stall-timeout", std::chrono::seconds(60))};
  }
};

// Blocking reads of a connection for Beast, each bounded by a deadline: a
// read that would wait past it fails with timed_out.
class DeadlineReader {
 public:
  DeadlineReader(int fd, const beast::flat_buffer& held) : fd_(fd), held_(held) {}

  // Every read ends by `at`, and from `now` each `period` must bring
  // `bytes`: a head that trickles in fails with timed_out long before `at`.
  void Until(SteadyClock::time_point at, SteadyClock::time_point now, hubtime::Duration period, size_t bytes) {
    until_ = at;
    stall_.reset();
    held_limit_ = std::numeric_limits<size_t>::max();
    rate_period_ = period;
    rate_bytes_ = bytes;
    rate_got_ = 0;
    rate_due_ = now + period;
  }
  // Each read waits at most `stall` for bytes, however long the whole takes.
  // A read fails with header_limit once the parser holds `held_limit` bytes
  // it could not take: in a body that is a chunk line or a trailer.
  void Stall(hubtime::Duration stall, size_t held_limit) {
    stall_ = stall;
    held_limit_ = held_limit;
    rate_period_.reset();
  }

  template <class MutableBuffers>
  size_t read_some(const MutableBuffers& buffers, beast::error_code& ec) {
    ec = {};
    net::mutable_buffer into;
    for (auto it = net::buffer_sequence_begin(buffers); it != net::buffer_sequence_end(buffers); ++it) {
      if (net::mutable_buffer(*it).size() > 0) {
        into = *it;
        break;
      }
    }
    if (into.size() == 0) return 0;
    if (held_.size() >= held_limit_) {
      ec = http::error::header_limit;
      return 0;
    }
    const auto deadline = stall_ ? SteadyClock::now() + *stall_ : rate_period_ ? std::min(until_, rate_due_) : until_;
    for (;;) {
      ssize_t n = ::recv(fd_, into.data(), into.size(), MSG_DONTWAIT);
      if (n > 0) {
        if (rate_period_ && (rate_got_ += static_cast<size_t>(n)) >= rate_bytes_) {
          rate_got_ = 0;
          rate_due_ = SteadyClock::now() + *rate_period_;
        }
        return static_cast<size_t>(n);
      }
      if (n == 0) {
        ec = net::error::eof;
        return 0;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        ec.assign(errno, beast::system_category());
        return 0;
      }
      if (!WaitReady(fd_, POLLIN, deadline)) {
        ec = net::error::timed_out;
        return 0;
      }
    }
  }

  template <class MutableBuffers>
  size_t read_some(const MutableBuffers& buffers) {
    beast::error_code ec;
    size_t n = read_some(buffers, ec);
    if (ec) BOOST_THROW_EXCEPTION(beast::system_error{ec});
    return n;
  }

 private:
  const int fd_;
  const beast::flat_buffer& held_;
  SteadyClock::time_point until_ = SteadyClock::time_point::max();
  std::optional<hubtime::Duration> stall_;
  size_t held_limit_ = std::numeric_limits<size_t>::max();
  std::optional<hubtime::Duration> rate_period_;
  size_t rate_bytes_ = 0;
  size_t rate_got_ = 0;
  SteadyClock::time_point rate_due_;
};

// The answer of a request the server refuses on its own; it closes the
// connection.
std::string RefusalText(int status) {
  std::string text = std::to_string(status) + " " + std::string(StatusText(status));
  return "HTTP/1.1 " + text + "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\nContent-Length: " +
         std::to_string(text.size()) + "\r\n\r\n" + text;
}

// Open connections of one server, so that Stop can end them and the bound
// can make room. It owns the I/O context too: sockets of finished
// connections may outlive the listener.
//
// A connection waits from its admission or its last answer until the head of
// its next request is whole: idle while no byte of it has been read, then
// with its head arriving. Its thread moves it on with atomics, so serving a
// request takes no lock; only admitting past the bound looks for the one
// that has waited longest, under the lock that keeps the open list and its
// descriptors alive.
struct Tracker {
  enum State : int { kBusy, kIdle, kHead, kEvicted };
  struct Slot {
    int fd = -1;
    std::atomic<int> state{kIdle};
    std::atomic<SteadyClock::rep> waiting_since{0};
  };
  using SlotRef = std::list<Slot>::iterator;

  explicit Tracker(size_t bound) : bound(bound) {}

  // A slot for a new connection on `fd`, closing the connection that has
  // waited longest for a head when all are taken; nullopt when stopping or
  // every connection has its head whole.
  std::optional<SlotRef> Admit(int fd) {
    std::lock_guard<std::mutex> lock(mu);
    if (stopping) return std::nullopt;
    if (admitted >= bound && !EvictLongestWaiting()) return std::nullopt;
    auto slot = open.emplace(open.end());
    slot->fd = fd;
    slot->waiting_since.store(SteadyClock::now().time_since_epoch().count(), std::memory_order_relaxed);
    ++admitted;
    return slot;
  }

  // The connection waits for its next request; false once it was closed to
  // make room. Its wait counts from its answer: a new connection's from its
  // admission, whenever its thread gets here.
  static bool MarkIdle(SlotRef slot) {
    int seen = slot->state.load(std::memory_order_acquire);
    if (seen != kBusy) return seen != kEvicted;
    // Only this thread leaves kBusy, so the stamp is in place before the
    // evictor can see the slot waiting.
    slot->waiting_since.store(SteadyClock::now().time_since_epoch().count(), std::memory_order_relaxed);
    return slot->state.compare_exchange_strong(seen, kIdle, std::memory_order_acq_rel) || seen != kEvicted;
  }

  // A head has begun to arrive: the bound closes the connection only after
  // every idle one. False when it was closed to make room first.
  static bool MarkHead(SlotRef slot) {
    int seen = slot->state.load(std::memory_order_acquire);
    if (seen == kBusy) {
      // Sent with the last request: it waits from now, and only this
      // thread leaves kBusy.
      slot->waiting_since.store(SteadyClock::now().time_since_epoch().count(), std::memory_order_relaxed);
      slot->state.store(kHead, std::memory_order_release);
      return true;
    }
    if (seen == kIdle) slot->state.compare_exchange_strong(seen, kHead, std::memory_order_acq_rel);
    return seen != kEvicted;
  }

  // The head is whole: the bound no longer closes the connection. False when
  // it was closed to make room first.
  static bool MarkBusy(SlotRef slot) {
    int seen = kHead;
    return slot->state.compare_exchange_strong(seen, kBusy, std::memory_order_acq_rel);
  }

  // Gives the slot up and runs `close` (which closes its descriptor) under
  // the lock: no one shuts a reused descriptor down, and Close returns only
  // once the descriptors are closed.
  template <class Close>
  void Leave(SlotRef slot, Close&& close) {
    std::lock_guard<std::mutex> lock(mu);
    if (slot->state.load(std::memory_order_acquire) != kEvicted) --admitted;
    open.erase(slot);
    close();
    drained.notify_all();
  }

  net::io_context ioc;
  const size_t bound;
  std::mutex mu;
  std::condition_variable drained;
  std::list<Slot> open;
  size_t admitted = 0;  // open and not closed to make room
  bool stopping = false;

 private:
  using Waiting = std::vector<std::pair<SteadyClock::rep, Slot*>>;
  // Longest waiting first; on a tie, the one admitted first.
  static void Order(Waiting& w) {
    std::stable_sort(w.begin(), w.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  }

  // Under `mu`. Closes the idle connection that has waited longest, else the
  // one whose head has; false when every connection has its head whole.
  bool EvictLongestWaiting() {
    Waiting idle, heads;
    for (Slot& s : open) {
      const int state = s.state.load(std::memory_order_acquire);
      if (state == kIdle || state == kHead) {
        (state == kIdle ? idle : heads).emplace_back(s.waiting_since.load(std::memory_order_relaxed), &s);
      }
    }
    Order(idle);
    for (auto& [since, s] : idle) {
      // Bytes waiting unread: its head has begun, its thread has not looked
      // yet.
      pollfd p{s->fd, POLLIN, 0};
      int seen = kIdle;
      if (::poll(&p, 1, 0) != 0) {
        if (s->state.compare_exchange_strong(seen, kHead, std::memory_order_acq_rel) || seen == kHead) {
          heads.emplace_back(since, s);
        }
        continue;
      }
      if (s->state.compare_exchange_strong(seen, kEvicted, std::memory_order_acq_rel)) return Evicted(*s);
      if (seen == kHead) heads.emplace_back(since, s);
    }
    Order(heads);
    for (auto& [since, s] : heads) {
      int seen = kHead;
      if (s->state.compare_exchange_strong(seen, kEvicted, std::memory_order_acq_rel)) return Evicted(*s);
    }
    return false;
  }

  bool Evicted(Slot& s) {
    --admitted;
    // Its thread wakes to the shutdown and leaves.
    ::shutdown(s.fd, SHUT_RDWR);
    return true;
  }
};

template <class Socket>
class Connection final : public Exchange {
 public:
  Connection(const Engine& engine, Socket& sock, std::string remote, Tracker& tracker, Tracker::SlotRef slot,
             const Timeouts& timeouts)
      : engine_(engine),
        sock_(sock),
        remote_(std::move(remote)),
        tracker_(tracker),
        slot_(slot),
        timeouts_(timeouts) {}

  void Run() {
    try {
      while (ServeOne()) {
      }
    } catch (const std::exception& e) {
      // Out of memory for a body, say: this connection ends, the server goes on.
      std::fprintf(stderr, "http: connection failed: %s\n", e.what());
    }
  }

  // ---- Exchange ----
  std::string_view RequestHeader(std::string_view name) const override {
    const auto& fields = parser_->get();
    auto it = fields.find(BView(name));
    return it == fields.end() ? std::string_view() : View(it->value());
  }

  void VisitRequestHeaders(const std::function<void(std::string_view, std::string_view)>& visit) const override {
    for (const auto& f : parser_->get()) visit(View(f.name_string()), View(f.value()));
  }

  std::string_view RemoteAddr() const override { return remote_; }

  bool BodyComplete() const override { return parser_->is_done(); }

  hubmodel::Result<size_t> ReadBody(char* dst, size_t capacity) override {
    if (parser_->is_done() || capacity == 0) return size_t{0};
    SendContinue();
    for (;;) {
      auto& body = parser_->get().body();
      body.data = dst;
      body.size = capacity;
      beast::error_code ec;
      http::read_some(reader_, buf_, *parser_, ec);
      size_t n = capacity - body.size;
      body.data = nullptr;
      if (ec == http::error::need_buffer) ec = {};
      if (!ec && TrailerTooLarge()) ec = http::error::header_limit;
      if (ec) return hubmodel::Fail(hubmodel::Error("read request body: " + ec.message()));
      if (n > 0 || parser_->is_done()) return n;
    }
  }

  bool Send(std::span<const std::string_view> parts) override {
    response_begun_ = true;
    return SendRaw(parts);
  }

 private:
  bool SendRaw(std::span<const std::string_view> parts) {
    std::array<iovec, 4> iov;
    int n = 0;
    for (std::string_view p : parts) {
      if (p.empty()) continue;
      if (n == static_cast<int>(iov.size())) {
        if (!WriteBuffers(iov.data(), n)) return false;
        n = 0;
      }
      iov[n++] = iovec{const_cast<char*>(p.data()), p.size()};
    }
    return n == 0 || WriteBuffers(iov.data(), n);
  }

  // Straight to sendmsg: MSG_NOSIGNAL keeps a vanished peer from raising
  // SIGPIPE, and a short write resumes where it stopped. A full socket is
  // waited on until the client has taken no byte for the write stall.
  bool WriteBuffers(iovec* iov, int n) {
    const int fd = sock_.native_handle();
    while (n > 0) {
      msghdr msg{};
      msg.msg_iov = iov;
      msg.msg_iovlen = static_cast<size_t>(n);
      ssize_t sent = ::sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (sent < 0) {
        if (errno == EINTR) continue;
        if ((errno == EAGAIN || errno == EWOULDBLOCK) && WaitForRoom(fd)) continue;
        return false;
      }
      auto left = static_cast<size_t>(sent);
      while (n > 0 && left >= iov->iov_len) {
        left -= iov->iov_len;
        ++iov;
        --n;
      }
      if (n > 0) {
        iov->iov_base = static_cast<char*>(iov->iov_base) + left;
        iov->iov_len -= left;
      }
    }
    return true;
  }

  // Whether the client makes room in a full socket before it has taken no
  // byte for the write stall. The socket signals room only once much of its
  // queue is gone; a reader slower than that still shrinks the queue.
  bool WaitForRoom(int fd) {
    int queued = 0;
    if (::ioctl(fd, SIOCOUTQ, &queued) != 0) return false;
    for (;;) {
      if (WaitReady(fd, POLLOUT, SteadyClock::now() + timeouts_.write_stall)) return true;
      int left = 0;
      if (::ioctl(fd, SIOCOUTQ, &left) != 0 || left >= queued) return false;
      queued = left;
    }
  }

  // Waits for the first byte of the next request, then reads its head:
  // false when the connection is to close.
  bool ReadHead() {
    // The first request's head is due a header time-out after the accept;
    // later ones wait up to the idle time-out for their first byte.
    const bool first = !served_;
    served_ = true;
    // Nothing is read before MarkHead: unread bytes are what keeps the
    // bound from closing an idle connection until then.
    if (buf_.size() == 0) {
      if (!Tracker::MarkIdle(slot_)) return false;
      const auto wait = first ? accepted_ + timeouts_.header : SteadyClock::now() + timeouts_.idle;
      if (!WaitReady(sock_.native_handle(), POLLIN, wait)) return false;
    }
    if (!Tracker::MarkHead(slot_)) return false;
    const auto now = SteadyClock::now();
    reader_.Until(first ? accepted_ + timeouts_.header : now + timeouts_.header, now, timeouts_.header_rate,
                  timeouts_.header_rate_bytes);

    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    // Each route's limit is applied once the route is known; Beast compares
    // a Content-Length against an absent limit as exceeded, so no "none".
    parser_->body_limit(std::numeric_limits<uint64_t>::max());
    continue_sent_ = false;
    response_begun_ = false;
    beast::error_code ec;
    http::read_header(reader_, buf_, *parser_, ec);
    // Evicted while the last bytes came: the socket is shut already.
    if (!ec && !Tracker::MarkBusy(slot_)) return false;
    if (ec) {
      if (ec == http::error::header_limit) {
        Refuse(431);
      } else if (ec == net::error::timed_out) {
        Refuse(408);
      } else if (IsParseError(ec)) {
        Refuse(400);
      }
      return false;
    }
    reader_.Stall(timeouts_.body_stall, kHeaderLimit);
    if (parser_->chunked()) {
      head_field_bytes_ = FieldBytes(parser_->get());
      parser_->on_chunk_header(RefuseLongChunkLine);
    }
    return true;
  }

  // Trailer fields join the header fields when the body ends; the trailer is
  // held to the header limit as a header section is.
  bool TrailerTooLarge() const {
    return parser_->is_done() && parser_->chunked() && FieldBytes(parser_->get()) - head_field_bytes_ > kHeaderLimit;
  }

  // One request: false when the connection is to close.
  bool ServeOne() {
    if (!ReadHead()) return false;
    auto& req = parser_->get();
    const bool coded = req.find(http::field::transfer_encoding) != req.end();
    if (coded && !(parser_->chunked() && AcceptableTransferEncoding(req))) {
      Refuse(400);
      return false;
    }
    RequestLine line;
    line.method = View(req.method_string());
    line.version = static_cast<int>(req.version());
    line.keep_alive = req.keep_alive();
    std::string_view target = View(req.target());
    // An absolute-form target ("http://host/path?q") is served by its path
    // and query; the authority ends at the first "/", "?" or "#".
    if (target.starts_with("http://") || target.starts_with("https://")) {
      size_t end = target.find_first_of("/?#", target.find("://") + 3);
      if (end != std::string_view::npos && target[end] == '/') {
        target = target.substr(end);
      } else {
        target_storage_ = "/";
        if (end != std::string_view::npos && target[end] == '?') {
          target_storage_.append(target.substr(end, target.find('#', end) - end));
        }
        target = target_storage_;
      }
    }
    line.target = target;
    std::string_view raw_path = target.substr(0, target.find('?'));
    bool star = raw_path == "*" && line.method == "OPTIONS";
    std::optional<std::string> path = PathUnescape(raw_path);
    // A NUL ("%00") would cut the path short wherever it meets a C string:
    // "/assets/app.js%00.png" would serve app.js.
    if (!path || path->find('\0') != std::string::npos || (!star && !raw_path.starts_with('/'))) {
      Refuse(400);
      return false;
    }
    line.path = std::move(*path);

    Context ctx(*this, std::move(line));
    const Route* route = engine_.Match(ctx);
    if (route && route->stream_body) {
      ContextAccess::SetStreamBody(ctx, route->body_limit);
    } else {
      std::string body;
      int refused = ReadWholeBody(route ? route->body_limit : kDefaultBodyLimit, &body);
      if (refused != 0) {
        if (refused > 0) Refuse(refused);
        return false;
      }
      ContextAccess::SetBody(ctx, std::move(body));
    }

    try {
      engine_.Run(ctx, route);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "http: panic serving %s %s: %s\n", std::string(ctx.Method()).c_str(),
                   LogTarget(ctx.Target()).c_str(), e.what());
      return false;
    } catch (...) {
      std::fprintf(stderr, "http: panic serving %s %s: unknown exception\n", std::string(ctx.Method()).c_str(),
                   LogTarget(ctx.Target()).c_str());
      return false;
    }
    bool keep = ContextAccess::Finish(ctx);
    // A body the handlers left unread would be taken for the next request:
    // the answer said "Connection: close"; let the client finish sending so
    // that it reads the answer rather than a reset.
    if (!parser_->is_done()) {
      beast::error_code ignored;
      sock_.shutdown(net::socket_base::shutdown_send, ignored);
      Linger();
      return false;
    }
    return keep;
  }

  // Reads the whole body: 0 when done, an HTTP status to refuse with, or -1
  // when the client is gone.
  int ReadWholeBody(uint64_t limit, std::string* out) {
    if (parser_->is_done()) return 0;
    std::optional<uint64_t> length;
    if (auto cl = parser_->content_length()) length = *cl;
    if (length && *length > limit) return 413;
    SendContinue();
    parser_->body_limit(limit);
    // Memory grows with what arrives, not with what the client announces.
    const size_t most = length ? static_cast<size_t>(*length) : std::numeric_limits<size_t>::max();
    std::string body;
    size_t used = 0;
    while (!parser_->is_done()) {
      if (body.size() - used < 16 * 1024 && body.size() < most) {
        body.resize(std::min(most, std::max<size_t>(body.size() * 2, used + 64 * 1024)));
      }
      auto& b = parser_->get().body();
      b.data = body.data() + used;
      b.size = body.size() - used;
      beast::error_code ec;
      http::read(reader_, buf_, *parser_, ec);
      used = body.size() - b.size;
      b.data = nullptr;
      if (ec == http::error::need_buffer) continue;
      if (ec == http::error::body_limit) return 413;
      if (ec == http::error::header_limit) return 431;
      if (ec == net::error::timed_out) return 408;
      if (ec) return IsParseError(ec) ? 400 : -1;
    }
    if (TrailerTooLarge()) return 431;
    body.resize(used);
    *out = std::move(body);
    return 0;
  }

  // An interim answer after the final one has begun would corrupt it.
  void SendContinue() {
    if (continue_sent_ || response_begun_) return;
    continue_sent_ = true;
    auto expect = parser_->get().find(http::field::expect);
    if (expect == parser_->get().end() || !beast::iequals(expect->value(), "100-continue")) return;
    std::string_view parts[1] = {"HTTP/1.1 100 Continue\r\n\r\n"};
    SendRaw(parts);
  }

  // Answers a request the server will not hand to the engine, then closes.
  void Refuse(int status) {
    std::string answer = RefusalText(status);
    std::string_view parts[1] = {answer};
    if (!Send(parts)) return;
    beast::error_code ec;
    sock_.shutdown(net::socket_base::shutdown_send, ec);
    Linger();
  }

  // Reads and drops what the client still sends, for a short while.
  void Linger() {
    static const auto wait = hubtime::Period("web-close-linger", std::chrono::milliseconds(500));
    const auto deadline = std::chrono::steady_clock::now() + wait;
    size_t dropped = 0;
    char sink[16 * 1024];
    while (dropped < kLingerBytes) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return;
      pollfd p{sock_.native_handle(), POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return;
      ssize_t n = ::recv(sock_.native_handle(), sink, sizeof sink, MSG_DONTWAIT);
      if (n <= 0) return;
      dropped += static_cast<size_t>(n);
    }
  }

  const Engine& engine_;
  Socket& sock_;
  std::string remote_;
  Tracker& tracker_;
  const Tracker::SlotRef slot_;
  const Timeouts timeouts_;
  const SteadyClock::time_point accepted_ = SteadyClock::now();
  bool served_ = false;
  size_t head_field_bytes_ = 0;
  beast::flat_buffer buf_;
  DeadlineReader reader_{sock_.native_handle(), buf_};
  std::optional<http::request_parser<http::buffer_body>> parser_;
  // The target of an absolute-form request whose path had to be made up.
  std::string target_storage_;
  bool continue_sent_ = false;
  bool response_begun_ = false;
};

std::string RemoteOf(const unix_proto::socket&) { return {}; }
std::string RemoteOf(const tcp::socket& s) {
  beast::error_code ec;
  auto ep = s.remote_endpoint(ec);
  if (ec) return {};
  return ep.address().to_string() + ":" + std::to_string(ep.port());
}

// What common servers use on Linux; the kernel's limit (4096) would hold a
// health probe behind thousands of flood connections.
constexpr int kListenBacklog = 511;

bool Transient(int v) {
  return v == EMFILE || v == ENFILE || v == ENOBUFS || v == ENOMEM || v == ECONNABORTED || v == EINTR || v == EAGAIN ||
         v == EPROTO;
}

class ListenerBase {
 public:
  virtual ~ListenerBase() = default;
  // Accepts until Shutdown; throws std::runtime_error on a serving error.
  virtual void AcceptLoop() = 0;
  // Ends the accept loop and every open connection.
  virtual void Shutdown() = 0;
  // Closes the listening socket and waits until the connections are gone.
  // Only after the accept loop has returned.
  virtual void Close() = 0;
  virtual uint16_t Port() const = 0;
};

template <class Protocol>
class Listener final : public ListenerBase {
 public:
  using Acceptor = typename Protocol::acceptor;
  using Socket = typename Protocol::socket;

  Listener(Engine& engine, const typename Protocol::endpoint& ep, const std::string& what,
           const ServerOptions& options)
      : engine_(engine),
        timeouts_(Timeouts::Read(options)),
        tracker_(std::make_shared<Tracker>(std::max<size_t>(options.max_connections, 1))),
        protocol_(ep.protocol()),
        acceptor_(tracker_->ioc) {
    try {
      // Close-on-exec from the start: a child started by any thread must not
      // inherit the listener (nor, below, a connection).
      int fd = ::socket(protocol_.family(), protocol_.type() | SOCK_CLOEXEC, protocol_.protocol());
      if (fd < 0) throw std::runtime_error(std::strerror(errno));
      beast::error_code assigned;
      acceptor_.assign(protocol_, fd, assigned);
      if (assigned) {
        ::close(fd);
        throw std::runtime_error(assigned.message());
      }
      if constexpr (std::is_same_v<Protocol, tcp>) acceptor_.set_option(net::socket_base::reuse_address(true));
      acceptor_.bind(ep);
      // A short queue: a flood of connections queued ahead of a new client
      // delays it by the time they take to accept.
      acceptor_.listen(kListenBacklog);
      acceptor_.non_blocking(true);
    } catch (const std::exception& e) {
      throw std::runtime_error("listen " + what + ": " + e.what());
    }
    stop_fd_ = ::eventfd(0, EFD_CLOEXEC);
    if (stop_fd_ < 0) throw std::runtime_error(std::string("eventfd: ") + std::strerror(errno));
    engine_.Freeze();
  }

  ~Listener() override {
    Shutdown();
    Close();
    ::close(stop_fd_);
  }

  uint16_t Port() const override {
    if constexpr (std::is_same_v<Protocol, tcp>) {
      beast::error_code ec;
      return acceptor_.local_endpoint(ec).port();
    } else {
      return 0;
    }
  }

  void AcceptLoop() override {
    static const auto retry = hubtime::Period("web-accept-retry", std::chrono::milliseconds(10));
    for (;;) {
      pollfd fds[2] = {{acceptor_.native_handle(), POLLIN, 0}, {stop_fd_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        throw std::runtime_error(std::string("poll: ") + std::strerror(errno));
      }
      if (fds[1].revents != 0) return;
      int fd = ::accept4(acceptor_.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        int e = errno;
        if (e == EAGAIN || e == EWOULDBLOCK) continue;
        if (!Transient(e)) throw std::runtime_error(std::string("accept: ") + std::strerror(e));
        std::this_thread::sleep_for(retry);
        continue;
      }
      Socket sock(tracker_->ioc);
      beast::error_code ec;
      sock.assign(protocol_, fd, ec);
      if (ec) {
        ::close(fd);
        continue;
      }
      Spawn(std::move(sock));
    }
  }

  void Shutdown() override {
    std::lock_guard<std::mutex> lock(tracker_->mu);
    if (tracker_->stopping) return;
    tracker_->stopping = true;
    for (const auto& slot : tracker_->open) ::shutdown(slot.fd, SHUT_RDWR);
    uint64_t one = 1;
    (void)!::write(stop_fd_, &one, sizeof one);
  }

  void Close() override {
    beast::error_code ignored;
    acceptor_.close(ignored);
    std::unique_lock<std::mutex> lock(tracker_->mu);
    tracker_->drained.wait(lock, [&] { return tracker_->open.empty(); });
  }

 private:
  // What a connection thread owns; the socket goes before the tracker.
  struct Job {
    std::shared_ptr<Tracker> tracker;
    Socket sock;
  };

  void Spawn(Socket sock) {
    beast::error_code ec;
    sock.non_blocking(false, ec);
    auto slot = tracker_->Admit(sock.native_handle());
    if (!slot) {
      // Every connection is busy with a request: this one is turned away
      // at once rather than left holding a descriptor and a thread.
      static const std::string busy = RefusalText(503);
      const int fd = sock.native_handle();
      (void)!::send(fd, busy.data(), busy.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      // Closing with request bytes unread resets the connection, and the
      // client may lose the answer: drop what has come (a little, no wait).
      char sink[4096];
      for (size_t dropped = 0; dropped < kLingerBytes / 16;) {
        ssize_t n = ::recv(fd, sink, sizeof sink, MSG_DONTWAIT);
        if (n <= 0) break;
        dropped += static_cast<size_t>(n);
      }
      return;
    }
    auto job = std::make_unique<Job>(Job{tracker_, std::move(sock)});
    try {
      std::thread([this, job = std::move(job), slot = *slot]() mutable {
        {
          Connection<Socket> conn(engine_, job->sock, RemoteOf(job->sock), *job->tracker, slot, timeouts_);
          conn.Run();
        }
        job->tracker->Leave(slot, [&] {
          beast::error_code ignored;
          job->sock.shutdown(net::socket_base::shutdown_both, ignored);
          job->sock.close(ignored);
        });
      }).detach();
    } catch (const std::system_error&) {
      // No thread to serve it: drop this connection, keep accepting.
      tracker_->Leave(*slot, [] {});
    }
  }

  Engine& engine_;
  const Timeouts timeouts_;
  std::shared_ptr<Tracker> tracker_;
  Protocol protocol_;
  Acceptor acceptor_;
  int stop_fd_ = -1;
};

std::unique_ptr<ListenerBase> MakeUnixListener(Engine& engine, const std::string& path, const ServerOptions& options) {
  if (path.empty()) throw std::runtime_error("sock file path is empty");
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    throw std::runtime_error("remove " + path + ": " + std::strerror(errno));
  }
  std::unique_ptr<ListenerBase> listener;
  try {
    listener = std::make_unique<Listener<unix_proto>>(engine, unix_proto::endpoint(path), "unix " + path,
                                                      options);
  } catch (const std::runtime_error&) {
    throw;
  } catch (const std::exception& e) {
    throw std::runtime_error("listen unix " + path + ": " + e.what());
  }
  if (::chmod(path.c_str(), 0666) != 0) throw std::runtime_error("chmod " + path + ": " + std::strerror(errno));
  return listener;
}

std::unique_ptr<ListenerBase> MakeTcpListener(Engine& engine, const std::string& host, uint16_t port,
                                              const ServerOptions& options) {
  std::string what = "tcp " + host + ":" + std::to_string(port);
  beast::error_code ec;
  auto address = net::ip::make_address(host, ec);
  if (ec) throw std::runtime_error("listen " + what + ": " + ec.message());
  return std::make_unique<Listener<tcp>>(engine, tcp::endpoint(address, port), what, options);
}

}  // namespace

struct Server::Impl {
  std::unique_ptr<ListenerBase> listener;
  std::thread acceptor;
  std::once_flag stopped;
};

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {
  impl_->acceptor = std::thread([l = impl_->listener.get()] {
    try {
      l->AcceptLoop();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "http: server stopped: %s\n", e.what());
    }
  });
}

std::unique_ptr<Server> Server::StartUnix(Engine& engine, const std::string& path, const ServerOptions& options) {
  auto impl = std::make_unique<Impl>();
  impl->listener = MakeUnixListener(engine, path, options);
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

std::unique_ptr<Server> Server::StartTcp(Engine& engine, const std::string& host, uint16_t port,
                                         const ServerOptions& options) {
  auto impl = std::make_unique<Impl>();
  impl->listener = MakeTcpListener(engine, host, port, options);
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

Server::~Server() { Stop(); }

uint16_t Server::Port() const { return impl_->listener->Port(); }

void Server::Stop() {
  std::call_once(impl_->stopped, [this] {
    impl_->listener->Shutdown();
    if (impl_->acceptor.joinable()) impl_->acceptor.join();
    impl_->listener->Close();
  });
}

void ServeConnection(Engine& engine, int fd) {
  engine.Freeze();
  Tracker tracker(1);
  unix_proto::socket sock(tracker.ioc, unix_proto(), fd);
  auto slot = tracker.Admit(fd);
  Connection<unix_proto::socket>(engine, sock, RemoteOf(sock), tracker, *slot, Timeouts::Read({})).Run();
  tracker.Leave(*slot, [] {});
}

ServerOptions ServerOptions::FromSettings() {
  ServerOptions options;
  if (int64_t n = hubconfig::GetInt("infra.web.max-connections"); n > 0) options.max_connections = static_cast<size_t>(n);
  if (int64_t n = hubconfig::GetInt("infra.web.header-rate-bytes"); n > 0) {
    options.header_rate_bytes = static_cast<size_t>(n);
  }
  return options;
}

void ListenSock(Engine& engine, const std::string& path) {
  MakeUnixListener(engine, path, ServerOptions::FromSettings())->AcceptLoop();
}

void ListenSock(const std::string& path) { ListenSock(PublicEngine(), path); }

void ListenTcp(Engine& engine, const std::string& host, uint16_t port) {
  MakeTcpListener(engine, host, port, ServerOptions::FromSettings())->AcceptLoop();
}

}  // namespace hubweb
