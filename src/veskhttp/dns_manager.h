#pragma once
// The cached list of DNS servers the resolver asks, in order ("host:port",
// IPv6 hosts in brackets). The list is fetched on first use and again once
// its life has passed; a failed fetch leaves no usable list (the expired one
// is not used again) and the next call fetches anew.
//
// Thread-safe: readers share the list while it is valid, one writer fetches.

#include <chrono>
#include <functional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "hubmodel/error.h"

namespace veskhttp {

using ServerList = std::vector<std::string>;

// The servers of "/etc/resolv.conf", each on port 53, then the setting
// app.dns.fallback-server (FallbackDnsServer) when it is set. A file that
// cannot be read fails with "failed to get DNS config: why".
hubmodel::Result<ServerList> GetDNSServers();
// The same from another file (tests; "/etc/resolv.conf" for GetDNSServers).
hubmodel::Result<ServerList> GetDNSServersFrom(const std::string& resolv_conf);

class DNSManager {
 public:
  using FetchFunc = std::function<hubmodel::Result<ServerList>()>;

  DNSManager(FetchFunc fetch, std::chrono::milliseconds expire_duration)
      : fetchFunc(std::move(fetch)), expireDuration(expire_duration) {}

  // The held list while it is valid (by hubtime::SteadyNow), else RefreshServers.
  hubmodel::Result<ServerList> GetServers();
  // Fetches the list; success keeps it for expireDuration, failure is
  // returned and changes nothing.
  hubmodel::Result<ServerList> RefreshServers();

  const FetchFunc fetchFunc;
  const std::chrono::milliseconds expireDuration;

 private:
  std::shared_mutex mu_;
  ServerList servers_;
  std::chrono::steady_clock::time_point expiry_{};  // before the first fetch: expired
};

}  // namespace veskhttp
