#pragma once
// The simulated bus platform (sim/vesk-bus-sim) run beside a test: the broker
// at "/run/vesk_app_cgi/rpcbroker" and the bus services, configured from YAML.
// Needs the private mount namespace of the test programs' main. One object is
// used from one thread.

#include <chrono>
#include <string>
#include <vector>

#include "support/child_process.h"

namespace testproc {

class BusSim {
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
  // groups, volumes 1 and 2, the share "team" of alice that bob may use, one
  // removable, one favourite of alice, a quota for bob. `extra` is appended:
  // more top-level keys the base does not set (faults, machine_id, deny,
  // report_limit, reserved_partition).
  static std::string Config(const std::string& extra = "");

  // Nothing runs until Start.
  explicit BusSim(std::string config = Config());

  // Writes the configuration and runs the simulator on it, waiting until it
  // reports ready; throws std::runtime_error (with its stderr) when it does not.
  void Start();
  // Runs the simulator with `args` instead and does not wait: for command
  // lines and configurations it must refuse. Writes no configuration.
  void Spawn(std::vector<std::string> args);
  // Writes `yaml` as the configuration file: aside first, then renamed in, so
  // a reload never reads half a file. Throws when it cannot be written.
  void WriteConfig(const std::string& yaml);
  // Where the configuration file is (in the simulator's working directory).
  std::string ConfigPath() { return process_.WorkDir() + "/bus-sim.yaml"; }
  // Writes `config`, sends SIGHUP and waits until the simulator has re-read
  // it; throws std::runtime_error when it does not report the reload.
  void Reload(const std::string& config);

  // Everything the simulator printed: one "call <service> <method> ..." line
  // per request, and its ready and reload notes.
  std::string Log() const { return process_.Stdout(); }
  // Whether the log holds `text` at least `count` times before the simulator
  // ends or `limit` passes.
  bool WaitForLog(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(10),
                  size_t count = 1) {
    return process_.WaitForStdout(text, limit, count);
  }
  // The child itself: signals, exit status, stderr.
  ChildProcess& Process() { return process_; }

 private:
  std::string config_;
  ChildProcess process_;
  size_t reloads_ = 0;  // reloads reported so far
};

}  // namespace testproc
