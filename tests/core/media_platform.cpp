/*
 * Prepares one test process to run media code against simulated services. UseSimulatedPlatform
 * writes the settings first and then starts what depends on them; ConnectPlatform follows once a
 * simulator is up, and can be repeated after each restart because it resets the client before
 * initialising it. ResizeFault only builds text for a simulator's configuration.
 */
#include "core/media_platform.h"

#include <chrono>
#include <filesystem>

#include "core/util/diskcache/diskcache.h"
#include "core/util/exif/pool.h"
#include "core/util/image/image.h"
#include "hubconfig/config.h"
#include "support/bus_sim.h"
#include "veskrpc/client.h"

namespace exiftest {

std::string UseSimulatedPlatform(const std::string& dataDir, const std::string& workDir) {
  hubconfig::SetForTest("infra.vesk-rpc.disabled", "false");
  hubconfig::SetForTest("infra.vesk-rpc.appid", "com.vesk.photo");
  hubconfig::SetForTest("infra.vesk-rpc.appkey", testproc::BusSim::kAppKey);
  hubconfig::SetForTest("infra.vesk-rpc.service-ids",
                        "com.vesk.main com.vesk.sysinfo com.vesk.usersrv com.vesk.filestor com.vesk.mountmgr "
                        "com.vesk.imagesrv com.vesk.resmon");
  hubconfig::SetForTest("app.storage.data", dataDir);
  hubconfig::SetForTest("app.diskcache.enabled", "true");
  diskcache::InitAfterConfigReady();
  std::string previous = std::filesystem::current_path();
  // Must come before the pool starts and after the old directory is saved.
  std::filesystem::current_path(workDir);
  exif::initExifToolPool(1, std::chrono::seconds(60), 4);
  return previous;
}

void ConnectPlatform() {
  veskrpc::ResetForTest();
  veskrpc::defaultInit();
  image::Init();
}

std::string ResizeFault(const std::string& fileType, int err, const std::string& message) {
  // The message goes in unquoted, so a comma or brace in it would break the line's YAML.
  return "  - {service: com.vesk.imagesrv, method: image.resize, action: fail, errno: " + std::to_string(err) +
         ", errmsg: " + message + ", match: {fileType: \"" + fileType + "\"}}\n";
}

}  // namespace exiftest
