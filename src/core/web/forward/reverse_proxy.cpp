#include "core/web/forward/reverse_proxy.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/buffer.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <thread>

#include "hubweb/url.h"
#include "hubutils/strings/ascii.h"

namespace forward {
namespace {

using hubutils::strings::EqualFold;

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using Clock = std::chrono::steady_clock;
using Socket = net::generic::stream_protocol::socket;

// The one buffer each direction streams through.
constexpr size_t kBufferSize = 64 * 1024;
constexpr uint32_t kResponseHeaderLimit = 64 * 1024;

std::string_view View(beast::string_view s) { return std::string_view(s.data(), s.size()); }

// Calls `each` for every comma-separated token of a Connection value.
template <class F>
void ForEachToken(std::string_view value, F&& each) {
  while (!value.empty()) {
    size_t comma = value.find(',');
    std::string_view token = value.substr(0, comma);
    value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
    while (!token.empty() && (token.front() == ' ' || token.front() == '\t')) token.remove_prefix(1);
    while (!token.empty() && (token.back() == ' ' || token.back() == '\t')) token.remove_suffix(1);
    if (!token.empty()) each(token);
  }
}

// The headers of a message that may pass a proxy: not hop-by-hop, and not
// named by one of its Connection headers.
template <class Pairs, class F>
void ForEachEndToEnd(const Pairs& headers, F&& each) {
  std::vector<std::string_view> named;
  for (const auto& [name, value] : headers) {
    if (EqualFold(name, "Connection")) ForEachToken(value, [&](std::string_view t) { named.push_back(t); });
  }
  for (const auto& [name, value] : headers) {
    if (IsHopByHop(name)) continue;
    if (std::any_of(named.begin(), named.end(), [&](std::string_view t) { return EqualFold(t, name); })) continue;
    each(name, value);
  }
}

// Header text never carries a line break: it would split the head.
void AppendClean(std::string& out, std::string_view text) {
  for (char c : text) out.push_back(c == '\r' || c == '\n' ? ' ' : c);
}

std::optional<uint64_t> ParseLength(std::string_view text) {
  uint64_t n = 0;
  auto r = std::from_chars(text.data(), text.data() + text.size(), n);
  if (text.empty() || r.ec != std::errc() || r.ptr != text.data() + text.size()) return std::nullopt;
  return n;
}

std::string ErrnoText(int e) { return std::strerror(e); }

// One upstream connection and what was read on it beyond the last message.
struct Conn {
  explicit Conn(net::io_context& ioc) : sock(ioc) {}
  Socket sock;
  beast::flat_buffer buf;
  Clock::time_point idle_since;
};

// Connects `fd` within `deadline`; an errno text on failure.
std::optional<std::string> ConnectTcp(int fd, const sockaddr* addr, socklen_t len, Clock::time_point deadline) {
  int flags = ::fcntl(fd, F_GETFL, 0);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return ErrnoText(errno);
  if (::connect(fd, addr, len) != 0) {
    if (errno != EINPROGRESS && errno != EINTR) return ErrnoText(errno);
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return std::string("i/o timeout");
      pollfd p{fd, POLLOUT, 0};
      int r = ::poll(&p, 1, static_cast<int>(left.count()));
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return ErrnoText(errno);
      if (r > 0) break;
    }
    int err = 0;
    socklen_t err_len = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &err_len) != 0) return ErrnoText(errno);
    if (err != 0) return ErrnoText(err);
  }
  if (::fcntl(fd, F_SETFL, flags) != 0) return ErrnoText(errno);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return std::nullopt;
}

// A unix connect only waits while the listener's backlog is full; the send
// time-out bounds that wait.
std::optional<std::string> ConnectUnix(int fd, const sockaddr_un& addr, Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
  timeval tv{static_cast<time_t>(left.count() / 1000000), static_cast<suseconds_t>(left.count() % 1000000)};
  if (left.count() <= 0) tv = timeval{0, 1};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  int r;
  do {
    r = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  } while (r != 0 && errno == EINTR);
  if (r != 0) return errno == EAGAIN ? std::string("i/o timeout") : ErrnoText(errno);
  timeval none{0, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &none, sizeof none);
  return std::nullopt;
}

// Whether an idle connection can carry a request: the peer has neither
// closed it nor sent anything unasked.
bool StillIdle(Conn& c) {
  pollfd p{c.sock.native_handle(), POLLIN, 0};
  return ::poll(&p, 1, 0) == 0;
}

// No Transfer-Encoding, or exactly "chunked".
bool OnlyChunked(const http::response_header<>& res) {
  int codings = 0;
  bool other = false;
  for (const auto& f : res) {
    if (!EqualFold(View(f.name_string()), "Transfer-Encoding")) continue;
    ForEachToken(View(f.value()), [&](std::string_view t) {
      ++codings;
      if (!EqualFold(t, "chunked")) other = true;
    });
  }
  return !other && codings <= 1;
}

bool IdempotentMethod(std::string_view m) { return m == "GET" || m == "HEAD" || m == "OPTIONS" || m == "TRACE"; }

void LogProxyError(const std::string& text) { std::fprintf(stderr, "http: proxy error: %s\n", text.c_str()); }

}  // namespace

// ---- Upstream ----

Upstream Upstream::Unix(std::string path) {
  Upstream u;
  u.is_unix = true;
  u.path = std::move(path);
  return u;
}

Upstream Upstream::Tcp(std::string host, uint16_t port) {
  Upstream u;
  u.host = std::move(host);
  u.port = port;
  return u;
}

std::string Upstream::Key() const { return is_unix ? "unix:" + path : host + ":" + std::to_string(port); }

// ---- hop-by-hop headers ----

bool IsHopByHop(std::string_view name) {
  static constexpr std::string_view kNames[] = {"Connection", "Keep-Alive",        "TE",
                                                "Trailer",    "Transfer-Encoding", "Upgrade"};
  for (std::string_view n : kNames) {
    if (EqualFold(n, name)) return true;
  }
  return name.size() >= 6 && EqualFold(name.substr(0, 6), "Proxy-");
}

// ---- OutRequest ----

std::string_view OutRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) return v;
  }
  return {};
}

void OutRequest::SetHeader(std::string_view name, std::string value) {
  auto it = std::find_if(headers.begin(), headers.end(), [&](const auto& h) { return EqualFold(h.first, name); });
  if (it == headers.end()) {
    headers.emplace_back(std::string(name), std::move(value));
    return;
  }
  it->second = std::move(value);
  headers.erase(std::remove_if(std::next(it), headers.end(), [&](const auto& h) { return EqualFold(h.first, name); }),
                headers.end());
}

std::string OutRequest::Target() const {
  std::string target;
  if (path == "*") {
    target = "*";
  } else {
    bool raw_fits = !raw_path.empty() && raw_path.front() == '/' && hubweb::PathUnescape(raw_path) == path;
    target = raw_fits ? raw_path : hubweb::PathEscape(path);
    if (!target.starts_with('/')) target.insert(0, 1, '/');
  }
  if (!raw_query.empty()) target.append("?").append(raw_query);
  return target;
}

// ---- Transport ----

struct Transport::Impl {
  explicit Impl(TransportOptions o) : options(o), sweeper([this] { Sweep(); }) {}

  ~Impl() {
    {
      std::lock_guard<std::mutex> lock(mu);
      stopping = true;
    }
    wake.notify_all();
    sweeper.join();
  }

  hubmodel::Result<std::unique_ptr<Conn>> Dial(const Upstream& up) const;
  // A live idle connection to `key`; null when there is none.
  std::unique_ptr<Conn> TakeIdle(const std::string& key);
  // Keeps a connection whose exchange ended cleanly, within the limits.
  void PutIdle(const std::string& key, std::unique_ptr<Conn> conn);
  size_t IdleCount() const {
    std::lock_guard<std::mutex> lock(mu);
    return idle_count;
  }

  const TransportOptions options;
  // Sockets are made on it but never run asynchronously; it outlives them.
  mutable net::io_context ioc;
  mutable std::mutex mu;
  std::condition_variable wake;
  bool stopping = false;
  // Per host, longest idle first.
  std::map<std::string, std::deque<std::unique_ptr<Conn>>> idle;
  size_t idle_count = 0;
  std::thread sweeper;

 private:
  void Sweep();
};

hubmodel::Result<std::unique_ptr<Conn>> Transport::Impl::Dial(const Upstream& up) const {
  const auto deadline = Clock::now() + options.dial_timeout;
  auto adopt = [this](int fd, int family, int protocol) -> hubmodel::Result<std::unique_ptr<Conn>> {
    auto conn = std::make_unique<Conn>(ioc);
    beast::error_code ec;
    conn->sock.assign(net::generic::stream_protocol(family, protocol), fd, ec);
    if (ec) {
      ::close(fd);
      return hubmodel::Fail(hubmodel::Error(ec.message()));
    }
    return conn;
  };
  if (up.is_unix) {
    const std::string what = "dial unix " + up.path + ": ";
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (up.path.empty() || up.path.size() >= sizeof addr.sun_path) {
      return hubmodel::Fail(hubmodel::Error(what + "invalid socket path"));
    }
    std::memcpy(addr.sun_path, up.path.data(), up.path.size());
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return hubmodel::Fail(hubmodel::Error(what + ErrnoText(errno)));
    if (auto err = ConnectUnix(fd, addr, deadline)) {
      ::close(fd);
      return hubmodel::Fail(hubmodel::Error(what + *err));
    }
    auto conn = adopt(fd, AF_UNIX, 0);
    if (!conn) return hubmodel::Fail(hubmodel::Error::Wrap(conn.error(), "dial unix " + up.path));
    return conn;
  }

  const std::string what = "dial tcp " + up.host + ":" + std::to_string(up.port) + ": ";
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (int r = ::getaddrinfo(up.host.c_str(), std::to_string(up.port).c_str(), &hints, &found); r != 0) {
    return hubmodel::Fail(hubmodel::Error(what + ::gai_strerror(r)));
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, &::freeaddrinfo);
  std::string last = "no address";
  // Every address in turn, as long as the dial time allows.
  for (addrinfo* ai = list.get(); ai; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      last = ErrnoText(errno);
      continue;
    }
    if (auto err = ConnectTcp(fd, ai->ai_addr, ai->ai_addrlen, deadline)) {
      ::close(fd);
      last = *err;
      if (Clock::now() >= deadline) break;
      continue;
    }
    auto conn = adopt(fd, ai->ai_family, ai->ai_protocol);
    if (conn) return conn;
    last = conn.error().Text();
  }
  return hubmodel::Fail(hubmodel::Error(what + last));
}

std::unique_ptr<Conn> Transport::Impl::TakeIdle(const std::string& key) {
  for (;;) {
    std::unique_ptr<Conn> conn;
    {
      std::lock_guard<std::mutex> lock(mu);
      auto it = idle.find(key);
      if (it == idle.end()) return nullptr;
      // The most recently used one: the least likely to have been closed.
      conn = std::move(it->second.back());
      it->second.pop_back();
      if (it->second.empty()) idle.erase(it);
      --idle_count;
    }
    if (Clock::now() - conn->idle_since < options.idle_lifetime && StillIdle(*conn)) return conn;
  }
}

void Transport::Impl::PutIdle(const std::string& key, std::unique_ptr<Conn> conn) {
  // Whatever is not kept is closed once the lock is released.
  std::unique_ptr<Conn> dropped;
  std::lock_guard<std::mutex> lock(mu);
  if (stopping || !options.keep_alive || options.max_idle == 0) {
    dropped = std::move(conn);
    return;
  }
  auto& queue = idle[key];
  if (queue.size() >= options.max_idle_per_host) {
    dropped = std::move(conn);
    return;
  }
  if (idle_count >= options.max_idle) {
    auto oldest = idle.end();
    for (auto it = idle.begin(); it != idle.end(); ++it) {
      if (!it->second.empty() &&
          (oldest == idle.end() || it->second.front()->idle_since < oldest->second.front()->idle_since)) {
        oldest = it;
      }
    }
    dropped = std::move(oldest->second.front());
    oldest->second.pop_front();
    --idle_count;
    if (oldest->second.empty() && oldest->first != key) idle.erase(oldest);
  }
  conn->idle_since = Clock::now();
  queue.push_back(std::move(conn));
  ++idle_count;
  wake.notify_all();
}

void Transport::Impl::Sweep() {
  std::unique_lock<std::mutex> lock(mu);
  while (!stopping) {
    const auto now = Clock::now();
    std::vector<std::unique_ptr<Conn>> expired;
    std::optional<Clock::time_point> next;
    for (auto it = idle.begin(); it != idle.end();) {
      auto& queue = it->second;
      while (!queue.empty() && now - queue.front()->idle_since >= options.idle_lifetime) {
        expired.push_back(std::move(queue.front()));
        queue.pop_front();
        --idle_count;
      }
      if (queue.empty()) {
        it = idle.erase(it);
        continue;
      }
      auto due = queue.front()->idle_since + options.idle_lifetime;
      if (!next || due < *next) next = due;
      ++it;
    }
    if (!expired.empty()) {
      lock.unlock();
      expired.clear();
      lock.lock();
      continue;
    }
    if (next) {
      wake.wait_until(lock, *next);
    } else {
      wake.wait(lock);
    }
  }
  // The destructor of `idle` closes what is left.
}

Transport::Transport(TransportOptions options) : impl_(std::make_unique<Impl>(options)) {}

Transport::~Transport() = default;

size_t Transport::IdleCount() const { return impl_->IdleCount(); }

// ---- ReverseProxy ----

namespace {

enum class BodyKind { None, Length, Chunked };

// One forwarded request.
class Forwarding {
 public:
  Forwarding(hubweb::Context& ctx, const Upstream& upstream, Transport::Impl& transport)
      : ctx_(ctx), upstream_(upstream), transport_(transport), buf_(kBufferSize) {}

  void Run(const OutRequest& out) {
    head_ = ctx_.Method() == "HEAD";
    std::string_view cl = ctx_.Header("Content-Length");
    if (auto n = ParseLength(cl)) {
      kind_ = BodyKind::Length;
      length_ = *n;
    } else if (!ctx_.Header("Transfer-Encoding").empty()) {
      kind_ = BodyKind::Chunked;
    }
    request_head_ = RequestHead(out);
    const bool repeatable = IdempotentMethod(ctx_.Method()) && kind_ == BodyKind::None;

    // At most two tries: a kept connection may have been closed by the
    // upstream meanwhile, and then a fresh one gets the request when nothing
    // of it can have been acted on, or when it may be repeated.
    for (bool fresh_only = false;; fresh_only = true) {
      conn_.reset();
      response_started_ = false;
      const bool reused = !fresh_only && (conn_ = transport_.TakeIdle(upstream_.Key())) != nullptr;
      if (!conn_) {
        auto dialed = transport_.Dial(upstream_);
        if (!dialed) return Fail502(dialed.error().Text());
        conn_ = std::move(*dialed);
      }
      std::string err;
      const Outcome sent = SendRequest(&err);
      if (sent == Outcome::ClientFailed) return Fail502(err);
      send_failed_ = sent != Outcome::Sent;
      if (reused && sent == Outcome::HeadFailed) continue;
      // An upstream that stopped reading may still have answered.
      if (ReadResponseHead(&err)) break;
      if (reused && repeatable && !response_started_) continue;
      return Fail502(err);
    }
    RelayResponse();
  }

 private:
  enum class Outcome { Sent, HeadFailed, BodyFailed, ClientFailed };

  std::string RequestHead(const OutRequest& out) const {
    std::string head;
    head.reserve(512);
    AppendClean(head, out.method);
    head.push_back(' ');
    AppendClean(head, out.Target());
    head.append(" HTTP/1.1\r\n");
    bool has_host = false;
    for (const auto& [name, value] : out.headers) {
      // Framing and connection handling are this hop's own.
      if (EqualFold(name, "Content-Length") || EqualFold(name, "Transfer-Encoding") || EqualFold(name, "Connection")) {
        continue;
      }
      if (EqualFold(name, "Host")) has_host = true;
      AppendClean(head, name);
      head.append(": ");
      AppendClean(head, value);
      head.append("\r\n");
    }
    if (!has_host) {
      head.append("Host: ");
      AppendClean(head, out.host);
      head.append("\r\n");
    }
    if (kind_ == BodyKind::Length) {
      head.append("Content-Length: ").append(std::to_string(length_)).append("\r\n");
    } else if (kind_ == BodyKind::Chunked) {
      head.append("Transfer-Encoding: chunked\r\n");
    }
    if (!transport_.options.keep_alive) head.append("Connection: close\r\n");
    head.append("\r\n");
    return head;
  }

  bool WriteUpstream(std::initializer_list<std::string_view> parts, std::string* err) {
    std::array<net::const_buffer, 3> bufs;
    size_t n = 0;
    for (std::string_view p : parts) bufs[n++] = net::buffer(p.data(), p.size());
    beast::error_code ec;
    net::write(conn_->sock, std::span<const net::const_buffer>(bufs.data(), n), ec);
    if (ec) *err = "write request: " + ec.message();
    return !ec;
  }

  // Sends the head, then the body as the client's bytes arrive.
  Outcome SendRequest(std::string* err) {
    if (!WriteUpstream({request_head_}, err)) return Outcome::HeadFailed;
    if (kind_ == BodyKind::None) return Outcome::Sent;
    for (;;) {
      auto n = ctx_.ReadBody(buf_.data(), buf_.size());
      if (!n) {
        *err = n.error().Text();
        return Outcome::ClientFailed;
      }
      if (*n == 0) break;
      body_pulled_ += *n;
      std::string_view piece(buf_.data(), *n);
      if (kind_ == BodyKind::Length) {
        if (!WriteUpstream({piece}, err)) return Outcome::BodyFailed;
      } else {
        std::array<char, 20> size;
        auto r = std::to_chars(size.data(), size.data() + size.size() - 2, *n, 16);
        *r.ptr++ = '\r';
        *r.ptr++ = '\n';
        if (!WriteUpstream({std::string_view(size.data(), static_cast<size_t>(r.ptr - size.data())), piece, "\r\n"},
                           err)) {
          return Outcome::BodyFailed;
        }
      }
    }
    if (kind_ == BodyKind::Length && body_pulled_ != length_) {
      *err = "request body ended after " + std::to_string(body_pulled_) + " of " + std::to_string(length_) + " bytes";
      return Outcome::ClientFailed;
    }
    if (kind_ == BodyKind::Chunked && !WriteUpstream({"0\r\n\r\n"}, err)) return Outcome::BodyFailed;
    return Outcome::Sent;
  }

  // Reads the head of the final answer; interim 1xx answers are skipped.
  bool ReadResponseHead(std::string* err) {
    for (;;) {
      parser_.emplace();
      parser_->header_limit(kResponseHeaderLimit);
      parser_->body_limit(std::numeric_limits<uint64_t>::max());
      if (head_) parser_->skip(true);
      beast::error_code ec;
      http::read_header(conn_->sock, conn_->buf, *parser_, ec);
      if (parser_->got_some() || conn_->buf.size() > 0) response_started_ = true;
      if (ec) {
        *err = "read response: " + ec.message();
        return false;
      }
      int status = parser_->get().result_int();
      if (status == 101) {
        *err = "unexpected 101 Switching Protocols";
        return false;
      }
      if (status < 200) continue;
      // Only chunked framing is undone here; a body under another coding
      // would reach the client coded, with nothing saying so.
      if (!OnlyChunked(parser_->get())) {
        *err = "unsupported transfer encoding";
        return false;
      }
      return true;
    }
  }

  void RelayResponse() {
    auto& res = parser_->get();
    std::vector<std::pair<std::string_view, std::string_view>> fields;
    for (const auto& f : res) fields.emplace_back(View(f.name_string()), View(f.value()));
    ForEachEndToEnd(fields, [&](std::string_view name, std::string_view value) { ctx_.AddHeader(name, value); });
    ctx_.WriteHeader(res.result_int());

    while (!parser_->is_done()) {
      // The head goes out at once, then every piece as it arrives.
      if (!ctx_.Flush()) return;  // the client is gone; the connection is dropped
      auto& body = res.body();
      body.data = buf_.data();
      body.size = buf_.size();
      beast::error_code ec;
      http::read_some(conn_->sock, conn_->buf, *parser_, ec);
      size_t n = buf_.size() - body.size;
      body.data = nullptr;
      if (ec == http::error::need_buffer) ec = {};
      if (ec) {
        if (n > 0) ctx_.Write(std::string_view(buf_.data(), n));
        LogProxyError("read response body: " + ec.message());
        CutOff();
        return;
      }
      if (parser_->is_done()) Release();
      if (n > 0 && !ctx_.Write(std::string_view(buf_.data(), n))) return;
    }
    Release();
  }

  // Puts the connection back once the upstream's answer is complete, before
  // the client has all of it, so that the client's next request finds it.
  void Release() {
    if (!conn_) return;
    if (!send_failed_ && parser_->keep_alive() && !parser_->need_eof() && conn_->buf.size() == 0) {
      transport_.PutIdle(upstream_.Key(), std::move(conn_));
    }
    conn_.reset();
  }

  // The answer has begun and cannot be completed: the client connection ends
  // where it stands, so the client cannot take the part for the whole.
  void CutOff() { ctx_.AbortConnection(); }

  void Fail502(const std::string& err) {
    LogProxyError(err);
    ctx_.WriteHeader(502);
  }

  hubweb::Context& ctx_;
  const Upstream& upstream_;
  Transport::Impl& transport_;
  std::vector<char> buf_;
  std::string request_head_;
  BodyKind kind_ = BodyKind::None;
  uint64_t length_ = 0;
  uint64_t body_pulled_ = 0;
  bool head_ = false;
  bool send_failed_ = false;
  bool response_started_ = false;
  std::unique_ptr<Conn> conn_;
  std::optional<http::response_parser<http::buffer_body>> parser_;
};

}  // namespace

ReverseProxy::ReverseProxy(Upstream upstream, Director director, std::shared_ptr<Transport> transport)
    : upstream_(std::move(upstream)), director_(std::move(director)), transport_(std::move(transport)) {}

void ReverseProxy::Serve(hubweb::Context& ctx) const {
  OutRequest out;
  out.method = std::string(ctx.Method());
  out.host = std::string(ctx.Header("Host"));
  out.path = ctx.Path();
  out.raw_path = std::string(ctx.RawPath());
  out.raw_query = std::string(ctx.RawQuery());
  ForEachEndToEnd(ctx.Headers(), [&](std::string_view name, std::string_view value) {
    out.headers.emplace_back(std::string(name), std::string(value));
  });
  if (director_) director_(out);
  Forwarding(ctx, upstream_, *transport_->impl_).Run(out);
}

hubweb::Handler ProxyHandler(std::shared_ptr<const ReverseProxy> proxy) {
  return [proxy = std::move(proxy)](hubweb::Context& ctx) { proxy->Serve(ctx); };
}

}  // namespace forward
