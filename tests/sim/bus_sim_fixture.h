#pragma once
// Runs the simulator (testproc::BusSim) with a configuration the test
// writes, and calls its services over the fixed socket paths (the test
// program's main has put /run, /vol1 and /vol2 on private tmpfs mounts).

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "sim/bus_wire.h"
#include "support/bus_sim.h"

namespace simtest {

inline constexpr const char* kSocketDir = "/run/vesk_app_cgi";
inline constexpr const char* kBroker = "com.vesk.rpcbroker";
inline constexpr const char* kBrokerSocket = "/run/vesk_app_cgi/rpcbroker";
using testproc::BusSim;

// The socket of a service at the default paths.
std::string SocketOf(const std::string& service);

class BusSimTest : public ::testing::Test {
 protected:
  // Writes `yaml` (BusSim::Config() and what a test adds, or a whole
  // configuration of its own) and starts the simulator; fails the test when
  // it does not report ready.
  void StartSim(const std::string& yaml);
  // SIGTERM: the simulator must exit 0 and take its sockets with it.
  void StopSim();
  // Stops the simulator and empties /vol1 and /vol2.
  void TearDown() override;

  // The reply object of one call on a fresh connection, after checking the
  // reply packet's envelope; null when no whole reply came.
  nlohmann::json Call(const std::string& service, const std::string& method,
                      const nlohmann::ordered_json& params = nlohmann::ordered_json::object(),
                      const std::string& app_key = BusSim::kAppKey);
  // Checks the envelope of `reply` to a request with `session` and `reqid`
  // and returns its reply object (null on any mismatch).
  static nlohmann::json CheckedReply(const std::optional<JsonReply>& reply, uint64_t session,
                                     const std::string& reqid);
  std::string NextReqid();

  std::unique_ptr<BusSim> sim_;
  uint64_t next_session_ = 0x0001000000000001;
};

// Writes a whole file (making its folders); fails the test on error.
void WriteFile(const std::string& path, const std::string& bytes);
using testproc::ReadFile;

}  // namespace simtest
