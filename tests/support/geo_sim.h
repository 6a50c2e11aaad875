#pragma once
// The simulated geocoding service (sim/vesk-geo-sim) run beside a test on a
// free loopback port, with its place table from the system's zone table and
// country names. One object is used from one thread (see SimProcess).

#include <cstdint>
#include <string>

#include "support/ai_sim.h"
#include "support/web_sim.h"

namespace testproc {

class GeoSim : public WebSim {
 public:
  // The service signs its web calls with one backend salt and signing key,
  // so the geocoding service checks the AI manager's.
  static constexpr const char* kSalt = AiSim::kSalt;
  static constexpr const char* kApiKey = AiSim::kApiKey;

  // The base configuration: a free port, the salt and key. `extra` is
  // appended: more top-level keys (faults, reject_bad_sign, zone_tab,
  // countries).
  static std::string Config(const std::string& extra = "");

  explicit GeoSim(std::string config = Config(), ChildProcess::Env env = {})
      : WebSim("vesk-geo-sim", std::move(config), std::move(env)) {}

  // The port it listens on, from its "listening" line; 0 before Start.
  uint16_t Port() const;
  // "http://127.0.0.1:PORT", the value for app.geosvc-endpoint.
  std::string Endpoint() const { return "http://127.0.0.1:" + std::to_string(Port()); }
};

}  // namespace testproc
