#include "core/common/machine_id.h"

#include "hublog/log.h"
#include "veskrpc/sysinfo_api.h"

namespace common {
namespace {

// Written once by the start-up thread before the listeners open.
std::string gMachineId;

}  // namespace

const std::string& MachineId() { return gMachineId; }

void setMachineId() {
  auto id = veskrpc::GetMachineID();
  if (!id) {
    hublog::Errorf("get machine id error: %v", id.error());
    return;
  }
  gMachineId = *id;
}

}  // namespace common
