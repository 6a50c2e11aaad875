#include "hubhttp/curl_transport.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <array>
#include <condition_variable>
#include <map>
#include <mutex>
#include <span>
#include <vector>

#include "hubtime/clock.h"
#include "hubutils/strings/ascii.h"

namespace hubhttp {
namespace {

using hubmodel::Error;
using hubmodel::Fail;
using hubmodel::Result;

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

void Append(Slist& list, const std::string& line) {
  curl_slist* next = curl_slist_append(list.get(), line.c_str());
  if (next) {
    (void)list.release();
    list.reset(next);
  }
}

bool IsIpLiteral(const std::string& host) {
  if (!host.empty() && host.front() == '[') return true;
  in_addr v4;
  return inet_pton(AF_INET, host.c_str(), &v4) == 1;
}

// What libcurl hands the callbacks of one exchange.
struct Exchange {
  Response resp;
  bool head_done = false;  // the head of a final (non-1xx) answer arrived

  static size_t OnBody(char* data, size_t size, size_t n, void* self) {
    static_cast<Exchange*>(self)->resp.body.append(data, size * n);
    return size * n;
  }

  static size_t OnHeader(char* data, size_t size, size_t n, void* self) {
    auto* ex = static_cast<Exchange*>(self);
    std::string_view line(data, size * n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
      // A new answer (after a 100 Continue): start over.
      ex->resp.headers.clear();
      ex->resp.headers.reserve(8);
      size_t sp = line.find(' ');
      ex->resp.status = sp == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(sp + 1, 3)).c_str());
    } else if (line.empty()) {
      if (ex->resp.status >= 200) ex->head_done = true;
    } else if (size_t colon = line.find(':'); colon != std::string_view::npos) {
      ex->resp.headers.emplace_back(std::string(line.substr(0, colon)),
                                    std::string(hubutils::strings::TrimSpace(line.substr(colon + 1))));
    }
    return size * n;
  }
};

long Millis(std::chrono::milliseconds d) { return static_cast<long>(d.count()); }

}  // namespace

struct CurlTransport::Impl {
  CurlTransportOptions options;
  // The pool key of every request in unix-socket mode.
  std::string socket_key;
  // TLS sessions only: each pooled handle keeps its own connection, so no
  // lock is shared by every transfer.
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> share_locks;

  // An easy handle of the pool, closed with its connection when dropped.
  struct Handle {
    CURL* curl = curl_easy_init();
    // The address entry libcurl holds for the handle's host after the last
    // request that went through (entries are kept for the handle's life);
    // "" when it holds none or may not.
    std::string resolved;
    // The header lines of the request under way as libcurl reads them:
    // buffers kept with the handle, so that a request allocates none.
    std::string header_text;
    std::vector<curl_slist> header_nodes;

    // Sets the lines of `headers` (an empty value as "Name;", libcurl's
    // form for it), then those of `extra`, as the request's header list.
    void SetHeaderLines(const Headers& headers, std::span<const std::string_view> extra) {
      size_t size = 0;
      for (const auto& [k, v] : headers) size += k.size() + v.size() + 3;
      for (std::string_view line : extra) size += line.size() + 1;
      header_text.clear();
      header_text.reserve(size);  // no reallocation below: the nodes point into it
      header_nodes.clear();
      auto line = [&](std::string_view a, std::string_view b, std::string_view c) {
        header_nodes.push_back({header_text.data() + header_text.size(), nullptr});
        header_text.append(a).append(b).append(c).push_back('\0');
      };
      for (const auto& [k, v] : headers) {
        if (v.empty()) {
          line(k, ";", "");
        } else {
          line(k, ": ", v);
        }
      }
      for (std::string_view l : extra) line(l, "", "");
      for (size_t i = 0; i + 1 < header_nodes.size(); ++i) header_nodes[i].next = &header_nodes[i + 1];
      curl_easy_setopt(curl, CURLOPT_HTTPHEADER, header_nodes.empty() ? nullptr : header_nodes.data());
    }

    Handle() = default;
    ~Handle() {
      if (curl) curl_easy_cleanup(curl);
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
  };
  using HandlePtr = std::unique_ptr<Handle>;

  // A handle whose one connection to `host_key` is open and unused.
  struct IdleHandle {
    HandlePtr h;
    std::string host_key;
    std::chrono::steady_clock::time_point since;
  };
  // One lock for the idle handles and the hosts' request slots: a request
  // takes both at once and gives both back at once.
  std::mutex mu;
  std::condition_variable slot_freed;
  std::vector<IdleHandle> idle;  // oldest first; a few dozen at most
  // Requests in flight per host, an entry for each host ever asked (a
  // client asks a handful), so that a request allocates nothing here.
  std::map<std::string, size_t, std::less<>> in_flight;

  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<Impl*>(self)->share_locks[data].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* self) { static_cast<Impl*>(self)->share_locks[data].unlock(); }

  // Idle handles past their lifetime, taken out of the pool for closing.
  void TakeExpired(std::chrono::steady_clock::time_point now, std::vector<HandlePtr>& out) {
    if (options.idle_timeout.count() <= 0) return;
    auto end = idle.begin();
    while (end != idle.end() && now - end->since >= options.idle_timeout) out.push_back(std::move((end++)->h));
    idle.erase(idle.begin(), end);
  }

  // One of the host's request slots (when they are limited) and the most
  // recently used idle handle of the host, or null for a new one. Expired
  // handles are handed out in `expired` for closing outside the lock.
  HandlePtr Acquire(const std::string& host_key, std::vector<HandlePtr>& expired) {
    std::unique_lock lock(mu);
    if (options.max_conns_per_host > 0) {
      auto slot = in_flight.try_emplace(host_key, 0).first;
      slot_freed.wait(lock, [&] { return slot->second < options.max_conns_per_host; });
      ++slot->second;
    }
    TakeExpired(hubtime::SteadyNow(), expired);
    for (auto it = idle.rbegin(); it != idle.rend(); ++it) {
      if (it->host_key == host_key) {
        HandlePtr h = std::move(it->h);
        idle.erase(std::next(it).base());
        return h;
      }
    }
    return nullptr;
  }

  // Gives back the host's slot and `h` (null: none was made): kept while its
  // connection stayed open and keep-alive is on; the longest idle handle
  // goes when more than max_idle would be idle. The handle goes back before
  // the slot, so a request waiting for the slot finds the connection idle.
  // Handles are closed outside the lock.
  void Release(HandlePtr h, const std::string& host_key) {
    std::vector<HandlePtr> closing;
    curl_socket_t sock = CURL_SOCKET_BAD;
    const bool keep = h && !options.disable_keep_alives &&
                      curl_easy_getinfo(h->curl, CURLINFO_ACTIVESOCKET, &sock) == CURLE_OK &&
                      sock != CURL_SOCKET_BAD;
    if (!keep) closing.push_back(std::move(h));
    bool slot_given = false;
    {
      std::lock_guard lock(mu);
      if (keep) {
        const auto now = hubtime::SteadyNow();
        TakeExpired(now, closing);
        idle.push_back({std::move(h), host_key, now});
        if (options.max_idle > 0 && idle.size() > options.max_idle) {
          closing.push_back(std::move(idle.front().h));
          idle.erase(idle.begin());
        }
      }
      if (options.max_conns_per_host > 0) {
        --in_flight.find(host_key)->second;
        slot_given = true;
      }
    }
    if (slot_given) slot_freed.notify_all();
  }

  // What every request of the transport shares, set once on a new handle;
  // RoundTrip sets everything else on every request.
  void ApplyOptions(CURL* h) const {
    const CurlTransportOptions& o = options;
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_SHARE, share);
    // The handle is the connection: idle ones are counted and aged by the
    // pool, and libcurl must not drop one sooner.
    curl_easy_setopt(h, CURLOPT_MAXCONNECTS, 1L);
    if (o.idle_timeout.count() > 0) {
      curl_easy_setopt(h, CURLOPT_MAXAGE_CONN, std::max(1L, static_cast<long>((o.idle_timeout.count() + 999) / 1000)));
    }
    if (o.disable_keep_alives) curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
    if (o.connect_timeout.count() > 0) curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, Millis(o.connect_timeout));
    if (o.tcp_keep_alive.count() > 0) {
      long secs = std::max(1L, static_cast<long>(o.tcp_keep_alive.count() / 1000));
      curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
      curl_easy_setopt(h, CURLOPT_TCP_KEEPIDLE, secs);
      curl_easy_setopt(h, CURLOPT_TCP_KEEPINTVL, secs);
    }
    if (!o.unix_socket.empty()) {
      curl_easy_setopt(h, CURLOPT_UNIX_SOCKET_PATH, o.unix_socket.c_str());
    }
    if (!o.unix_socket.empty() || !o.proxy_from_environment) curl_easy_setopt(h, CURLOPT_PROXY, "");
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, o.http2 ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_1_1);
    if (o.expect_continue_timeout.count() > 0) {
      curl_easy_setopt(h, CURLOPT_EXPECT_100_TIMEOUT_MS, Millis(o.expect_continue_timeout));
    }
    if (o.insecure_skip_verify) {
      curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
      curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
    }
    if (o.compression) curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "gzip");
    curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Exchange::OnBody);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &Exchange::OnHeader);
  }
};

CurlTransport::CurlTransport(CurlTransportOptions options) : impl_(std::make_unique<Impl>()) {
  GlobalInit();
  impl_->options = std::move(options);
  impl_->socket_key = "unix:" + impl_->options.unix_socket;
  impl_->share = curl_share_init();
  curl_share_setopt(impl_->share, CURLSHOPT_LOCKFUNC, &Impl::Lock);
  curl_share_setopt(impl_->share, CURLSHOPT_UNLOCKFUNC, &Impl::Unlock);
  curl_share_setopt(impl_->share, CURLSHOPT_USERDATA, impl_.get());
  curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
}

CurlTransport::~CurlTransport() {
  impl_->idle.clear();
  curl_share_cleanup(impl_->share);
}

const CurlTransportOptions& CurlTransport::Options() const { return impl_->options; }

Result<Response> CurlTransport::RoundTrip(Request& req) {
  const CurlTransportOptions& o = impl_->options;
  std::string body;
  bool has_body = false;
  if (req.body) {
    auto read = req.body->ReadAll();
    if (!read) return Fail(read.error());
    body = std::move(*read);
    has_body = true;
  }

  auto where = SplitUrl(req.url);
  if (!where) return Fail(where.error());
  const std::string host_key = o.unix_socket.empty() ? where->host + ":" + where->port : impl_->socket_key;

  // The host's addresses as a libcurl resolve entry.
  std::string entry;
  const bool via_source = o.unix_socket.empty() && o.address_source && !IsIpLiteral(where->host);
  if (via_source) {
    auto addrs = o.address_source(where->host);
    if (!addrs) return Fail(addrs.error());
    entry = host_key + ":";
    for (size_t i = 0; i < addrs->size(); ++i) {
      const std::string& a = (*addrs)[i];
      if (i > 0) entry += ",";
      entry += a.find(':') != std::string::npos ? "[" + a + "]" : a;
    }
  }

  // libcurl's own defaults would reach the peer as if the caller had set
  // them. It adds the last two to a request with a body only.
  const bool sends_body = req.method != "HEAD" && (has_body || req.method == "POST");
  std::array<std::string_view, 4> extra;
  size_t extras = 0;
  for (std::string_view blank : {"Accept:", "Expect:", "Content-Type:"}) {
    if (blank != "Accept:" && !sends_body) continue;
    if (!GetHeader(req.headers, blank.substr(0, blank.size() - 1))) extra[extras++] = blank;
  }
  if (o.disable_keep_alives && !GetHeader(req.headers, "Connection")) extra[extras++] = "Connection: close";

  std::vector<Impl::HandlePtr> expired;
  Impl::HandlePtr pooled = impl_->Acquire(host_key, expired);
  expired.clear();
  // Gives back the slot, and the handle, on every way out.
  struct Lease {
    Impl& impl;
    Impl::HandlePtr& h;
    const std::string& host_key;
    ~Lease() { impl.Release(std::move(h), host_key); }
  } lease{*impl_, pooled, host_key};
  if (!pooled) {
    pooled = std::make_unique<Impl::Handle>();
    if (!pooled->curl) return Fail(Error("out of memory"));
    impl_->ApplyOptions(pooled->curl);
  }
  CURL* h = pooled->curl;
  // A handle that took the same entry before still holds it.
  Slist resolve;
  if (via_source && entry != pooled->resolved) Append(resolve, entry);
  pooled->resolved.clear();

  // Every option a request may set is set on every request, so nothing of
  // the handle's previous request stays.
  Exchange ex;
  std::array<char, CURL_ERROR_SIZE> errbuf{};
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf.data());
  curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
  pooled->SetHeaderLines(req.headers, std::span(extra.data(), extras));
  curl_easy_setopt(h, CURLOPT_RESOLVE, resolve.get());
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &ex);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, Millis(req.timeout));
  const char* custom = nullptr;
  if (req.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (sends_body) {
    curl_easy_setopt(h, CURLOPT_NOBODY, 0L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
    if (req.method != "POST") custom = req.method.c_str();
  } else {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    if (req.method != "GET") custom = req.method.c_str();
  }
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, custom);

  const CURLcode rc = curl_easy_perform(h);
  // The handle goes back to the pool: no pointer into this request may stay on it.
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(h, CURLOPT_RESOLVE, nullptr);
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, nullptr);
  if (rc == CURLE_OK) {
    pooled->resolved = std::move(entry);
    return std::move(ex.resp);
  }

  std::string why = errbuf[0] ? std::string(errbuf.data()) : curl_easy_strerror(rc);
  if (ex.head_done) {
    ex.resp.body_error = Error(req.method + " " + req.url + ": " + why);
    return std::move(ex.resp);
  }
  if (via_source && rc == CURLE_COULDNT_CONNECT) {
    return Fail(Error("unable to connect to " + where->host + ":" + where->port));
  }
  return Fail(Error(req.method + " " + req.url + ": " + why));
}

CurlTransportOptions LocalServiceOptions(std::string unix_socket) {
  CurlTransportOptions options;
  options.unix_socket = std::move(unix_socket);
  options.max_idle = 30;
  options.idle_timeout = std::chrono::seconds(300);
  options.max_conns_per_host = 50;
  options.compression = false;
  return options;
}

}  // namespace hubhttp
