#pragma once
// The simulated media service (sim/vesk-media-sim) run beside a test, on
// "/var/run/mediasrv.socket" unless the configuration moves it. Needs the
// private mount namespace of the test programs' main. One object is used
// from one thread (see SimProcess).

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/web_sim.h"

namespace testproc {

class MediaSim : public WebSim {
 public:
  static constexpr const char* kSocket = "/var/run/mediasrv.socket";

  // The base configuration: GPUs 0 ("Sim GPU 0") and 3 ("Sim GPU 3"), GPU
  // decoding off with sequence 0 selected, CPU decoding allowed. `extra` is
  // appended: more top-level keys the base does not set (faults,
  // extract_at_once, hls_dir, socket).
  static std::string Config(const std::string& extra = "");

  explicit MediaSim(std::string config = Config(), ChildProcess::Env env = {})
      : WebSim("vesk-media-sim", std::move(config), std::move(env)) {}

  // The bodies of the logged requests, as sent, parsed.
  std::vector<nlohmann::json> Bodies() const;
};

}  // namespace testproc
