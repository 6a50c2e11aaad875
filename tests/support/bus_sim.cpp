/*
 * Builds the YAML for the simulated bus platform by splicing the app key and two login tokens into
 * a fixed text.
 */
#include "support/bus_sim.h"

namespace testproc {

std::string BusSim::Config(const std::string& extra) {
  // Starts from a std::string because a literal and a char pointer cannot be joined with +.
  std::string c = std::string(R"(app_key: ")") + kAppKey + R"("
cpu: {name: "Sim CPU", num: 1, core: 4, thread: 8, temp: [45, 47], busy: {all: 3, user: 2, system: 1, iowait: 0, other: 0}, loadavg: {avg1min: 0.5, avg5min: 0.25, avg15min: 0.125}}
users:
  - {uid: 1000, name: alice, admin: true, groups: [100, 1000], tokens: [")" + kAliceToken + R"("]}
  - {uid: 1001, name: bob, groups: [100], tokens: [")" + kBobToken + R"("]}
  - {uid: 1002, name: carol, no_login: true, groups: [100]}
groups:
  - {gid: 100, name: users}
  - {gid: 1000, name: alice}
shares:
  - {name: team, path: vol01/team, dir: /vol1/1000/team, owner: 1000, users: [1001]}
removables:
  - {name: usb1, path: /vol00/usb1, frsize: 1000, fssize: 4000}
favorites:
  "1000": [{name: photos, path: /vol1/1000/photos}]
quota:
  "1001": {max: 1048576}
)";
  // `extra` follows a finished line, so its own lines start at column zero.
  return c + extra;
}

}  // namespace testproc
