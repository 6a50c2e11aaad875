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
  // `config`: the YAML (faults, inject); the empty default sets nothing.
  explicit FmonitorSim(std::string config = "{}\n") : SimProcess("vesk-fmonitor-sim", std::move(config)) {}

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
