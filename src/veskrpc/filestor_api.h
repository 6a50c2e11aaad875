#pragma once
// The file-store service "com.vesk.filestor": shares, favourites, removable
// drives, folder listings, quotas, disk usage and access checks. Each
// operation is one bus call (10 s time-out), safe from any thread.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "hubmodel/error.h"
#include "veskrpc/types.h"

namespace veskrpc {

struct ComVeskFilestorApi {
  std::string_view Id;

  // The folders other users share with `uid`.
  hubmodel::Result<std::vector<OthersShareDirInfo>> GetOthersShare(int64_t uid) const;
  hubmodel::Result<std::vector<RemovableInfo>> GetRemovables(int64_t uid) const;
  hubmodel::Result<std::vector<FavoriteInfo>> GetMyFavorites(int64_t uid) const;
  // Succeeds when `uid` has the access `type` (2 write, 4 read) to `file`.
  hubmodel::Status VeskAccessStat(uint32_t uid, const std::string& file, int64_t type, int64_t flag,
                                  int64_t accessFlag) const;
  // The entries of folder `path` as `uid` may see them; `type` 0 lists all
  // entries, 1 those of the folder view.
  hubmodel::Result<std::vector<FileInfo>> GetFileList(int32_t uid, const std::string& path,
                                                      const std::string& suffix, int64_t type) const;
  hubmodel::Result<UserQuotaResp> GetUserQuota(uint32_t uid, const std::string& folder) const;
  // Always asks "com.vesk.filestor", whatever this value names.
  hubmodel::Result<DiskUsageResp> GetDiskUsage(const std::string& folder) const;
};

inline constexpr ComVeskFilestorApi FilestorApi{"com.vesk.filestor"};

}  // namespace veskrpc
