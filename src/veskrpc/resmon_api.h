#pragma once
// The resource monitor "com.vesk.resmon".

#include <string_view>

#include "hubmodel/error.h"
#include "veskrpc/types.h"

namespace veskrpc {

struct ComVeskResMonApi {
  std::string_view Id;

  // The processor record; callers size their parallelism from CPU.Thread.
  hubmodel::Result<CpuResp> GetCPU() const;
};

inline constexpr ComVeskResMonApi ResMonApi{"com.vesk.resmon"};

}  // namespace veskrpc
