#pragma once
// Runs the built vesk-bus-sim with a configuration the test writes, and
// calls its services over the fixed socket paths (the test program's main
// has put /run, /vol1 and /vol2 on private tmpfs mounts).

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "sim/bus_wire.h"
#include "support/child_process.h"

namespace simtest {

inline constexpr const char* kSocketDir = "/run/vesk_app_cgi";
inline constexpr const char* kBroker = "com.vesk.rpcbroker";
inline constexpr const char* kBrokerSocket = "/run/vesk_app_cgi/rpcbroker";
// The Base64 tokens of the base configuration and the bytes they decode to.
inline constexpr const char* kAliceToken = "alice-token";
inline constexpr const char* kBobToken = "bob-token";

// Users alice (1000, admin), bob (1001), carol (1002, no login); groups,
// volumes 1 and 2, the share "team" of alice that bob may use, one
// removable, one favourite, a quota for bob. `extra` is appended.
std::string BaseConfig(const std::string& extra = "");
// The socket of a service at the default paths.
std::string SocketOf(const std::string& service);

// vesk-bus-sim run as a child: its configuration sits in the child's work
// folder, which goes away with this object (a simulator still running is
// killed first).
class SimProcess {
 public:
  SimProcess();

  // Written aside and renamed in, so a reload never reads half a file.
  void WriteConfig(const std::string& yaml);
  std::string ConfigPath() { return process_.WorkDir() + "/bus-sim.yaml"; }
  // Runs the simulator with `args` (by default --config ConfigPath()).
  void Spawn(std::optional<std::vector<std::string>> args = std::nullopt);
  // Whether stdout (stderr) holds `text` at least `count` times before the
  // simulator ends or 10 s pass.
  bool WaitForStdout(const std::string& text, size_t count = 1) {
    return process_.WaitForStdout(text, std::chrono::seconds(10), count);
  }
  bool WaitForStderr(const std::string& text, size_t count = 1) {
    return process_.WaitForStderr(text, std::chrono::seconds(10), count);
  }
  void Signal(int signo) const { process_.Signal(signo); }
  std::optional<testproc::ExitStatus> WaitExit() { return process_.WaitExit(); }
  bool Running() { return process_.Running(); }
  std::string Stdout() const { return process_.Stdout(); }
  std::string Stderr() const { return process_.Stderr(); }

 private:
  testproc::ChildProcess process_;
};

class BusSimTest : public ::testing::Test {
 protected:
  // Writes `yaml` and starts the simulator; fails the test when it does not
  // report ready.
  void StartSim(const std::string& yaml);
  // SIGTERM: the simulator must exit 0 and take its sockets with it.
  void StopSim();
  // Stops the simulator and empties /vol1 and /vol2.
  void TearDown() override;

  // The reply object of one call on a fresh connection, after checking the
  // reply packet's envelope; null when no whole reply came.
  nlohmann::json Call(const std::string& service, const std::string& method,
                      const nlohmann::ordered_json& params = nlohmann::ordered_json::object(),
                      const std::string& app_key = "");
  // Checks the envelope of `reply` to a request with `session` and `reqid`
  // and returns its reply object (null on any mismatch).
  static nlohmann::json CheckedReply(const std::optional<JsonReply>& reply, uint64_t session,
                                     const std::string& reqid);
  std::string NextReqid();

  std::unique_ptr<SimProcess> sim_;
  uint64_t next_session_ = 0x0001000000000001;
};

// Writes a whole file (making its folders); fails the test on error.
void WriteFile(const std::string& path, const std::string& bytes);
using testproc::ReadFile;

}  // namespace simtest
