#pragma once
// The simulated file monitor (sim/vesk-fmonitor-sim) run beside a test, on
// the fixed endpoints under "/run/vesk_message". Needs the private mount
// namespace of the test programs' main. One object is used from one thread
// (see SimProcess).

#include <chrono>
#include <string>

#include "support/sim_process.h"

namespace testproc {

class FmonitorSim : public SimProcess {
 public:
  // The configuration that sets nothing: no faults, nothing injected.
  static constexpr const char* kNoConfig = "{}\n";

  // `config`: the YAML (faults, inject).
  explicit FmonitorSim(std::string config = kNoConfig) : SimProcess("vesk-fmonitor-sim", std::move(config)) {}

  // Whether `count` subscriptions have been logged within `limit`. The
  // monitor drops what it publishes before a subscriber has joined, so tests
  // wait for this before touching files.
  bool WaitForSubscriber(size_t count = 1, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    return WaitForLog("\nsubscribed\n", limit, count);
  }
  // How many commands the monitor has read.
  size_t Commands() const { return CountOf(Log(), "\ncommand id="); }
};

}  // namespace testproc
