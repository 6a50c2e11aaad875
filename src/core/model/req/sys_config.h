#pragma once
// Request bodies of the settings routes under "/p/api/v1/sys_config/". An
// absent (or null) optional key is none.

#include <cstdint>
#include <optional>
#include <string>

namespace req {

// POST "setting": {"shareLinkPurview"}.
struct SysConfigReq {
  std::optional<std::string> ShareLinkPurview;
};

// POST "video_decode": {"selectedGpuSequence", "allowCpuDecoding",
// "allowGpuDecoding"}.
struct VideoDecodeConfigReq {
  int64_t SelectedGpuSequence = 0;
  std::optional<std::string> AllowCpuDecoding;
  std::optional<std::string> AllowGpuDecoding;
};

}  // namespace req
