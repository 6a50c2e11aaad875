#include "startup.h"

#include "hubstarter/starter.h"
#include "core/common/machine_id.h"
#include "hubdb/hubdb.h"
#include "hubweb/init.h"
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
  // The order below is the order they run in.
  RegisterInitFunc("diskcache.InitAfterConfigReady", NotYetBuilt);
  RegisterInitFunc("inferclient.Init", NotYetBuilt);
  RegisterInitFunc("hubdb.Init", hubdb::Init);
  RegisterInitFunc("veskrpc.defaultInit", veskrpc::defaultInit);
  RegisterInitFunc("exif.InitExifToolPool", NotYetBuilt);
  RegisterInitFunc("geo.initClient", NotYetBuilt);
  RegisterInitFunc("mediasrv.Init", NotYetBuilt);
  RegisterInitFunc("service.initEnv", NotYetBuilt);
  RegisterInitFunc("service.unMountPoint", NotYetBuilt);
  RegisterInitFunc("hubweb.Init", hubweb::Init);

  RegisterBizInitFunc("common.setMachineId", common::setMachineId);
  RegisterBizInitFunc("share_link.initClient", NotYetBuilt);
  RegisterBizInitFunc("service.AIBaseService.InitDefaultAiModelVersionFromPartition", NotYetBuilt);
}

}  // namespace startup
