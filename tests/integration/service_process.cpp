/*
 * Prepares the service's environment, brings up the configured simulators and then the service,
 * and polls until it is ready or has logged a given text. Construction just assembles the parts;
 * Start must follow before sockets or logs are waited for. Values that depend on the working
 * directory or on a running simulator are added in Start, the fixed ones at construction.
 */
#include "integration/service_process.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <thread>

namespace itest {
namespace {

// A missing socket file and one nobody listens on both count as not ready. The zeroed address and
// the size - 1 limit keep the path NUL-terminated. The descriptor is closed on either outcome,
// since the caller polls repeatedly.
bool Connects(const char* path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path, sizeof(addr.sun_path) - 1);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  close(fd);
  return ok;
}

}  // namespace

ServiceProcess::Env ServiceProcess::WithDefaults(Env env) {
  Env all{
      {"PATH", "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"},
      {"PROFILES_ACTIVE", "test"},
      {"INFRA_VESK__RPC_APPKEY", testproc::BusSim::kAppKey},
      {"INFRA_WEB_BACKEND__SALT", testproc::AiSim::kSalt},
      {"APP_PLATFORM_SIGN__KEY", testproc::AiSim::kApiKey},
      {"APP_SHARELINK_APP__NAME", testproc::ShareLinkSim::kAppName},
      {"APP_MEDIASRV_SOCKET", testproc::MediaSim::kSocket},
      {"APP_UPGRADE_SQL__DIR", testproc::BuildDir() + "/sql/photo"},
      {"INFRA_DB_SOURCES_SYSTEM_INIT__SQL__FILE", testproc::BuildDir() + "/sql/system/1.key_language.sql"},
  };
  // Applied last, so a caller's value replaces the default of the same name.
  for (auto& [k, v] : env) all[k] = std::move(v);
  return all;
}

// A configuration that is not given leaves its pointer null, and Start then skips that simulator.
ServiceProcess::ServiceProcess(Env env, std::optional<std::string> simConfig, std::optional<std::string> aiConfig,
                               std::optional<std::string> geoConfig, std::optional<std::string> shareLinkConfig,
                               std::optional<std::string> mediaConfig, std::optional<std::string> fmonitorConfig)
    : process_(testproc::BuildDir() + "/vesk-photos", {}, WithDefaults(std::move(env))) {
  if (simConfig) sim_ = std::make_unique<testproc::BusSim>(std::move(*simConfig));
  if (aiConfig) ai_ = std::make_unique<testproc::AiSim>(std::move(*aiConfig));
  if (geoConfig) geo_ = std::make_unique<testproc::GeoSim>(std::move(*geoConfig));
  if (shareLinkConfig) share_link_ = std::make_unique<testproc::ShareLinkSim>(std::move(*shareLinkConfig));
  if (mediaConfig) media_ = std::make_unique<testproc::MediaSim>(std::move(*mediaConfig));
  if (fmonitorConfig) fmonitor_ = std::make_unique<testproc::FmonitorSim>(std::move(*fmonitorConfig));
}

void ServiceProcess::Start() {
  // A second Start (a restart after the process ended) keeps the simulators.
  if (!sim_started_) {
    if (sim_) sim_->Start();
    if (ai_) ai_->Start();
    if (geo_) geo_->Start();
    if (share_link_) share_link_->Start();
    if (media_) media_->Start();
    if (fmonitor_) fmonitor_->Start();
  }
  // The endpoint is read only after the geocoding simulator has been started.
  if (geo_) process_.SetEnvDefault("APP_GEOSVC__ENDPOINT", geo_->Endpoint());
  sim_started_ = true;
  // WithDefaults is static and runs before process_ exists, so paths under the working directory
  // can only be filled in here.
  process_.SetEnvDefault("HOME", WorkDir());
  process_.SetEnvDefault("INFRA_LOGGER_PATH", WorkDir() + "/log");
  // The test profile names the production queue path.
  process_.SetEnvDefault("INFRA_QUEUE_DSN", WorkDir() + "/db/queue.db?_journal_mode=WAL");
  // Comes last, when the environment is complete and the simulators have been started.
  process_.Start();
}

// All sockets must accept within the same pass; after one refusal the rest of that pass is
// skipped. Checking Running first ends the wait at once when the service dies, instead of using up
// the limit.
bool ServiceProcess::WaitForSockets(std::initializer_list<const char*> socks, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (!Running()) return false;
    bool all = true;
    for (const char* s : socks) all = all && Connects(s);
    if (all) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

std::string ServiceProcess::ReadWorkFile(const std::string& relative) {
  return ReadFile(WorkDir() + "/" + relative);
}

// The relative path matches the INFRA_LOGGER_PATH set in Start, which puts the logs in "log" under
// the working directory.
bool ServiceProcess::WaitForLog(const std::string& text, std::chrono::milliseconds limit) {
  return process_.WaitForFile("log/info.log", text, limit);
}

bool ServiceProcess::WaitForErrorLog(const std::string& text, std::chrono::milliseconds limit) {
  return process_.WaitForFile("log/error.log", text, limit);
}

}  // namespace itest
