// The geocoding client's operations.
#include "core/util/geo/client.h"
#include "operation.h"

namespace vesk_call {
namespace {

using nlohmann::json;

// The client reads the machine id from the bus at start.
constexpr const char* kSteps[] = {"veskrpc.defaultInit", "geo.initClient"};

// Coordinates are declared as texts, so these functions pass the digits on without turning them
// into a floating-point number.
constexpr Param kReGeo[] = {
    {"lat", Kind::Text}, {"lon", Kind::Text}, {"language", Kind::Text}, {"leisure", Kind::Bool}};
constexpr Param kReGeoWithDesc[] = {{"lat", Kind::Text},
                                    {"lon", Kind::Text},
                                    {"language", Kind::Text},
                                    {"poiId", Kind::Text},
                                    {"title", Kind::Text}};
constexpr Param kLocationSuggestion[] = {{"keyword", Kind::Text}, {"lat", Kind::Text}, {"lon", Kind::Text}};

json ToJson(const geo::RegeoResp& r) { return {{"countryCode", r.CountryCode}, {"city", r.City}, {"path", r.Path}}; }

json ToJson(const geo::SuggestLocation& s) {
  return {{"id", s.Id}, {"title", s.Title}, {"address", s.Address}, {"lat", s.Lat}, {"lon", s.Lon}};
}

Outcome ReGeo(const Args& a) {
  auto r = geo::ReGeo(a.Text(0), a.Text(1), a.Text(2), a.Bool(3));
  if (!r) return hubmodel::Fail(r.error());
  // Two layers are unwrapped: r says whether the call worked, *r whether there is a value. No
  // value is still a success and gives null.
  return *r ? ToJson(**r) : json(nullptr);
}

Outcome ReGeoWithDesc(const Args& a) {
  auto r = geo::ReGeoWithDesc(a.Text(0), a.Text(1), a.Text(2), a.Text(3), a.Text(4));
  if (!r) return hubmodel::Fail(r.error());
  // No null case here: a successful result holds the RegeoResp itself.
  return ToJson(*r);
}

Outcome LocationSuggestion(const Args& a) {
  auto r = geo::LocationSuggestion(a.Text(0), a.Text(1), a.Text(2));
  if (!r) return hubmodel::Fail(r.error());
  // No suggestions give [] rather than null, since the array exists before the loop; the order of
  // the client's list is kept.
  json list = json::array();
  for (const auto& s : *r) list.push_back(ToJson(s));
  return list;
}

constexpr Operation kOperations[] = {
    {"ReGeo", kSteps, kReGeo, ReGeo},
    {"ReGeoWithDesc", kSteps, kReGeoWithDesc, ReGeoWithDesc},
    {"LocationSuggestion", kSteps, kLocationSuggestion, LocationSuggestion},
};

}  // namespace

// The span refers to a constant table with static storage, so callers may keep it.
std::span<const Operation> GeoOperations() { return kOperations; }

}  // namespace vesk_call
