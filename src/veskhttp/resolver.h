#pragma once
// The module's own DNS resolver: host names of a client's URLs are looked
// up here instead of by the system. Each server of the DNSManager's list is
// asked in order over UDP (one query, a 2 s wait, period "dns-query-timeout"),
// A records first and AAAA only when no server gave an A record (and IPv6
// is allowed). A reply counts only from the server asked, for the query's id
// and question; anything else is ignored, and an unparsable reply is a
// failed exchange: the next server is asked. Found addresses are cached per
// host (key "<host>-1") for DnsCacheTime.
//
// Thread-safe. Two concurrent lookups of an uncached host may both ask; the
// later answer replaces the earlier one.

#include <chrono>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "hubmodel/error.h"
#include "veskhttp/dns_manager.h"
#include "veskhttp/dns_message.h"

namespace veskhttp {

struct DnsEntry {
  std::vector<std::string> IPs;
  std::chrono::system_clock::time_point Expiry;
};

class Resolver {
 public:
  Resolver(std::shared_ptr<DNSManager> manager, std::chrono::milliseconds cache_time, bool ipv6)
      : DnsCacheTime(cache_time), Ipv6(ipv6), manager_(std::move(manager)) {}

  // The addresses to connect to for `host`, in order: an IP address is
  // itself; a name comes from the cache (an entry at or past its expiry, by
  // hubtime::SystemNow in milliseconds, is dropped) or from resolve. Logs
  // "[DNS] Resolved %s to %s" at debug level.
  hubmodel::Result<std::vector<std::string>> Addresses(const std::string& host);

  // Asks the servers as above; stores and returns what was found, or fails
  // with the server list's error or "failed to resolve domain <host>".
  hubmodel::Result<std::vector<std::string>> resolve(const std::string& host);

  const std::chrono::milliseconds DnsCacheTime;
  const bool Ipv6;

 private:
  std::shared_ptr<DNSManager> manager_;
  std::shared_mutex mu_;
  std::map<std::string, DnsEntry> cache_;
};

// One query to one server ("host:port", IPv6 in brackets) over UDP, waiting
// at most `wait` for its reply: the reply's addresses, or why the exchange
// failed (no reply in time, a reply that does not parse, a server that is
// not an IP address).
hubmodel::Result<std::vector<std::string>> Exchange(const std::string& server, std::string_view fqdn, RecordType type,
                                                    std::chrono::milliseconds wait);

}  // namespace veskhttp
