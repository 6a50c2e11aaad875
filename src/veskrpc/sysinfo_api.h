#pragma once
// The system-information service "com.vesk.sysinfo". Every operation is one
// bus call (10 s time-out) and safe from any thread.

#include <functional>
#include <string>
#include <string_view>

#include "hubmodel/error.h"
#include "veskrpc/types.h"

namespace veskrpc {

// The machine id ("getMachineId").
hubmodel::Result<std::string> GetMachineID();
// The data volume numbers ("getVolsList").
hubmodel::Result<GetVolsListResp> GetVolsList();

// A mounted reserved partition and the clean-up that unmounts it again.
struct MountedPartition {
  std::string MountPoint;        // empty: the machine has no reserved partition
  std::function<void()> Cleanup;  // never empty; logs its own failures
};

struct ComVeskSysinfoApi {
  std::string_view Id;

  // The reserved partition's image path; empty, and no error, when the
  // machine has none (error number 100060001).
  hubmodel::Result<std::string> GetReservedPartition() const;
  // Mounts the reserved partition read-only (squashfs) on `mountPoint`, or on
  // a new directory "/tmp/vesk-reserved-partition-*" when it is empty; that
  // directory is removed again by the clean-up after a good unmount.
  hubmodel::Result<MountedPartition> GetReservedPartitionWithMount(const std::string& mountPoint) const;
};

inline constexpr ComVeskSysinfoApi SysinfoApi{"com.vesk.sysinfo"};

}  // namespace veskrpc
