/*
 * Answers geocoding requests from a place table loaded at start. The constructor registers Serve
 * as a handler with the engine; Start loads the table, then opens the port. A request takes a
 * snapshot of the configuration, is logged with its signature verdict, may meet a configured fault
 * or a 401, and only then reaches Regeo or Suggestion. Reload swaps the configuration for later
 * requests.
 */
#include "geosvc/server.h"

#include <cstdio>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>

#include "common/request_log.h"
#include "common/signature.h"
#include "common/web_faults.h"
#include "geosvc/places.h"
#include "hubweb/context.h"
#include "hubweb/engine.h"
#include "hubweb/server.h"

namespace sim::geo {

using nlohmann::json;

namespace {

constexpr int64_t kErrBadPosition = 10001;
constexpr size_t kSuggestions = 10;

std::string Degrees(double v) {
  char text[32];
  std::snprintf(text, sizeof text, "%.4f", v);
  return text;
}

}  // namespace

struct Server::Impl {
  std::mutex mutex;  // guards config
  std::shared_ptr<const Config> config;
  std::optional<PlaceTable> places;  // set by Start, read-only after
  hubweb::Engine engine;
  // Last member, so destroyed first, while the engine and the table its handlers use still exist.
  std::unique_ptr<hubweb::Server> server;

  // Copies the pointer under the lock; the copy keeps that Config alive across a Reload, so the
  // lock isn't held while serving.
  std::shared_ptr<const Config> Current() {
    std::lock_guard lock(mutex);
    return config;
  }

  void Serve(hubweb::Context& ctx);
  void Regeo(hubweb::Context& ctx);
  void Suggestion(hubweb::Context& ctx);
};

// One handler for every request: with no routes the engine has nothing to
// redirect to, so "//api/v1/regeo" arrives here as sent.
void Server::Impl::Serve(hubweb::Context& ctx) {
  std::shared_ptr<const Config> cfg = Current();
  std::string verdict = SignVerdict(cfg->salt, cfg->api_key, ctx);
  LogRequest(ctx, verdict);

  // Faults come before the signature check, so a badly signed request can meet one too. When
  // ApplyFault returns false the request is served on as usual.
  if (const Fault* fault = TakeFault(cfg->faults, ctx.Path())) {
    if (ApplyFault(ctx, *fault)) return ctx.Abort();
  }
  if (cfg->reject_bad_sign && verdict != "ok") return ctx.AbortWithStatus(401);
  const std::string& path = ctx.Path();
  bool get = ctx.Method() == "GET";
  if (get && (path == "/api/v1/regeo" || path == "//api/v1/regeo")) return Regeo(ctx);
  if (get && path == "/api/v1/suggestion") return Suggestion(ctx);
  ctx.AbortWithStatus(404);
}

void Server::Impl::Regeo(hubweb::Context& ctx) {
  auto pos = ParsePosition(ctx.Query("lat"), ctx.Query("lon"));
  if (!pos) return Answer(ctx, kErrBadPosition, "lat and lon must be decimal degrees", nullptr);
  const Place& p = places->Nearest(*pos);
  json path = {p.country, p.city};
  if (std::string title = ctx.Query("title"); !title.empty()) path.push_back(title);
  Answer(ctx, 0, "success", {{"countryCode", p.country_code}, {"city", p.city}, {"path", path}});
}

void Server::Impl::Suggestion(hubweb::Context& ctx) {
  std::optional<Position> near;
  if (auto location = ctx.GetQuery("location")) {
    size_t comma = location->find(',');
    // Splits at the first comma: "31.2,121.5" passes, while "31.2, 121.5" fails on the space and
    // "1,2,3" on the second comma.
    if (comma != std::string::npos) near = ParsePosition(location->substr(0, comma), location->substr(comma + 1));
    if (!near) return Answer(ctx, kErrBadPosition, "location must be \"lat,lon\" in decimal degrees", nullptr);
  }
  auto keyword = ctx.GetQuery("keyword");
  json data = json::array();
  // A location alone searches with the empty keyword, which matches every place, and so returns
  // the ten nearest.
  if (keyword || near) {
    for (const Place* p : places->Search(keyword.value_or(""), near, kSuggestions)) {
      data.push_back({{"id", p->zone},
                      {"title", p->city},
                      {"address", p->city + ", " + p->country},
                      {"lat", Degrees(p->lat)},
                      {"lon", Degrees(p->lon)}});
    }
  }
  Answer(ctx, 0, "success", data);
}

Server::Server(Config config) : impl_(std::make_unique<Impl>()) {
  impl_->config = std::make_shared<const Config>(std::move(config));
  // The lambda holds this, so the Server must stay at its address; the deleted copy operations
  // rule out moving too.
  impl_->engine.Use([this](hubweb::Context& ctx) { impl_->Serve(ctx); });
}

Server::~Server() = default;

std::expected<void, std::string> Server::Start() {
  std::shared_ptr<const Config> cfg = impl_->Current();
  auto table = PlaceTable::Load(cfg->zone_tab, cfg->countries);
  if (!table) return std::unexpected(table.error());
  // Set before the port opens, since handlers read places without a lock.
  impl_->places = std::move(*table);
  try {
    impl_->server = hubweb::Server::StartTcp(impl_->engine, cfg->host, cfg->port);
  } catch (const std::exception& e) {
    return std::unexpected("cannot listen on " + cfg->host + ":" + std::to_string(cfg->port) + ": " + e.what());
  }
  LogLine("listening " + cfg->host + ":" + std::to_string(impl_->server->Port()));
  return {};
}

void Server::Reload(Config config) {
  std::lock_guard lock(impl_->mutex);
  impl_->config = std::make_shared<const Config>(std::move(config));
}

}  // namespace sim::geo
