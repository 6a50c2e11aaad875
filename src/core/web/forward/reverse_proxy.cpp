#include "core/web/forward/reverse_proxy.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/system/system_error.hpp>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <limits>
#include <optional>
#include <span>

#include "hubweb/url.h"
#include "hubutils/strings/ascii.h"

namespace forward {
namespace {

using hubutils::strings::EqualFold;

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;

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

// Blocking reads and writes on a connection's descriptor, in the form
// Beast's synchronous reads and Asio's write want them.
class FdStream {
 public:
  explicit FdStream(int fd) : fd_(fd) {}

  template <class MutableBuffers>
  size_t read_some(const MutableBuffers& buffers, beast::error_code& ec) {
    Iovecs iov(buffers);
    if (iov.bytes == 0) return Done(0, ec);
    for (;;) {
      ssize_t n = ::readv(fd_, iov.vec.data(), iov.count);
      if (n > 0) return Done(static_cast<size_t>(n), ec);
      if (n == 0) {
        ec = net::error::eof;
        return 0;
      }
      if (errno != EINTR) return Failed(ec);
    }
  }
  template <class MutableBuffers>
  size_t read_some(const MutableBuffers& buffers) {
    return Throwing([&](beast::error_code& ec) { return read_some(buffers, ec); });
  }

  template <class ConstBuffers>
  size_t write_some(const ConstBuffers& buffers, beast::error_code& ec) {
    Iovecs iov(buffers);
    if (iov.bytes == 0) return Done(0, ec);
    msghdr msg{};
    msg.msg_iov = iov.vec.data();
    msg.msg_iovlen = iov.count;
    for (;;) {
      // A peer that has gone must not raise SIGPIPE.
      ssize_t n = ::sendmsg(fd_, &msg, MSG_NOSIGNAL);
      if (n >= 0) return Done(static_cast<size_t>(n), ec);
      if (errno != EINTR) return Failed(ec);
    }
  }
  template <class ConstBuffers>
  size_t write_some(const ConstBuffers& buffers) {
    return Throwing([&](beast::error_code& ec) { return write_some(buffers, ec); });
  }

 private:
  // The first buffers of a sequence, as many as one call takes.
  struct Iovecs {
    template <class Buffers>
    explicit Iovecs(const Buffers& buffers) {
      for (auto it = net::buffer_sequence_begin(buffers); it != net::buffer_sequence_end(buffers); ++it) {
        auto b = *it;
        if (b.size() == 0) continue;
        if (count == static_cast<int>(vec.size())) break;
        vec[count++] = iovec{const_cast<void*>(static_cast<const void*>(b.data())), b.size()};
        bytes += b.size();
      }
    }
    std::array<iovec, 16> vec{};
    int count = 0;
    size_t bytes = 0;
  };

  static size_t Done(size_t n, beast::error_code& ec) {
    ec = {};
    return n;
  }
  static size_t Failed(beast::error_code& ec) {
    ec.assign(errno, beast::system_category());
    return 0;
  }
  template <class F>
  static size_t Throwing(F&& op) {
    beast::error_code ec;
    size_t n = op(ec);
    if (ec) throw beast::system_error(ec);
    return n;
  }

  int fd_;
};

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

// ---- ReverseProxy ----

namespace {

enum class BodyKind { None, Length, Chunked };

// One forwarded request.
class Forwarding {
 public:
  Forwarding(hubweb::Context& ctx, const hubweb::Upstream& upstream, hubweb::Transport& transport)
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
      in_.clear();
      response_started_ = false;
      const bool reused = !fresh_only && (conn_ = transport_.TakeIdle(upstream_)) != nullptr;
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
    if (!transport_.Options().keep_alive) head.append("Connection: close\r\n");
    head.append("\r\n");
    return head;
  }

  bool WriteUpstream(std::initializer_list<std::string_view> parts, std::string* err) {
    std::array<net::const_buffer, 3> bufs;
    size_t n = 0;
    for (std::string_view p : parts) bufs[n++] = net::buffer(p.data(), p.size());
    beast::error_code ec;
    FdStream stream(conn_->Fd());
    net::write(stream, std::span<const net::const_buffer>(bufs.data(), n), ec);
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
      FdStream stream(conn_->Fd());
      http::read_header(stream, in_, *parser_, ec);
      if (parser_->got_some() || in_.size() > 0) response_started_ = true;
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
      FdStream stream(conn_->Fd());
      http::read_some(stream, in_, *parser_, ec);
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
    if (!send_failed_ && parser_->keep_alive() && !parser_->need_eof() && in_.size() == 0) {
      transport_.PutIdle(upstream_, std::move(conn_));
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
  const hubweb::Upstream& upstream_;
  hubweb::Transport& transport_;
  std::vector<char> buf_;
  // What was read from the upstream beyond the parsed part of the answer.
  beast::flat_buffer in_;
  std::string request_head_;
  BodyKind kind_ = BodyKind::None;
  uint64_t length_ = 0;
  uint64_t body_pulled_ = 0;
  bool head_ = false;
  bool send_failed_ = false;
  bool response_started_ = false;
  std::unique_ptr<hubweb::UpstreamConn> conn_;
  std::optional<http::response_parser<http::buffer_body>> parser_;
};

}  // namespace

ReverseProxy::ReverseProxy(hubweb::Upstream upstream, Director director, std::shared_ptr<hubweb::Transport> transport)
    : upstream_(std::move(upstream)), director_(std::move(director)), transport_(std::move(transport)) {}

void ReverseProxy::Serve(hubweb::Context& ctx) const {
  // The upstream may resolve dot segments against its own tree; the decoded
  // path is checked, so escaped spellings ("%2e%2e", "..%2f") are caught too.
  if (hubweb::HasDotSegment(ctx.Path())) {
    ctx.AbortWithStatus(400);
    return;
  }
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
  Forwarding(ctx, upstream_, *transport_).Run(out);
}

hubweb::Handler ProxyHandler(std::shared_ptr<const ReverseProxy> proxy) {
  return [proxy = std::move(proxy)](hubweb::Context& ctx) { proxy->Serve(ctx); };
}

}  // namespace forward
