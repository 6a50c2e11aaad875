/*
 * Builds the server list from a resolver configuration file plus a configured fallback, and caches
 * it until it expires. Callers share the lock while the list is valid; a refresh holds it
 * exclusively, so others wait for the fetch.
 */
#include "veskhttp/dns_manager.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

#include "hubconfig/config.h"
#include "hubtime/clock.h"

namespace veskhttp {

hubmodel::Result<ServerList> GetDNSServersFrom(const std::string& resolv_conf) {
  std::ifstream in(resolv_conf);
  if (!in) {
    return hubmodel::Fail(hubmodel::Error("failed to get DNS config: open " + resolv_conf + ": " + std::strerror(errno)));
  }
  ServerList out;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string key, host;
    // Comments, other keywords and lines without a second word are skipped; words after the
    // address are ignored.
    if (!(words >> key >> host) || key != "nameserver") continue;
    // A scoped IPv6 address keeps its zone; the port is always 53.
    out.push_back(host.find(':') != std::string::npos ? "[" + host + "]:53" : host + ":53");
  }
  if (std::string fallback = hubconfig::GetString("app.dns.fallback-server"); !fallback.empty()) {
    out.push_back(std::move(fallback));
  }
  return out;
}

hubmodel::Result<ServerList> GetDNSServers() { return GetDNSServersFrom("/etc/resolv.conf"); }

hubmodel::Result<ServerList> DNSManager::GetServers() {
  {
    // Scoped so that it is released before RefreshServers locks exclusively; holding both would
    // deadlock.
    std::shared_lock lock(mu_);
    if (hubtime::SteadyNow() < expiry_) return servers_;
  }
  return RefreshServers();
}

hubmodel::Result<ServerList> DNSManager::RefreshServers() {
  std::unique_lock lock(mu_);
  auto fetched = fetchFunc();
  if (!fetched) return hubmodel::Fail(fetched.error());
  servers_ = *fetched;
  // Counted from the end of the fetch, so a slow fetch does not shorten the list's life.
  expiry_ = hubtime::SteadyNow() + expireDuration;
  return servers_;
}

}  // namespace veskhttp
