/*
 * Builds the simulator's YAML from a fixed base with the caller's text after it, and turns the
 * logged requests back into JSON, in log order.
 */
#include "support/media_sim.h"

namespace testproc {

std::string MediaSim::Config(const std::string& extra) {
  return R"(gpus:
  - {sequence: 0, model: "Sim GPU 0"}
  - {sequence: 3, model: "Sim GPU 3"}
gpu_enable: false
selected_sequence: 0
allow_decoding: true
)" + extra;
}

std::vector<nlohmann::json> MediaSim::Bodies() const {
  std::vector<nlohmann::json> out;
  for (const auto& r : Requests()) out.push_back(nlohmann::json::parse(r.at("body").get<std::string>()));
  return out;
}

}  // namespace testproc
