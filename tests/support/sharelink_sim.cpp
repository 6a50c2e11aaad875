/*
 * Composes the simulator's YAML and parses its log back into requests, skipping lines that do not
 * begin with "request ".
 */
#include "support/sharelink_sim.h"

#include <sstream>

namespace testproc {

std::string ShareLinkSim::Config(const std::string& machineId, const std::string& extra) {
  return std::string("app_name: \"") + kAppName + "\"\nmachine_id: \"" + machineId + "\"\ndefault_link: \"" +
         kDefaultLink + "\"\nbad_sign_errno: " + std::to_string(kBadSignErrno) + "\n" + extra;
}

std::vector<ShareLinkSim::Request> ShareLinkSim::Requests() const {
  std::vector<Request> out;
  std::istringstream log(Log());
  for (std::string line; std::getline(log, line);) {
    if (line.rfind("request ", 0) != 0) continue;
    // For example, "request CreateLink sign=ok a b" gives method "CreateLink", sign "ok" and text
    // "a b".
    std::istringstream fields(line.substr(8));
    Request r;
    fields >> r.method >> r.sign;
    if (r.sign.rfind("sign=", 0) == 0) r.sign = r.sign.substr(5);
    // The text may hold spaces, so it takes the rest of the line after the separating blanks; with
    // nothing left it stays empty.
    std::getline(fields >> std::ws, r.text);
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace testproc
