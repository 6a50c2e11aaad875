/*
 * Serves the folder browser and the user pickers: volumes, shares, favourites, removable drives,
 * directory listings, and the platform's users and groups. Most of the work is fetching records
 * over the RPC interfaces and reshaping them into view objects, with access checks and quotas
 * added for home folders. Methods that take a local user id first turn it into the platform uid
 * through the user's row, since the file store knows only the latter. A failing call generally
 * ends the request with no partial list; a failing quota merely counts as no space.
 */
#include "core/service/server_service.h"

#include <algorithm>
#include <map>
#include <optional>
#include <utility>

#include "core/common/path_check.h"
#include "core/service/path_access.h"
#include "core/storage/dao/user.h"
#include "hubfmt/printf.h"
#include "hublog/log.h"
#include "hubmodel/bizerror/bizerror.h"
#include "veskrpc/filestor_api.h"
#include "veskrpc/sysinfo_api.h"
#include "veskrpc/usersrv_api.h"

namespace service {
namespace {

namespace bizerror = hubmodel::bizerror;

// The file store's listing types: every entry, or those of folder pickers.
constexpr int64_t kListAll = 0;
constexpr int64_t kListFolders = 1;

std::string VolName(int64_t vol) { return hubfmt::Sprintf("vol%d", vol); }
std::string HomeDir(int64_t vol, uint32_t nasUid) { return hubfmt::Sprintf("/vol%d/%d", vol, nasUid); }

// Volume numbers are sorted here so that callers list volumes in ascending order, whatever order
// the system reports.
hubmodel::Result<std::vector<int64_t>> SortedVolumes() {
  auto vols = veskrpc::GetVolsList();
  if (!vols) return hubmodel::Fail(vols.error());
  std::vector<int64_t> numbers = std::move(vols->Vols);
  std::sort(numbers.begin(), numbers.end());
  return numbers;
}

// The platform uid of a local user, from its row.
hubmodel::Result<uint32_t> NasUidOf(int64_t userId) {
  std::optional<entity::User> user = dao::UserDao.SelectById(userId);
  // A local user without a row has no platform uid to act for, so the request ends here before the
  // file store is asked.
  if (!user) return hubmodel::Fail(bizerror::ErrNasUserNotExist);
  return user->NasUid;
}

// Space the user can still fill in the volume. A failing quota query is logged and gives 0, so one
// volume cannot spoil the whole pool list.
int64_t AvailableSpace(uint32_t nasUid, const std::string& volDir) {
  auto quota = veskrpc::FilestorApi.GetUserQuota(nasUid, volDir);
  if (!quota) {
    hublog::Errorf("GetUserQuota volDir:%s failed:%v", volDir, quota.error());
    return 0;
  }
  // Without a positive limit only the disk counts. Otherwise the smaller bound wins: limit 100,
  // used 70 and 50 free on the disk gives 30.
  if (quota->QuotaMax <= 0) return quota->DiskFree;
  return std::min(quota->QuotaMax - quota->QuotaCurr, quota->DiskFree);
}

// The debug log's text of the records the file store answered.
template <class T, class F>
std::string ListText(const std::vector<T>& items, F fields) {
  std::string out = "[";
  for (const T& item : items) {
    // The opening bracket makes the size 1, so a larger size means a record was already written
    // and a space is due.
    if (out.size() > 1) out += ' ';
    out += "{" + fields(item) + "}";
  }
  return out + "]";
}

}  // namespace

ServerService& ServerService::Instance() {
  static ServerService instance(manager::NasUserManager::Instance());
  return instance;
}

// Only the reference is kept, so the manager must outlive the service.
ServerService::ServerService(manager::NasUserManager& users) : users_(users) {}

hubmodel::Result<std::vector<vo::FileInfo>> ServerService::GetUserPools() const {
  auto vols = SortedVolumes();
  if (!vols) return hubmodel::Fail(vols.error());
  std::vector<vo::FileInfo> out;
  out.reserve(vols->size());
  for (int64_t vol : *vols) out.push_back({.Name = VolName(vol), .Path = "/", .IsDir = true});
  return out;
}

hubmodel::Result<std::vector<vo::PoolInfo>> ServerService::GetUserPoolsV2(uint32_t nasUid) const {
  auto vols = SortedVolumes();
  if (!vols) return hubmodel::Fail(vols.error());
  std::vector<vo::PoolInfo> out;
  out.reserve(vols->size());
  for (int64_t vol : *vols) {
    // Access and quota are asked for the user's home in the volume, not for the volume root:
    // volume 1 and uid 1000 give "/vol1/1000".
    const std::string home = HomeDir(vol, nasUid);
    out.push_back({.Name = VolName(vol),
                   .Path = home,
                   .Writeable = hasFileWriteAccess(nasUid, home),
                   .Readable = hasFileReadAccess(nasUid, home),
                   .AvailableSpace = AvailableSpace(nasUid, home)});
  }
  return out;
}

hubmodel::Result<std::vector<vo::FileInfo>> ServerService::GetOthersShareDir(int64_t userId) const {
  auto nasUid = NasUidOf(userId);
  if (!nasUid) return hubmodel::Fail(nasUid.error());
  auto shares = veskrpc::FilestorApi.GetOthersShare(*nasUid);
  if (!shares) return hubmodel::Fail(shares.error());
  std::vector<vo::FileInfo> out;
  out.reserve(shares->size());
  for (const veskrpc::OthersShareDirInfo& s : *shares) {
    out.push_back({.Name = s.Name, .Path = s.Path + "/", .IsDir = true});
  }
  return out;
}

// Fills four independent sections one after another. The first failing call returns its error and
// drops the sections already filled, so the caller gets either all of them or none.
hubmodel::Result<vo::FileMgr> ServerService::GetFolderList(uint32_t nasUid) const {
  vo::FileMgr out;
  auto vols = SortedVolumes();
  if (!vols) return hubmodel::Fail(vols.error());
  for (int64_t vol : *vols) {
    const std::string home = HomeDir(vol, nasUid);
    out.MyFile.push_back({.Name = VolName(vol),
                          .Path = "/",
                          .IsDir = true,
                          .Writeable = hasFileWriteAccess(nasUid, home),
                          .Readable = hasFileReadAccess(nasUid, home)});
  }

  auto shares = veskrpc::FilestorApi.GetOthersShare(nasUid);
  if (!shares) return hubmodel::Fail(shares.error());
  hublog::Debugf("nasUid:%d sharedDir: %v", nasUid, ListText(*shares, [](const veskrpc::OthersShareDirInfo& s) {
                   return hubfmt::Sprintf("%s %d %s %s", s.Name, s.Uid, s.Uname, s.Path);
                 }));
  for (const veskrpc::OthersShareDirInfo& s : *shares) {
    // The slash is put in front because the path is joined to the root here; removable drives
    // below keep the path exactly as the store gives it.
    out.OtherShared.push_back({.Name = s.Name, .Path = "/" + s.Path, .IsDir = true});
  }

  auto favorites = veskrpc::FilestorApi.GetMyFavorites(nasUid);
  if (!favorites) return hubmodel::Fail(favorites.error());
  hublog::Debugf("nasUid:%d favorites: %v", nasUid, ListText(*favorites, [](const veskrpc::FavoriteInfo& f) {
                   return hubfmt::Sprintf("%s %s %d", f.Name, f.Path, f.Dir);
                 }));
  for (const veskrpc::FavoriteInfo& f : *favorites) {
    if (f.Dir == 0) continue;  // a favourite file is nothing to browse
    // Only 0 is skipped above, so an entry with another value than 1 is still listed, but not
    // marked as a directory.
    out.MyFavorites.push_back({.Name = f.Name, .Path = "/" + f.Path, .IsDir = f.Dir == 1});
  }

  auto removables = veskrpc::FilestorApi.GetRemovables(nasUid);
  if (!removables) return hubmodel::Fail(removables.error());
  hublog::Debugf("nasUid:%d removables: %v", nasUid, ListText(*removables, [](const veskrpc::RemovableInfo& r) {
                   return hubfmt::Sprintf("%s %s", r.Name, r.Path);
                 }));
  for (const veskrpc::RemovableInfo& r : *removables) {
    out.Removables.push_back({.Name = r.Name, .Path = r.Path, .IsDir = true});
  }
  return out;
}

hubmodel::Result<std::vector<vo::FileInfo>> ServerService::GetFileList(int64_t userId, const std::string& path,
                                                                      bool all) const {
  // One cleaned text for every test, the listing and the comparison: the
  // raw "/vol1/." or "/vol1/x/.." would list a volume root that the root
  // test did not see, and so show every user's home.
  const std::optional<std::string> clean = common::CleanPath(path.starts_with("/") ? path : "/" + path);
  // CleanPath gives none for a path it does not accept; that ends the request before the user
  // lookup and any listing. A path without a leading slash, such as "vol1/a", is taken as
  // "/vol1/a".
  if (!clean) return hubmodel::Fail(bizerror::ErrBadRequest);
  const bool volumeRoot = common::IsSystemVol(*clean);

  auto nasUid = NasUidOf(userId);
  if (!nasUid) return hubmodel::Fail(nasUid.error());

  std::vector<vo::FileInfo> out;
  // A share's own directory is answered from the list of shares instead of a directory listing.
  // Only shares whose path equals the cleaned one are returned, so a path matching none gives an
  // empty list, not an error.
  if (common::IsSharedDir(*clean)) {
    auto shares = veskrpc::FilestorApi.GetOthersShare(*nasUid);
    if (!shares) {
      hublog::Errorf("get file list uid:%d path:%s err: %s", *nasUid, *clean, shares.error());
      return hubmodel::Fail(shares.error());
    }
    for (const veskrpc::OthersShareDirInfo& s : *shares) {
      if ("/" + s.Path == *clean) out.push_back({.Name = s.Name, .Path = s.Path, .IsDir = true});
    }
    return out;
  }

  auto entries =
      veskrpc::FilestorApi.GetFileList(static_cast<int32_t>(*nasUid), *clean, "", all ? kListAll : kListFolders);
  if (!entries) {
    hublog::Errorf("get file list uid:%d path:%s err: %s", *nasUid, *clean, entries.error());
    // Whatever the store's error was, the caller sees a missing folder; the real cause is only in
    // the log.
    return hubmodel::Fail(bizerror::ErrFolderNotExist);
  }
  const std::string home = std::to_string(*nasUid);
  out.reserve(entries->size());
  for (const veskrpc::FileInfo& e : *entries) {
    // At a volume root the entries are the users' homes, and only the caller's own is kept: uid
    // 1000 listing "/vol1" sees "1000" but not "1001". Deeper paths are not filtered.
    if (volumeRoot && e.Name != home) continue;
    out.push_back({.Name = e.Name, .Path = e.Path, .IsDir = e.Dir == 1, .MTim = e.MTim});
  }
  return out;
}

hubmodel::Result<std::vector<vo::SysUser>> ServerService::GetSysUsers(std::span<const uint32_t> uids) const {
  std::vector<vo::SysUser> out;
  for (uint32_t uid : uids) {
    // Repeated uids are dropped before the call, so 7, 9, 7 costs two name queries and gives two
    // users in the order of first appearance.
    if (std::any_of(out.begin(), out.end(), [&](const vo::SysUser& u) { return u.Id == uid; })) continue;
    auto name = veskrpc::UsersrvApi.GetUserName(uid);
    if (!name) return hubmodel::Fail(name.error());
    out.push_back({uid, std::move(*name)});
  }
  return out;
}

hubmodel::Result<vo::Page<vo::SysUser>> ServerService::GetAllUser() const {
  auto users = users_.GetAllUser();
  if (!users) {
    hublog::Errorf("get user list err: %s", users.error());
    // The detailed error stays in the log; the caller gets the general busy error.
    return hubmodel::Fail(bizerror::ErrSystemBusy);
  }
  vo::Page<vo::SysUser> page;
  page.List.reserve(users->size());
  for (const veskrpc::User& u : *users) page.List.push_back({u.UId, u.Name});
  return page;
}

// Turns the users' group lists round into groups with their members. The platform is asked per
// user for the group ids, then once per group for its name. Groups that no listed user belongs to
// therefore do not appear, and one failing query fails the whole page.
hubmodel::Result<vo::Page<vo::SysUserGroup>> ServerService::GetAllUserGroup() const {
  auto users = users_.GetAllUser();
  if (!users) {
    hublog::Errorf("get user list err: %s", users.error());
    return hubmodel::Fail(bizerror::ErrSystemBusy);
  }
  // gid -> its members by uid, both ascending.
  std::map<uint32_t, std::map<uint32_t, std::string>> members;
  for (const veskrpc::User& u : *users) {
    auto gids = veskrpc::UsersrvApi.GetUserGroupId(u.UId);
    if (!gids) {
      hublog::Errorf("get user group err: %s, uid: %d", gids.error(), u.UId);
      return hubmodel::Fail(bizerror::ErrSystemBusy);
    }
    // If user 5 is in groups 10 and 20 and user 6 in 20, the map becomes 10 with 5, and 20 with 5
    // and 6. A group id reported twice for a user changes nothing, as emplace keeps the existing
    // member.
    for (uint32_t gid : *gids) members[gid].emplace(u.UId, u.Name);
  }
  vo::Page<vo::SysUserGroup> page;
  page.List.reserve(members.size());
  for (const auto& [gid, byUid] : members) {
    auto name = veskrpc::UsersrvApi.GetGroupName(gid);
    if (!name) {
      hublog::Errorf("get group name err: %s, group id: %d", name.error(), gid);
      return hubmodel::Fail(bizerror::ErrSystemBusy);
    }
    vo::SysUserGroup group{.Id = gid, .Name = std::move(*name), .Users = {}};
    group.Users.reserve(byUid.size());
    for (const auto& [uid, userName] : byUid) group.Users.push_back({uid, userName});
    page.List.push_back(std::move(group));
  }
  return page;
}

}  // namespace service
