#pragma once
// The geocoding client: positions to places and keywords to suggested
// places, asked of the web service at app.geosvc-endpoint. Every request is
// signed with app.platform.sign-key (backend salt), carries the machine id
// as "X-Nas-Id", resolves its host with the module's own resolver and is
// bounded by 6 s (period "geo-request-timeout", read when the client is
// made). Without a client (no machine id at start) every call
// fails at once and sends nothing. Nothing is retried here.
//
// Thread-safe after initClient: the one client serves all callers.

#include <optional>
#include <string>
#include <vector>

#include "hubmodel/error.h"

namespace geo {

struct RegeoResp {
  std::string CountryCode;  // "countryCode"
  std::string City;         // "city"
  std::vector<std::string> Path;  // "path"
};

struct SuggestLocation {
  std::string Id, Title, Address, Lat, Lon;  // "id", "title", "address", "lat", "lon"
};

// Start-up step: makes the client once the machine id can be read
// (veskrpc::GetMachineID); on failure there is no client and nothing is logged.
void initClient();

// Reverse geocoding: no result (and no error) when the reply's data is null
// or absent. The HTTP status is not looked at; failures are logged as the
// service's log lines say ("Error sending request:", "Error reading
// response body:") and returned; a non-zero code fails "business err <msg>".
hubmodel::Result<std::optional<RegeoResp>> ReGeo(const std::string& lat, const std::string& lon,
                                                 const std::string& language, bool leisure);
// As ReGeo with a chosen place; an empty record when the reply has no data.
hubmodel::Result<RegeoResp> ReGeoWithDesc(const std::string& lat, const std::string& lon, const std::string& language,
                                          const std::string& poi_id, const std::string& title);
// Places for a keyword near a position; a non-zero code fails with the reply's msg.
hubmodel::Result<std::vector<SuggestLocation>> LocationSuggestion(const std::string& keyword, const std::string& lat,
                                                                  const std::string& lon);

// Tests: the client made with `machine_id` (empty: none), as initClient would.
void InitClientForTest(const std::string& machine_id);

}  // namespace geo
