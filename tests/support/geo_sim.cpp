/*
 * Builds the simulator's configuration text with port 0 and recovers the port it really took from
 * its log.
 */
#include "support/geo_sim.h"

#include <sstream>

namespace testproc {

std::string GeoSim::Config(const std::string& extra) {
  return std::string("port: 0\nsalt: \"") + kSalt + "\"\napi_key: \"" + kApiKey + "\"\n" + extra;
}

uint16_t GeoSim::Port() const {
  static const std::string kPrefix = "listening 127.0.0.1:";
  std::istringstream log(Log());
  for (std::string line; std::getline(log, line);) {
    // rfind from position 0 matches at the line's start only.
    if (line.rfind(kPrefix, 0) == 0) return static_cast<uint16_t>(std::stoi(line.substr(kPrefix.size())));
  }
  return 0;
}

}  // namespace testproc
