/*
 * Asks a geocoding web service for places and turns its JSON replies into records. One shared
 * client sits behind a mutex, and initClient has to run before the first lookup, which otherwise
 * fails without sending. Each public lookup builds its query, Fetch sends it and hands back the
 * raw body, and the body is then parsed: reverse lookups try a direct reader first and fall back
 * to Decode and ToRegeo, while suggestions go through Decode alone. JSON exceptions are caught
 * here and leave as error results.
 */
#include "core/util/geo/client.h"

#include <memory>
#include <mutex>

#include <nlohmann/json.hpp>

#include "hubconfig/config.h"
#include "hublog/log.h"
#include "hubtime/period.h"
#include "hubutils/jsondecode/plain_parse.h"
#include "hubweb/url.h"
#include "sigtransport/round_trip.h"
#include "veskhttp/veskhttp.h"
#include "veskrpc/sysinfo_api.h"

namespace geo {
namespace {

using hubmodel::Error;
using hubmodel::Fail;
using hubmodel::Result;
using nlohmann::json;

std::mutex g_mu;
std::shared_ptr<const veskhttp::VeskClient> g_client;

// Copies the pointer under the lock, so a request runs without holding the mutex and keeps its
// client alive even if MakeClient swaps in another meanwhile.
std::shared_ptr<const veskhttp::VeskClient> Client() {
  std::lock_guard lock(g_mu);
  return g_client;
}

// Builds the client before taking the lock, so lookups wait only for the pointer swap. An empty id
// stores a null pointer, which also drops a client made earlier.
void MakeClient(const std::string& machine_id) {
  std::shared_ptr<const veskhttp::VeskClient> c;
  if (!machine_id.empty()) {
    veskhttp::Options o;
    o.ApiSign = true;
    o.ApiSignKey = hubconfig::GetString(sigtransport::kSignKeySetting);
    // Read once here: a later change of the setting has no effect until a client is made again.
    o.Timeout = hubtime::Period("geo-request-timeout", std::chrono::seconds(6));
    o.NasId = machine_id;
    c = std::make_shared<const veskhttp::VeskClient>(std::move(o));
  }
  std::lock_guard lock(g_mu);
  g_client = std::move(c);
}

const Error& NoClient() {
  static const Error e("geocoding client not initialised: no machine id");
  return e;
}

// One GET; the body whole, or the failure logged as the callers' lines say.
Result<std::string> Fetch(const std::string& url, const hubweb::Values& query, bool log_read_error) {
  auto client = Client();
  if (!client) return Fail(NoClient());
  auto resp = client->GetResp(url, query);
  if (!resp) {
    hublog::Errorf("Error sending request:%s", resp.error().Text());
    return Fail(resp.error());
  }
  auto body = resp->Body();
  if (!body) {
    // Read failures are logged only for callers that ask for it; send failures are logged for
    // both.
    if (log_read_error) hublog::Errorf("Error reading response body:%s", body.error().Text());
    return Fail(body.error());
  }
  return std::string(*body);
}

// The defaults matter: a reply without "code" counts as code 0, and one without "data" looks the
// same as one whose data is null.
struct Envelope {
  int64_t code = 0;
  std::string msg;
  json data;
};

Result<Envelope> Decode(const std::string& body) {
  // The plain reader gives nlohmann's value at a fraction of its cost, or
  // leaves the body to nlohmann.
  auto plain = hubutils::jsondecode::ParsePlain(body);
  // The last argument turns parse exceptions off; bad input comes back as a discarded value,
  // tested on the next line.
  json j = plain ? std::move(*plain) : json::parse(body, nullptr, false);
  if (j.is_discarded()) return Fail(Error("invalid character in the geocoding reply: not JSON"));
  if (!j.is_object()) return Fail(Error("json: cannot unmarshal " + std::string(j.type_name()) + " into ApiResult"));
  Envelope e;
  try {
    // A null or missing member keeps its default, but a wrong type throws: "code":"0" is a string
    // and ends as a "json: " error.
    if (auto it = j.find("code"); it != j.end() && !it->is_null()) e.code = it->get<int64_t>();
    if (auto it = j.find("msg"); it != j.end() && !it->is_null()) e.msg = it->get<std::string>();
  } catch (const json::exception& ex) {
    return Fail(Error(std::string("json: ") + ex.what()));
  }
  if (auto it = j.find("data"); it != j.end()) e.data = std::move(*it);
  return e;
}

// Missing and null both give an empty string. Any other non-string value throws, so callers must
// be inside a try block for json::exception.
std::string Str(const json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return "";
  return it->get<std::string>();
}

Result<RegeoResp> ToRegeo(const json& d) {
  RegeoResp r;
  try {
    // Needed because find on a non-object simply finds nothing: without this check, data of [1]
    // would pass as an empty record. The throw reuses the handler below.
    if (!d.is_object()) throw json::type_error::create(302, "data is not an object", nullptr);
    r.CountryCode = Str(d, "countryCode");
    r.City = Str(d, "city");
    if (auto it = d.find("path"); it != d.end() && !it->is_null()) r.Path = it->get<std::vector<std::string>>();
  } catch (const json::exception& ex) {
    return Fail(Error(std::string("json: ") + ex.what()));
  }
  return r;
}

// A plain text or null into `out` (null: left as it is).
bool ReadText(hubutils::jsondecode::PlainCursor& in, std::string& out) {
  std::string_view text;
  if (in.TakeText(text)) {
    out = text;
    return true;
  }
  return in.TakeLiteral("null");
}

// Reverse lookups are most of the geocoding traffic. Their usual answer
// {"code":0,"msg":"…","data":{"countryCode":"…","city":"…","path":[…]}}
// (members in any order, each once, plain JSON) is read straight into the
// record. Anything else is left to Decode and ToRegeo, which give the same
// record for every answer read here.
std::optional<RegeoResp> ReadRegeoAnswer(std::string_view body) {
  hubutils::jsondecode::PlainCursor in(body);
  RegeoResp out;
  std::string ignored;
  // One flag per member, set once it has been read. A repeated key then matches no branch and
  // sends the whole body to the slower path.
  bool code = false, msg = false, data = false, country = false, city = false, path = false;
  std::string_view key, token;
  // Walks one object and calls `member` after each key and colon; it serves both the envelope and
  // the nested data object. The shared `key` is overwritten by the nested walk, which is fine
  // because the outer key has been compared by then.
  auto members = [&](auto&& member) {
    if (!in.Take('{')) return false;
    if (in.Take('}')) return true;
    do {
      if (!in.TakeText(key) || !in.Take(':') || !member()) return false;
    } while (in.Take(','));
    return in.Take('}');
  };
  auto path_items = [&] {
    if (in.TakeLiteral("null")) return true;
    if (!in.Take('[')) return false;
    if (in.Take(']')) return true;
    do {
      std::string_view item;
      if (!in.TakeText(item)) return false;
      out.Path.emplace_back(item);
    } while (in.Take(','));
    return in.Take(']');
  };
  auto data_member = [&] {
    if (key == "countryCode" && !country) return country = ReadText(in, out.CountryCode);
    if (key == "city" && !city) return city = ReadText(in, out.City);
    if (key == "path" && !path) return path = path_items();
    return false;
  };
  auto envelope_member = [&] {
    bool integer = false;
    // Only the literal 0 is taken here. Any other code makes the reader give up, so that Regeo
    // builds the business error from the decoded message.
    if (key == "code" && !code) return code = in.TakeNumber(token, integer) && token == "0";
    if (key == "msg" && !msg) return msg = ReadText(in, ignored);
    if (key == "data" && !data) return data = members(data_member);
    return false;
  };
  // Data must have been seen as an object; null or absent data goes to the slower path, which
  // reports it as no result. A half-filled `out` is dropped on failure.
  if (!members(envelope_member) || !in.AtEnd() || !data) return std::nullopt;
  return out;
}

Result<std::optional<RegeoResp>> Regeo(const hubweb::Values& query) {
  auto body = Fetch(hubconfig::GetString("app.geosvc-endpoint") + "/api/v1/regeo", query, true);
  if (!body) return Fail(body.error());
  if (auto direct = ReadRegeoAnswer(*body)) return std::optional<RegeoResp>(std::move(*direct));
  auto env = Decode(*body);
  if (!env) return Fail(env.error());
  // The code is tested before data, so a refused request reports its message whatever data holds.
  if (env->code != 0) return Fail(Error("business err " + env->msg));
  if (env->data.is_null()) return std::optional<RegeoResp>();
  auto r = ToRegeo(env->data);
  if (!r) return Fail(r.error());
  return std::optional<RegeoResp>(std::move(*r));
}

}  // namespace

void initClient() {
  sigtransport::WarnUnsetSettings();
  auto id = veskrpc::GetMachineID();
  // A failed id lookup becomes an empty id, which MakeClient treats as no client.
  MakeClient(id ? *id : "");
}

void InitClientForTest(const std::string& machine_id) { MakeClient(machine_id); }

Result<std::optional<RegeoResp>> ReGeo(const std::string& lat, const std::string& lon, const std::string& language,
                                       bool leisure) {
  hubweb::Values q{{"lat", lat}, {"lon", lon}, {"language", language}};
  if (leisure) q.emplace_back("executeMode", "leisure");
  return Regeo(q);
}

Result<RegeoResp> ReGeoWithDesc(const std::string& lat, const std::string& lon, const std::string& language,
                                const std::string& poi_id, const std::string& title) {
  auto r = Regeo({{"lat", lat}, {"lon", lon}, {"language", language}, {"poiId", poi_id}, {"title", title}});
  if (!r) return Fail(r.error());
  // Turns "no data" into an empty record, so callers here cannot tell it from a reply with empty
  // fields.
  return r->value_or(RegeoResp{});
}

Result<std::vector<SuggestLocation>> LocationSuggestion(const std::string& keyword, const std::string& lat,
                                                        const std::string& lon) {
  hubweb::Values q;
  if (!keyword.empty()) q.emplace_back("keyword", keyword);
  // The position is sent only when both halves are known, as one value: "25.1" and "121.5" give
  // "25.1,121.5".
  if (!lat.empty() && !lon.empty()) q.emplace_back("location", lat + "," + lon);
  std::string base = hubconfig::GetString("app.geosvc-endpoint");
  while (!base.empty() && base.back() == '/') base.pop_back();
  auto body = Fetch(base + "/api/v1/suggestion", q, false);
  if (!body) return Fail(body.error());
  auto env = Decode(*body);
  std::vector<SuggestLocation> out;
  if (env && !env->data.is_null()) {
    try {
      if (!env->data.is_array()) throw json::type_error::create(302, "data is not a list", nullptr);
      for (const auto& s : env->data) {
        if (!s.is_object()) throw json::type_error::create(302, "suggestion is not an object", nullptr);
        out.push_back({Str(s, "id"), Str(s, "title"), Str(s, "address"), Str(s, "lat"), Str(s, "lon")});
      }
    } catch (const json::exception& ex) {
      // Storing the failure in `env` lets bad JSON and badly shaped data share the log line and
      // return below; places already collected are discarded.
      env = Fail(Error(std::string("json: ") + ex.what()));
    }
  }
  if (!env) {
    hublog::Errorf("Failed to unmarshal response: %v", env.error().Text());
    return Fail(env.error());
  }
  if (env->code != 0) {
    hublog::Errorf("Failed to get location: %v ", env->code);
    return Fail(Error(env->msg));
  }
  return out;
}

}  // namespace geo
