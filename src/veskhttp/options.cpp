/*
 * Builds an HTTP client from Options by precedence: a unix socket first, then a caller's own
 * transport, then an assembled TCP chain. The chain is built from the connection outwards, so the
 * link wrapped last handles a request first. getHttpClient also writes to the options it is given:
 * the mode flag that later decides how URLs are formed, and the cache times in effect.
 */
#include "veskhttp/options.h"

#include "hublog/log.h"
#include "sigtransport/round_trip.h"
#include "veskhttp/resolver.h"

namespace veskhttp {

using namespace std::chrono_literals;

hubmodel::Result<hubhttp::Response> CustomTransport::RoundTrip(hubhttp::Request& req) {
  // The caller's request stays untouched, so sending it again does not pile up the fixed headers.
  hubhttp::Request copy = req;
  // Room for the fixed headers and the signer's.
  copy.headers.reserve(req.headers.size() + Headers.size() + 1);
  for (const auto& [name, values] : Headers) {
    for (const auto& v : values) copy.headers.emplace_back(hubhttp::CanonicalHeaderKey(name), v);
  }
  return Transport->RoundTrip(copy);
}

hubhttp::CurlTransportOptions DefaultTransportOptions() {
  hubhttp::CurlTransportOptions o;
  o.connect_timeout = 60s;
  o.tcp_keep_alive = 300s;
  o.proxy_from_environment = true;
  o.http2 = true;
  o.max_idle = 5;
  o.idle_timeout = 2s;
  o.expect_continue_timeout = 1s;
  return o;
}

// For example 0 or -5 gives 600 s, and 30 gives 30000 ms.
std::chrono::milliseconds CacheLife(int64_t seconds) { return std::chrono::seconds(seconds < 1 ? 600 : seconds); }

std::shared_ptr<hubhttp::Client> getHttpClient(Options& options) {
  if (!options.Socket.empty()) {
    hubhttp::CurlTransportOptions o;
    o.unix_socket = options.Socket;
    o.disable_keep_alives = options.DisableKeepAlives;
    o.insecure_skip_verify = options.InsecureSkipVerify;
    options.isUnixSocket = true;
    return std::make_shared<hubhttp::Client>(std::make_shared<hubhttp::CurlTransport>(std::move(o)), options.Timeout);
  }
  // Signing, NasId, the resolver and InsecureSkipVerify have no effect on this path; just Timeout
  // is applied.
  if (options.CustomTransport) return std::make_shared<hubhttp::Client>(options.CustomTransport, options.Timeout);

  hubhttp::CurlTransportOptions o = options.Transport ? *options.Transport : DefaultTransportOptions();
  // A supplied Transport keeps its own keep-alive setting, whereas InsecureSkipVerify below
  // overwrites the supplied value.
  if (!options.Transport) o.disable_keep_alives = options.DisableKeepAlives;
  if (!options.NoNeedDNSResolver) {
    options.DnsCacheTime = options.DnsCacheTime < 1 ? 600 : options.DnsCacheTime;
    options.DnsServersCacheTime = options.DnsServersCacheTime < 1 ? 600 : options.DnsServersCacheTime;
    auto manager = std::make_shared<DNSManager>(GetDNSServers, CacheLife(options.DnsServersCacheTime));
    auto resolver = std::make_shared<Resolver>(manager, CacheLife(options.DnsCacheTime), !options.DnsNoIpv6);
    // The lambda holds a share of the resolver, so the resolver and its cache live as long as the
    // transport's address source.
    o.address_source = [resolver](const std::string& host) { return resolver->Addresses(host); };
    hublog::Infof("set dns server with vesk dns query");
  }
  o.insecure_skip_verify = options.InsecureSkipVerify;
  std::shared_ptr<hubhttp::RoundTripper> chain = std::make_shared<hubhttp::CurlTransport>(std::move(o));
  if (options.ApiSign) {
    chain = std::make_shared<sigtransport::Signer>(chain, options.ApiSignKey, options.ApiSignFrontend);
  }
  if (!options.NasId.empty()) {
    chain = std::make_shared<CustomTransport>(
        chain, std::map<std::string, std::vector<std::string>>{{"X-Nas-Id", {options.NasId}}});
  }
  return std::make_shared<hubhttp::Client>(chain, options.Timeout);
}

}  // namespace veskhttp
