#pragma once
// Service-wide settings (photo.db table "sys_config") as the features ask for
// them. Safe from any thread.

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "hubmodel/error.h"

namespace service {

class SysConfigService {
 public:
  // The value of setting `key`. A failing read, a missing row included, is
  // logged and returned. An empty stored value is replaced by the key's
  // default ("shareLinkPurview": "all"), which is written back; a failing
  // write is logged and returned together with the default.
  std::pair<std::string, std::optional<hubmodel::Error>> Get(std::string_view key) const;

  // Whether share links may be used by a link owner who is (or is not) an
  // administrator: administrators always, without reading anything; others
  // unless "shareLinkPurview" is "admin". A failing Get is logged and
  // returned (not allowed) — also while the setting has no row yet.
  hubmodel::Result<bool> CheckShareLinkPurview(bool ownerIsAdmin) const;
};

inline constexpr SysConfigService sysConfig{};

}  // namespace service
