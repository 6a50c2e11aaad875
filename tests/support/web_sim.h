#pragma once
// A simulated web service of the platform (the AI manager, the geocoding
// service) run beside a test: a SimProcess whose log has one line per
// request, "request {...}". One object is used from one thread.

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/sim_process.h"

namespace testproc {

class WebSim : public SimProcess {
 public:
  using SimProcess::SimProcess;

  // The logged requests in order, each {"method", "target", "headers":
  // [[name, value], ...], "body", "sign"}.
  std::vector<nlohmann::json> Requests() const;
};

// The first value of header `name` (case-insensitive) of a logged request;
// "" when absent.
std::string LoggedHeader(const nlohmann::json& request, const std::string& name);

}  // namespace testproc
