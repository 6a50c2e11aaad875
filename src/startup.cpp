#include "startup.h"

#include "hubstarter/starter.h"
#include "core/common/machine_id.h"
#include "core/util/diskcache/diskcache.h"
#include "core/util/exif/pool.h"
#include "core/util/geo/client.h"
#include "core/web/inactivity_monitor.h"
#include "hubdb/hubdb.h"
#include "hubweb/init.h"
#include "inferclient/aimanager.h"
#include "veskrpc/client.h"

namespace startup {
namespace {

// Set-up of modules that are not in this build yet. Each keeps its place in the
// order and is filled in by the module when it lands.
void NotYetBuilt() {}

}  // namespace

void RegisterStartupFunctions() {
  using hubstarter::RegisterBizInitFunc;
  using hubstarter::RegisterInitFunc;
  // Before anything starts: the previous run's ExifTool children may still
  // hold their files open.
  exif::CleanOldExifToolPool();
  // The order below is the order they run in.
  RegisterInitFunc("diskcache.InitAfterConfigReady", [] {
    diskcache::InitAfterConfigReady();
    web::SetDiskCacheCleanup(diskcache::clearExpiredCacheFile);
  });
  RegisterInitFunc("inferclient.Init", aimanager::Init);
  RegisterInitFunc("hubdb.Init", hubdb::Init);
  RegisterInitFunc("veskrpc.defaultInit", veskrpc::defaultInit);
  RegisterInitFunc("exif.InitExifToolPool", exif::InitExifToolPool);
  RegisterInitFunc("geo.initClient", geo::initClient);
  RegisterInitFunc("mediasrv.Init", NotYetBuilt);
  RegisterInitFunc("service.initEnv", NotYetBuilt);
  RegisterInitFunc("service.unMountPoint", NotYetBuilt);
  RegisterInitFunc("hubweb.Init", hubweb::Init);

  RegisterBizInitFunc("common.setMachineId", common::setMachineId);
  RegisterBizInitFunc("share_link.initClient", NotYetBuilt);
  RegisterBizInitFunc("service.AIBaseService.InitDefaultAiModelVersionFromPartition", NotYetBuilt);
}

}  // namespace startup
