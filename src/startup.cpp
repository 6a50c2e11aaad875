#include "startup.h"

#include <algorithm>
#include <stdexcept>

#include "hubstarter/starter.h"
#include "core/common/machine_id.h"
#include "core/common/user_task_storager.h"
#include "core/service/ai_base_service.h"
#include "core/service/face_service.h"
#include "core/service/fix_service.h"
#include "core/service/service_init.h"
#include "core/service/task_panel_service.h"
#include "core/service/user_folder_service.h"
#include "core/util/diskcache/diskcache.h"
#include "core/util/exif/pool.h"
#include "core/util/geo/client.h"
#include "core/util/mediasrv/mediasrv.h"
#include "core/util/share_link/share_link.h"
#include "core/web/inactivity_monitor.h"
#include "hubdb/hubdb.h"
#include "hubweb/init.h"
#include "inferclient/aimanager.h"
#include "veskrpc/client.h"

namespace startup {
namespace {

struct StartupFunc {
  const char* name;
  bool biz;  // a business init function: runs after every init function
  void (*fn)();
};

constexpr const char* kExifPool = "exif.InitExifToolPool";

// The order below is the order they run in.
constexpr StartupFunc kStartupFuncs[] = {
    {"diskcache.InitAfterConfigReady", false,
     [] {
       diskcache::InitAfterConfigReady();
       web::SetDiskCacheCleanup(diskcache::clearExpiredCacheFile);
     }},
    {"inferclient.Init", false, aimanager::Init},
    {"hubdb.Init", false, hubdb::Init},
    {"veskrpc.defaultInit", false, veskrpc::defaultInit},
    {kExifPool, false, exif::InitExifToolPool},
    {"geo.initClient", false, geo::initClient},
    {"mediasrv.Init", false, mediasrv::Init},
    {"service.initEnv", false, service::initEnv},
    {"service.unMountPoint", false, service::unMountPoint},
    {"hubweb.Init", false, hubweb::Init},

    {"common.setMachineId", true, common::setMachineId},
    {"share_link.initClient", true, share_link::initClient},
    {"service.AIBaseService.InitDefaultAiModelVersionFromPartition", true,
     [] { service::AIBaseService::Instance().InitDefaultAiModelVersionFromPartition(); }},
};

void Register(const StartupFunc& f) {
  if (f.biz) {
    hubstarter::RegisterBizInitFunc(f.name, f.fn);
  } else {
    hubstarter::RegisterInitFunc(f.name, f.fn);
  }
}

}  // namespace

void RegisterStartupFunctions() {
  // Before the first child (the ExifTool pool starts one before
  // "service.initEnv" runs).
  service::FixChildEnvironment();
  // Before anything starts: the previous run's ExifTool children may still
  // hold their files open.
  exif::CleanOldExifToolPool();
  for (const auto& f : kStartupFuncs) Register(f);
}

void RegisterStartupFunctions(std::span<const std::string> only) {
  const auto names = StartupFunctionNames();
  for (const auto& name : only) {
    if (std::ranges::find(names, name) == names.end()) {
      throw std::invalid_argument("unknown start-up function " + name);
    }
  }
  auto wanted = [&](const char* name) { return std::ranges::find(only, name) != only.end(); };
  service::FixChildEnvironment();
  if (wanted(kExifPool)) exif::CleanOldExifToolPool();
  for (const auto& f : kStartupFuncs) {
    if (wanted(f.name)) Register(f);
  }
}

std::vector<std::string> StartupFunctionNames() {
  std::vector<std::string> names;
  for (const auto& f : kStartupFuncs) names.emplace_back(f.name);
  return names;
}

void RegisterTaskTypes() {
  // Each job that keeps user tasks registers its store here (and its
  // retry-one and skip-one functions, where it has them) with
  // service::TaskPanelService::Instance(), under its common::kTaskType* key;
  // the panel lists the types in this order.
  service::TaskPanelService::Instance().registerTaskSrv(common::kTaskTypeFolderScan,
                                                        service::UserFolderService::Instance().ScanTasks());
  service::TaskPanelService::Instance().registerTaskSrv(common::kTaskTypeFaceRec,
                                                        service::FaceService::Instance().TaskStorager());
  service::TaskPanelService::Instance().registerTaskSrv(common::kTaskTypeFixData,
                                                        service::FixService::Instance().TaskStorager());
}

}  // namespace startup
