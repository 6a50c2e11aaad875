/*
 * Turns a host name into addresses by asking DNS servers directly over UDP. Addresses answers from
 * an IP literal or the cache and otherwise calls resolve, which walks the record types and
 * servers, runs one Exchange for each attempt and stores the first non-empty answer. The cache is
 * the state that threads share, guarded by a shared mutex that is not held during network waits.
 * Both methods must form the cache key alike, or stored entries would not be found.
 */
#include "veskhttp/resolver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <random>

#include "hublog/log.h"
#include "hubtime/clock.h"
#include "hubtime/period.h"
#include "hubutils/fd/unique_fd.h"

namespace veskhttp {
namespace {

using hubmodel::Error;
using hubmodel::Fail;
using hubmodel::Result;

bool IsIp(const std::string& host) {
  in6_addr a6;
  in_addr a4;
  return inet_pton(AF_INET, host.c_str(), &a4) == 1 || inet_pton(AF_INET6, host.c_str(), &a6) == 1;
}

// Each thread has its own generator, so ids are drawn without a lock, evenly from 0 to 65535.
uint16_t NewId() {
  thread_local std::mt19937 gen{std::random_device{}()};
  return static_cast<uint16_t>(std::uniform_int_distribution<int>(0, 0xffff)(gen));
}

std::string Join(const std::vector<std::string>& v) {
  std::string out = "[";
  for (size_t i = 0; i < v.size(); ++i) out += (i ? " " : "") + v[i];
  return out + "]";
}

// "1.2.3.4:53" or "[fe80::1]:53" as a socket address.
bool ToSockaddr(const std::string& server, sockaddr_storage& out, socklen_t& len) {
  // The last colon is the one before the port, since an IPv6 address has colons of its own:
  // "[fe80::1]:53" splits into "[fe80::1]" and 53.
  size_t colon = server.rfind(':');
  if (colon == std::string::npos) return false;
  std::string host = server.substr(0, colon);
  // atoi gives 0 for text that is not a number, which the range check then rejects.
  int port = std::atoi(server.c_str() + colon + 1);
  if (port <= 0 || port > 65535) return false;
  // Exchange compares this structure byte by byte with a sender's address, so unused bytes must be
  // zero.
  std::memset(&out, 0, sizeof out);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
    std::string zone;
    // inet_pton does not accept a zone, so it is cut off and passed as an interface index:
    // "fe80::1%eth0" becomes "fe80::1" with the index of eth0.
    if (size_t pct = host.find('%'); pct != std::string::npos) {
      zone = host.substr(pct + 1);
      host.resize(pct);
    }
    auto* a = reinterpret_cast<sockaddr_in6*>(&out);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(static_cast<uint16_t>(port));
    if (!zone.empty()) a->sin6_scope_id = if_nametoindex(zone.c_str());
    len = sizeof *a;
    return inet_pton(AF_INET6, host.c_str(), &a->sin6_addr) == 1;
  }
  auto* a = reinterpret_cast<sockaddr_in*>(&out);
  a->sin_family = AF_INET;
  a->sin_port = htons(static_cast<uint16_t>(port));
  len = sizeof *a;
  return inet_pton(AF_INET, host.c_str(), &a->sin_addr) == 1;
}

}  // namespace

Result<std::vector<std::string>> Exchange(const std::string& server, std::string_view fqdn, RecordType type,
                                          std::chrono::milliseconds wait) {
  sockaddr_storage to;
  socklen_t to_len = 0;
  if (!ToSockaddr(server, to, to_len)) return Fail(Error("dns server " + server + " is not an IP address and port"));
  const uint16_t id = NewId();
  auto query = BuildQuery(fqdn, type, id);
  if (!query) return Fail(query.error());
  hubutils::fd::UniqueFd fd(::socket(to.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  // A connected socket is handed only the datagrams of the server asked.
  if (fd.Get() < 0 || ::connect(fd.Get(), reinterpret_cast<sockaddr*>(&to), to_len) != 0 ||
      ::send(fd.Get(), query->data(), query->size(), 0) != static_cast<ssize_t>(query->size())) {
    return Fail(Error("dns " + server + ": " + std::strerror(errno)));
  }
  // One deadline covers the whole exchange: ignored datagrams and interrupted waits use up the
  // time and do not restart it.
  const auto deadline = std::chrono::steady_clock::now() + wait;
  // Larger than any UDP payload, so a reply is not cut short.
  char buf[65536];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Less than a whole millisecond left counts as expired. This also keeps a negative time-out
    // from poll, which would wait forever.
    if (left.count() <= 0) return Fail(Error("dns " + server + ": i/o timeout"));
    pollfd p{fd.Get(), POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return Fail(Error("dns " + server + ": i/o timeout"));
    sockaddr_storage from;
    socklen_t from_len = sizeof from;
    ssize_t n = ::recvfrom(fd.Get(), buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
    if (n < 0) {
      if (errno == EINTR) continue;
      // A refusal (ICMP port unreachable) ends the exchange with this server.
      return Fail(Error("dns " + server + ": " + std::strerror(errno)));
    }
    if (from_len != to_len || std::memcmp(&from, &to, to_len) != 0) continue;
    std::string_view reply(buf, static_cast<size_t>(n));
    // A reply to another query (an old one, a forged one) is not this exchange's.
    if (!AnswersQuery(reply, fqdn, type, id)) continue;
    // A matching reply ends the exchange even when it fails to parse or holds no addresses;
    // resolve then turns to the next server.
    return ParseReply(reply, fqdn, type, id);
  }
}

Result<std::vector<std::string>> Resolver::Addresses(const std::string& host) {
  if (IsIp(host)) return std::vector<std::string>{host};
  // The host is used as written, so "nas.local" and "nas.local." have separate entries although
  // both are asked as the same name.
  const std::string key = host + "-1";
  std::vector<std::string> ips;
  bool expired = false;
  {
    std::shared_lock lock(mu_);
    if (auto it = cache_.find(key); it != cache_.end()) {
      auto now = std::chrono::floor<std::chrono::milliseconds>(hubtime::SystemNow());
      // Both times are cut to whole milliseconds and equality counts as expired: an expiry of
      // 1000.7 ms is already past at 1000.2 ms.
      if (std::chrono::floor<std::chrono::milliseconds>(it->second.Expiry) <= now) {
        expired = true;
      } else {
        ips = it->second.IPs;
      }
    }
  }
  if (expired) {
    // A shared lock cannot be upgraded, so the entry is erased under a new exclusive lock after
    // the shared one has been released.
    std::unique_lock lock(mu_);
    cache_.erase(key);
  }
  // Empty means a miss or an expired entry, because resolve does not store empty lists.
  if (ips.empty()) {
    auto found = resolve(host);
    if (!found) return Fail(found.error());
    ips = std::move(*found);
  }
  // Every request passes here: the joined list is built only when it is logged.
  if (hublog::Enabled(hublog::Level::Debug)) hublog::Debugf("[DNS] Resolved %s to %s", host, Join(ips));
  return ips;
}

Result<std::vector<std::string>> Resolver::resolve(const std::string& host) {
  auto servers = manager_->GetServers();
  if (!servers) return Fail(servers.error());
  const std::string fqdn = host.ends_with('.') ? host : host + ".";
  const auto wait = hubtime::Period("dns-query-timeout", std::chrono::seconds(2));
  std::vector<std::string> ips;
  // The type is the outer loop, so a later server's A record wins over an earlier server's AAAA
  // record. With two silent servers and IPv6 allowed, a lookup makes four exchanges, about 8 s at
  // the default wait.
  for (RecordType type : {RecordType::A, RecordType::AAAA}) {
    if (type == RecordType::AAAA && !Ipv6) break;
    for (const std::string& server : *servers) {
      auto got = Exchange(server, fqdn, type, wait);
      // A failed exchange and an empty answer are treated alike: the next server is asked.
      if (got && !got->empty()) {
        ips = std::move(*got);
        break;
      }
    }
    if (!ips.empty()) break;
  }
  // Failures are not cached, so the next lookup of this host asks the servers again.
  if (ips.empty()) return Fail(Error("failed to resolve domain " + host));
  std::unique_lock lock(mu_);
  cache_[host + "-1"] = DnsEntry{ips, hubtime::SystemNow() + DnsCacheTime};
  return ips;
}

}  // namespace veskhttp
