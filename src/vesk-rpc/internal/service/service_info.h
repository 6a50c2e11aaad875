#pragma once
// The process-wide registry of bus services: where each service listens and
// which packet kind it speaks. It starts with the broker; registration adds
// what the broker reports. Thread-safe (reader-writer lock).

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "vesk-rpc/internal/packet/packet.h"

namespace vrpcsrv {

using ServiceType = vrpcpacket::ServiceType;

inline constexpr std::string_view kBrokerId = "com.vesk.rpcbroker";
inline constexpr std::string_view kBrokerSocket = "/run/vesk_app_cgi/rpcbroker";

struct ServiceInfo {
  std::string ID;     // "id"
  std::string Name;   // "name"
  std::string UDS;    // "uds": the unix socket path
  std::string IP;     // "ip", kept, not used
  std::string Token;  // "token", kept, not used
  ServiceType Type = 0;  // "type": 0 JSON bus, else system service

  friend bool operator==(const ServiceInfo&, const ServiceInfo&) = default;
};

// A copy of the entry of `id`; nullopt when there is none.
std::optional<ServiceInfo> GetServiceInfo(std::string_view id);

// The type of `id`; 0 when it is not in the registry.
ServiceType GetServiceType(std::string_view id);

// Stores every entry of the "data" list of a broker reply object (the
// reply's JSON text), replacing entries with the same id. Returns how many
// were stored: 0 when the text cannot be decoded, and then nothing is stored.
size_t HandleServiceInfo(std::string_view replyObject);

// Adds or replaces one entry, so tests can point an id at their own socket.
void AddServiceForTest(ServiceInfo info);

}  // namespace vrpcsrv
