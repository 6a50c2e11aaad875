#pragma once
// The simulated bus platform (sim/vesk-bus-sim) run beside a test: the broker
// at "/run/vesk_app_cgi/rpcbroker" and the bus services, configured from YAML.
// Needs the private mount namespace of the test programs' main.

#include <chrono>
#include <string>

#include "support/child_process.h"

namespace testproc {

class BusSim {
 public:
  // The app key the default configuration's broker accepts.
  static constexpr const char* kAppKey = "0b7e4c2a-5d1f-4e3a-9c8b-7a6d5e4f3c2b";
  // The machine id of the default configuration.
  static constexpr const char* kMachineId = "9f3c0a7e5b2d4c1f8e6a0b3c5d7e9f10";
  // Login tokens of the default users: alice (uid 1000, administrator) and
  // bob (uid 1001).
  static constexpr const char* kAliceToken = "YWxpY2UtdG9rZW4tMDAx";
  static constexpr const char* kBobToken = "Ym9iLXRva2VuLTAwMQ==";

  // The default configuration; `extra` is appended (more top-level keys, e.g.
  // "faults:" entries).
  static std::string Config(const std::string& extra = "");

  explicit BusSim(std::string config = Config());
  // Starts the simulator and waits until it is ready; throws when it is not.
  void Start();
  // Replaces the configuration and waits until the simulator has re-read it.
  void Reload(const std::string& config);
  // Everything the simulator printed: one "call <service> <method> ..." line per request.
  std::string Log() const { return process_.Stdout(); }
  bool WaitForLog(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(10),
                  size_t count = 1) {
    return process_.WaitForStdout(text, limit, count);
  }
  ChildProcess& Process() { return process_; }

 private:
  std::string config_;
  ChildProcess process_;
  size_t reloads_ = 0;
};

}  // namespace testproc
