#pragma once
// The answers of the settings routes under "/p/api/v1/sys_config/" and of
// GET "/p/api/v1/app/version". JSON keys in declaration order.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace vo {

struct SysConfig {
  std::string ShareLinkPurview;  // "shareLinkPurview"
};

inline void to_json(nlohmann::ordered_json& j, const SysConfig& c) {
  j = nlohmann::ordered_json{{"shareLinkPurview", c.ShareLinkPurview}};
}

// Each decoding value is "allow", "deny" or empty.
struct VideoDecodeConfig {
  std::string AllowCpuDecoding;     // "allowCpuDecoding"
  std::string AllowGpuDecoding;     // "allowGpuDecoding"
  int64_t SelectedGpuSequence = 0;  // "selectedGpuSequence"
};

inline void to_json(nlohmann::ordered_json& j, const VideoDecodeConfig& c) {
  j = nlohmann::ordered_json{{"allowCpuDecoding", c.AllowCpuDecoding},
                             {"allowGpuDecoding", c.AllowGpuDecoding},
                             {"selectedGpuSequence", c.SelectedGpuSequence}};
}

struct GpuInfo {
  int64_t Sequence = 0;  // "sequence"
  std::string Model;     // "model"
};

struct GpuList {
  std::vector<GpuInfo> List;  // "list"
};

inline void to_json(nlohmann::ordered_json& j, const GpuList& l) {
  auto list = nlohmann::ordered_json::array();
  for (const GpuInfo& g : l.List) list.push_back({{"sequence", g.Sequence}, {"model", g.Model}});
  j = nlohmann::ordered_json{{"list", std::move(list)}};
}

struct AppVersion {
  std::string Version;  // "version"
};

inline void to_json(nlohmann::ordered_json& j, const AppVersion& v) {
  j = nlohmann::ordered_json{{"version", v.Version}};
}

}  // namespace vo
