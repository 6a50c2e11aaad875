#pragma once
// One simulator of the platform (an executable under <build>/sim/) run
// beside a test: its YAML configuration written into its working directory,
// started until it reports ready, reloaded with SIGHUP. Simulators print
// "<name> ready" and "<name> reloaded" lines. One object is used from one
// thread.

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/child_process.h"

namespace testproc {

class SimProcess {
 public:
  // Nothing runs until Start. `name` is the executable ("vesk-ai-sim");
  // `env` adds to the PATH it is given.
  SimProcess(std::string name, std::string config, ChildProcess::Env env = {});

  // Writes the configuration and runs the simulator on it, waiting until it
  // reports ready; throws std::runtime_error (with its stderr) when it does not.
  void Start();
  // Runs the simulator with `args` instead and does not wait: for command
  // lines and configurations it must refuse. Writes no configuration.
  void Spawn(std::vector<std::string> args);
  // Runs the simulator on its configuration, which it must refuse: success
  // when it exits with status 2 and its stderr holds `error`.
  testing::AssertionResult RefusesConfig(const std::string& error = "");
  // Writes `yaml` as the configuration file: aside first, then renamed in, so
  // a reload never reads half a file. Throws when it cannot be written.
  void WriteConfig(const std::string& yaml);
  // Where the configuration file is (in the simulator's working directory).
  std::string ConfigPath() { return process_.WorkDir() + "/" + name_ + ".yaml"; }
  // Writes `config`, sends SIGHUP and waits until the simulator has re-read
  // it; throws std::runtime_error when it does not report the reload.
  void Reload(const std::string& config);

  // Everything the simulator printed: its request lines, and its ready and
  // reload notes.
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
  std::string name_;
  std::string config_;
  ChildProcess process_;
  size_t reloads_ = 0;  // reloads reported so far
};

}  // namespace testproc
