/*
 * Turns the simulator's text log back into data: request lines become JSON objects in log order,
 * and header names are matched without regard to case.
 */
#include "support/web_sim.h"

#include <sstream>

#include "hubutils/strings/ascii.h"

namespace testproc {

std::vector<nlohmann::json> WebSim::Requests() const {
  std::vector<nlohmann::json> out;
  std::istringstream log(Log());
  for (std::string line; std::getline(log, line);) {
    // The prefix is eight characters long, hence the offset.
    if (line.rfind("request ", 0) == 0) out.push_back(nlohmann::json::parse(line.substr(8)));
  }
  return out;
}

std::string LoggedHeader(const nlohmann::json& request, const std::string& name) {
  for (const auto& h : request.at("headers")) {
    if (hubutils::strings::EqualFold(h.at(0).get<std::string>(), name)) return h.at(1).get<std::string>();
  }
  return "";
}

}  // namespace testproc
