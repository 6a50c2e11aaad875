#pragma once
// The simulated bus platform (sim/vesk-bus-sim) run beside a test: the broker
// at "/run/vesk_app_cgi/rpcbroker" and the bus services, configured from YAML.
// Needs the private mount namespace of the test programs' main. One object is
// used from one thread (see SimProcess).

#include <string>

#include "support/sim_process.h"

namespace testproc {

class BusSim : public SimProcess {
 public:
  // The app key the base configuration's broker accepts (and the only one).
  static constexpr const char* kAppKey = "0b7e4c2a-5d1f-4e3a-9c8b-7a6d5e4f3c2b";
  // The machine id the base configuration reports: the simulator's own
  // default, which the base leaves alone so that tests may set another.
  static constexpr const char* kMachineId = "9f3c0a7e5b2d4c1f8e6a0b3c5d7e9f10";
  // Login tokens of the base users alice (uid 1000, administrator) and bob
  // (uid 1001): the Base64 text that clients send and the configuration
  // holds, and the bytes it decodes to, which travel in the main service's
  // binary packets.
  static constexpr const char* kAliceToken = "YWxpY2UtdG9rZW4tMDAx";
  static constexpr const char* kAliceTokenBytes = "alice-token-001";
  static constexpr const char* kBobToken = "Ym9iLXRva2VuLTAwMQ==";
  static constexpr const char* kBobTokenBytes = "bob-token-001";

  // The base configuration: the app key, a CPU whose values differ from the
  // simulator's defaults, users alice, bob and carol (uid 1002, no login),
  // groups, the share "team" of alice that bob may use, one removable, one
  // favourite of alice, a quota for bob; the volumes are the simulator's
  // default, 1 and 2. `extra` is appended: more top-level keys the base does
  // not set (faults, access, volumes, machine_id, deny, report_limit,
  // reserved_partition).
  static std::string Config(const std::string& extra = "");

  explicit BusSim(std::string config = Config()) : SimProcess("vesk-bus-sim", std::move(config)) {}
};

}  // namespace testproc
