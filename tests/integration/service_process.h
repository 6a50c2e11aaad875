#pragma once
// Runs the built vesk-photos in a temporary working directory (inside the
// test's private mount namespace), beside the simulated bus platform, AI
// manager, geocoding service, share-link service, media service and file
// monitor, and talks to it over its unix sockets.

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "support/ai_sim.h"
#include "support/bus_sim.h"
#include "support/fmonitor_sim.h"
#include "support/geo_sim.h"
#include "support/child_process.h"
#include "support/sharelink_sim.h"
#include "support/media_sim.h"

namespace itest {

using testproc::ExitStatus;
using testproc::ReadFile;

inline constexpr const char* kPublicSock = "/var/run/vesk_photos.sock";
inline constexpr const char* kInternalSock = "/var/run/vesk_photos_internal.sock";

class ServiceProcess {
 public:
  // Environment given to the process on top of the defaults (PATH, HOME,
  // PROFILES_ACTIVE=test, INFRA_LOGGER_PATH=<work>/log, the bus simulator's
  // app key, the web simulators' backend salt and signing key,
  // app.geosvc-endpoint at the geocoding simulator when there is one, the
  // share-link simulator's application name, and the media service's socket
  // as app.mediasrv.socket).
  using Env = testproc::ChildProcess::Env;
  // `simConfig`: the bus simulator's configuration, `aiConfig` the AI
  // manager's, `geoConfig` the geocoding service's, `shareLinkConfig` the
  // share-link service's (it checks the bus simulator's machine id),
  // `mediaConfig` the media service's, `fmonitorConfig` the file monitor's;
  // none runs no such simulator.
  explicit ServiceProcess(
      Env env = {}, std::optional<std::string> simConfig = testproc::BusSim::Config(),
      std::optional<std::string> aiConfig = testproc::AiSim::Config(),
      std::optional<std::string> geoConfig = testproc::GeoSim::Config(),
      std::optional<std::string> shareLinkConfig = testproc::ShareLinkSim::Config(testproc::BusSim::kMachineId),
      std::optional<std::string> mediaConfig = testproc::MediaSim::Config(),
      std::optional<std::string> fmonitorConfig = testproc::FmonitorSim::kNoConfig);
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  // Starts the simulators (those there are), then the service. After the
  // service ended, starts it again in the same working directory.
  void Start();
  // True once every listed socket accepts connections; false if the process
  // exited or the wait ran out first.
  bool WaitForSockets(std::initializer_list<const char*> socks = {kPublicSock, kInternalSock},
                      std::chrono::milliseconds limit = std::chrono::seconds(20));
  void Signal(int signo) const { process_.Signal(signo); }
  // The exit status, once the process has ended within `limit`.
  std::optional<ExitStatus> WaitExit(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    return process_.WaitExit(limit);
  }
  bool Running() { return process_.Running(); }

  pid_t Pid() const { return process_.Pid(); }
  const std::string& WorkDir() { return process_.WorkDir(); }
  std::string Stdout() const { return process_.Stdout(); }
  std::string Stderr() const { return process_.Stderr(); }
  // A file under the working directory ("log/info.log"); empty when missing.
  std::string ReadWorkFile(const std::string& relative);
  // Waits until the info log contains `text`.
  bool WaitForLog(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(10));
  // The same for the error log.
  bool WaitForErrorLog(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(10));
  // The simulators; null when there is none.
  testproc::BusSim* Sim() { return sim_.get(); }
  testproc::AiSim* Ai() { return ai_.get(); }
  testproc::GeoSim* Geo() { return geo_.get(); }
  testproc::ShareLinkSim* ShareLink() { return share_link_.get(); }
  testproc::MediaSim* Media() { return media_.get(); }
  testproc::FmonitorSim* Fmonitor() { return fmonitor_.get(); }

 private:
  static Env WithDefaults(Env env);
  testproc::ChildProcess process_;
  std::unique_ptr<testproc::BusSim> sim_;
  std::unique_ptr<testproc::AiSim> ai_;
  std::unique_ptr<testproc::GeoSim> geo_;
  std::unique_ptr<testproc::ShareLinkSim> share_link_;
  std::unique_ptr<testproc::MediaSim> media_;
  std::unique_ptr<testproc::FmonitorSim> fmonitor_;
  bool sim_started_ = false;
};

}  // namespace itest
