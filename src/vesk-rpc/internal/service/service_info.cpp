/*
 * Maps service ids to their entries behind a reader-writer lock. Lookups return copies, so an
 * entry in a caller's hands does not change when a later broker reply replaces it. A reply is
 * decoded completely before the lock is taken, so readers see none or all of its entries.
 */
#include "vesk-rpc/internal/service/service_info.h"

#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <shared_mutex>
#include <vector>

namespace vrpcsrv {
namespace {

struct Registry {
  std::shared_mutex mu;
  std::map<std::string, ServiceInfo, std::less<>> services;

  Registry() {
    services.emplace(std::string(kBrokerId),
                     ServiceInfo{std::string(kBrokerId), "Broker", std::string(kBrokerSocket), "", "", 0});
  }
};

// Never destroyed: receive threads may still look services up at exit.
Registry& TheRegistry() {
  static Registry* registry = new Registry();
  return *registry;
}

template <class T>
void ReadMember(const nlohmann::json& j, const char* key, T& out) {
  // An absent or null member leaves the default in place; one of the wrong type throws, which
  // HandleServiceInfo turns into 0.
  if (auto it = j.find(key); it != j.end() && !it->is_null()) out = it->get<T>();
}

ServiceInfo DecodeServiceInfo(const nlohmann::json& j) {
  if (!j.is_object()) throw std::invalid_argument("service entry is not an object");
  ServiceInfo info;
  ReadMember(j, "id", info.ID);
  ReadMember(j, "name", info.Name);
  ReadMember(j, "uds", info.UDS);
  ReadMember(j, "ip", info.IP);
  ReadMember(j, "token", info.Token);
  if (auto it = j.find("type"); it != j.end() && !it->is_null()) {
    // Checked by hand because the JSON library would convert -1 or 1.5 to the target type without
    // complaint.
    if (!it->is_number_unsigned()) throw std::invalid_argument("service type is not an unsigned number");
    info.Type = it->get<ServiceType>();
  }
  return info;
}

}  // namespace

std::optional<ServiceInfo> GetServiceInfo(std::string_view id) {
  Registry& r = TheRegistry();
  std::shared_lock lock(r.mu);
  auto it = r.services.find(id);
  if (it == r.services.end()) return std::nullopt;
  return it->second;
}

ServiceType GetServiceType(std::string_view id) {
  auto info = GetServiceInfo(id);
  return info ? info->Type : 0;
}

size_t HandleServiceInfo(std::string_view replyObject) {
  std::vector<ServiceInfo> decoded;
  try {
    auto reply = nlohmann::json::parse(replyObject);
    const auto& list = reply.at("data");
    if (!list.is_array()) return 0;
    // One bad entry throws and discards the entries decoded before it as well.
    for (const auto& entry : list) decoded.push_back(DecodeServiceInfo(entry));
  } catch (const std::exception&) {
    return 0;
  }
  Registry& r = TheRegistry();
  std::unique_lock lock(r.mu);
  // When the list repeats an id, the later entry wins.
  for (const auto& info : decoded) r.services.insert_or_assign(info.ID, info);
  return decoded.size();
}

void AddServiceForTest(ServiceInfo info) {
  Registry& r = TheRegistry();
  std::unique_lock lock(r.mu);
  r.services.insert_or_assign(info.ID, std::move(info));
}

}  // namespace vrpcsrv
