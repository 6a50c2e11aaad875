/*
 * Builds the two reverse proxies by pairing an upstream address and a connection pool with a
 * function that rewrites each outgoing request. The media proxy lives in a process-wide atomic
 * slot, filled by InitMediaServiceProxy and read per request; the upload proxy is owned by the
 * handler that NewUploadForwarder returns. Both rewrites keep the decoded path and the raw path in
 * step, because OutRequest::Target sends the raw one only while it still decodes to the other.
 */
#include "core/web/forward/forwarders.h"

#include <atomic>
#include <charconv>
#include <stdexcept>
#include <utility>

#include "hubconfig/config.h"
#include "hublog/log.h"
#include "hubmodel/error.h"
#include "hubweb/url.h"

namespace forward {
namespace {

// Swapping the whole shared_ptr atomically means a reader gets the old proxy, the new one or null,
// and an old one lives until its last holder lets go.
std::atomic<std::shared_ptr<const ReverseProxy>>& MediaProxySlot() {
  static std::atomic<std::shared_ptr<const ReverseProxy>> slot;
  return slot;
}

// Cuts `text` after the first kStreamPrefix; false when it has none.
bool CutStreamPrefix(std::string& text) {
  size_t at = text.find(kStreamPrefix);
  if (at == std::string::npos) return false;
  text.erase(0, at + kStreamPrefix.size());
  if (text.empty()) text = "/";
  return true;
}

// a + b with exactly one "/" between them.
std::string JoinSlash(std::string_view a, std::string_view b) {
  // For example "/base/" and "/x" give "/base/x", "/base" and "x" give the same, and two empty
  // texts give "/".
  bool a_slash = a.ends_with('/');
  bool b_slash = b.starts_with('/');
  if (a_slash && b_slash) return std::string(a) + std::string(b.substr(1));
  if (!a_slash && !b_slash) return std::string(a) + "/" + std::string(b);
  return std::string(a) + std::string(b);
}

// host is what the headers show, while hostname and port are what gets dialled. The path is kept
// in both forms so that the director can extend each one separately.
struct TargetUrl {
  std::string host;      // as written, with its port when one is given
  std::string hostname;  // without the port
  uint16_t port = 80;
  std::string path;      // decoded
  std::string raw_path;  // as written
  std::string raw_query;
};

hubmodel::Result<TargetUrl> ParseTargetUrl(std::string_view text) {
  auto fail = [&](std::string why) {
    return hubmodel::Fail(hubmodel::Error("parse \"" + std::string(text) + "\": " + why));
  };
  size_t sep = text.find("://");
  if (sep == std::string_view::npos) return fail("missing scheme");
  std::string_view scheme = text.substr(0, sep);
  if (scheme != "http") return fail("unsupported scheme \"" + std::string(scheme) + "\"");
  std::string_view rest = text.substr(sep + 3);
  // The fragment goes first, so that a "/" or "?" inside it cannot be taken for the end of the
  // host.
  rest = rest.substr(0, rest.find('#'));
  size_t end = rest.find_first_of("/?");
  TargetUrl t;
  t.host = std::string(rest.substr(0, end));
  rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  if (t.host.empty() || t.host.find('@') != std::string::npos) return fail("invalid host");
  t.hostname = t.host;
  // A "]" after the last colon means that colon belongs to a bracketed IPv6 address. "[::1]" thus
  // keeps port 80, while "[::1]:8080" yields port 8080 and, once the brackets are stripped below,
  // the hostname "::1".
  if (size_t colon = t.host.rfind(':'); colon != std::string::npos && t.host.find(']', colon) == std::string::npos) {
    std::string_view digits = std::string_view(t.host).substr(colon + 1);
    unsigned port = 0;
    auto r = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    // The digits must be consumed to the end and lie in 1 to 65535, so "host:", "host:80a",
    // "host:0" and "host:65536" are all refused.
    if (digits.empty() || r.ec != std::errc() || r.ptr != digits.data() + digits.size() || port == 0 || port > 65535) {
      return fail("invalid port \"" + std::string(digits) + "\"");
    }
    t.port = static_cast<uint16_t>(port);
    t.hostname = t.host.substr(0, colon);
  }
  if (t.hostname.size() >= 2 && t.hostname.front() == '[' && t.hostname.back() == ']') {
    t.hostname = t.hostname.substr(1, t.hostname.size() - 2);
  }
  // Catches what the earlier host check lets through, such as ":8080" or "[]".
  if (t.hostname.empty()) return fail("invalid host");
  size_t q = rest.find('?');
  t.raw_path = std::string(rest.substr(0, q));
  if (q != std::string_view::npos) t.raw_query = std::string(rest.substr(q + 1));
  auto path = hubweb::PathUnescape(t.raw_path);
  if (!path) return fail("invalid escape in path");
  t.path = std::move(*path);
  return t;
}

// Scheme "http" and host "unix" stand for the socket.
void RewriteForMediaService(OutRequest& out) {
  out.scheme = "http";
  // Sent as the Host header only if out.headers has none; otherwise the client's own Host goes
  // out.
  out.host = "unix";
  // With "/a%20b" after the prefix, path becomes "/a b" and raw_path "/a%20b", which still match,
  // so the client's spelling is sent.
  if (!CutStreamPrefix(out.path)) return;
  // The client's escaping stays when the prefix is found in it too;
  // otherwise the new path is escaped afresh.
  if (!CutStreamPrefix(out.raw_path)) out.raw_path.clear();
}

}  // namespace

void InitMediaServiceProxy() {
  auto transport = std::make_shared<hubweb::Transport>(hubweb::PeriodTransportOptions("mediasrv-idle-conn", "mediasrv-dial"));
  // The proxy is complete before it is stored, so no request can see one half built.
  auto proxy = std::make_shared<const ReverseProxy>(hubweb::Upstream::Unix(hubconfig::GetString("app.mediasrv.socket")),
                                                    RewriteForMediaService, std::move(transport));
  MediaProxySlot().store(std::move(proxy));
}

std::shared_ptr<const ReverseProxy> MediaServiceProxy() { return MediaProxySlot().load(); }

void ResetMediaServiceProxyForTest() { MediaProxySlot().store(nullptr); }

hubweb::Handler NewUploadForwarder(std::string_view target) {
  auto parsed = ParseTargetUrl(target);
  if (!parsed) {
    hublog::Errorf("parse url error: %s", parsed.error().Text());
    throw std::runtime_error("parse url error: " + parsed.error().Text());
  }
  TargetUrl t = std::move(*parsed);
  // t is captured by value because the director outlives this function, and copied, not moved,
  // because hostname and port are still needed below.
  Director director = [t](OutRequest& out) {
    // Header returns a view into out.headers, which SetHeader may change, so the text is copied
    // first.
    std::string client_host(out.Header("Host"));
    // Must be worked out before out.path is changed. If the two forms disagree, raw_path is
    // cleared and Target escapes the joined path afresh.
    const bool raw_fits = hubweb::PathUnescape(out.raw_path) == out.path;
    out.scheme = "http";
    out.host = t.host;
    out.path = JoinSlash(t.path, out.path);
    out.raw_path = raw_fits ? JoinSlash(t.raw_path, out.raw_path) : std::string();
    // With one side empty, plain concatenation avoids a stray "&"; otherwise "a=1" and "b=2"
    // become "a=1&b=2", the target's part first.
    if (t.raw_query.empty() || out.raw_query.empty()) {
      out.raw_query = t.raw_query + out.raw_query;
    } else {
      out.raw_query = t.raw_query + "&" + out.raw_query;
    }
    // SetHeader replaces existing values, duplicates included, so a client cannot pass on its own
    // version of these two headers.
    out.SetHeader("X-Forwarded-Host", std::move(client_host));
    out.SetHeader("X-Origin-Host", t.host);
  };
  auto transport = std::make_shared<hubweb::Transport>(hubweb::PeriodTransportOptions("upload-idle-conn", "upload-dial"));
  return ProxyHandler(std::make_shared<const ReverseProxy>(hubweb::Upstream::Tcp(t.hostname, t.port), std::move(director),
                                                           std::move(transport)));
}

}  // namespace forward
