/*
 * Runs a simulator as a child process and follows it through its printed output and exit status.
 * Start and RefusesConfig both write the stored configuration and launch through Spawn, then
 * differ in what they wait for: the ready line or the exit. Reload replaces the stored
 * configuration as well as the file, so a later launch uses the new one.
 */
#include "support/sim_process.h"

#include <signal.h>

#include <filesystem>
#include <stdexcept>

namespace testproc {

namespace {

// A PATH the caller put in `env` is kept; the default only fills the gap.
ChildProcess::Env WithPath(ChildProcess::Env env) {
  env.try_emplace("PATH", "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin");
  return env;
}

}  // namespace

SimProcess::SimProcess(std::string name, std::string config, ChildProcess::Env env)
    : name_(std::move(name)),
      config_(std::move(config)),
      process_(BuildDir() + "/sim/" + name_, {}, WithPath(std::move(env))) {}

void SimProcess::Start() {
  WriteConfig(config_);
  Spawn({"--config", ConfigPath()});
  if (!process_.WaitForStdout(name_ + " ready\n"))
    throw std::runtime_error(name_ + " did not start: " + process_.Stderr());
}

void SimProcess::Spawn(std::vector<std::string> args) {
  process_.SetArgs(std::move(args));
  process_.Start();
}

testing::AssertionResult SimProcess::RefusesConfig(const std::string& error) {
  WriteConfig(config_);
  Spawn({"--config", ConfigPath()});
  std::optional<ExitStatus> status = process_.WaitExit();
  if (!status) return testing::AssertionFailure() << name_ << " still runs on:\n" << config_;
  // `code` holds the exit status or the signal number, so `exited` is checked first: a death by
  // signal 2 must not pass as status 2.
  if (!status->exited || status->code != 2) {
    return testing::AssertionFailure() << name_ << " ended with " << (status->exited ? "status " : "signal ")
                                       << status->code << " on:\n" << config_ << process_.Stderr();
  }
  // An empty `error` is found in any text, which leaves the exit status as the only check.
  if (process_.Stderr().find(error) == std::string::npos) {
    return testing::AssertionFailure() << name_ << " did not say \"" << error << "\":\n" << process_.Stderr();
  }
  return testing::AssertionSuccess();
}

void SimProcess::WriteConfig(const std::string& yaml) {
  // The side file lies in the same directory, so the rename stays within one file system and
  // replaces the old file in one step.
  const std::string path = ConfigPath(), aside = path + ".new";
  WriteFile(aside, yaml);
  std::filesystem::rename(aside, path);
}

void SimProcess::Reload(const std::string& config) {
  config_ = config;
  WriteConfig(config_);
  process_.Signal(SIGHUP);
  // Output accumulates, so the line must appear once more than before: the second reload waits for
  // two "reloaded" lines, as the first one's line would otherwise satisfy it at once.
  if (!process_.WaitForStdout(name_ + " reloaded\n", std::chrono::seconds(10), ++reloads_))
    throw std::runtime_error(name_ + " did not reload: " + process_.Stderr());
}

}  // namespace testproc
