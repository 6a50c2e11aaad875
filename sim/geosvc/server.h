#pragma once
// The geocoding simulator's HTTP service on a loopback TCP port:
//   GET /api/v1/regeo       lat, lon, language; executeMode or poiId and
//                           title optional. data {"countryCode", "city",
//                           "path": [country, city(, title)]} of the nearest
//                           place.
//   GET /api/v1/suggestion  keyword and/or location "lat,lon". data: up to
//                           10 places {"id" (zone), "title" (city),
//                           "address" ("city, country"), "lat", "lon"},
//                           nearest to the location first; [] with neither.
// The same path with a second leading slash ("//api/v1/regeo") is served
// as it is: targets are never cleaned or redirected. A missing or bad
// position is business error 10001; other paths or methods answer 404.
//
// Each request is logged to standard output (common/request_log.h) with the
// verdict of its signature check (common/signature.h). Start logs
// "listening HOST:PORT" with the bound port before the ready line.
//
// Thread-safe: connections are served on threads of their own.

#include <expected>
#include <memory>
#include <string>

#include "geosvc/config.h"

namespace sim::geo {

class Server {
 public:
  explicit Server(Config config);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Loads the place table and listens; the error says which file or
  // address failed.
  std::expected<void, std::string> Start();
  // Takes new keys and faults; the address and the place table stay until
  // the next start.
  void Reload(Config config);
  // Nothing to remove: the simulator listens on TCP only.
  void RemoveSockets() {}

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace sim::geo
