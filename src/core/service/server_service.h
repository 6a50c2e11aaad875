#pragma once
// The appliance around the library, as the platform's bus services report
// it: the volumes and the room the user has on them, the folders the user
// may browse (own, shared by others, favourites, removable drives), what a
// folder contains, and the platform's users and groups.
//
// Holds no state: every call asks the system-information, file-store and
// user services afresh, one bus call after the other. Thread-safe. The
// library user's platform uid is read from photo.db; a database error there
// raises (throws the hubmodel::Error), as the data-access layer does.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/manager/nas_user_manager.h"
#include "core/model/vo/page.h"
#include "core/model/vo/server.h"
#include "hubmodel/error.h"

namespace service {

class ServerService {
 public:
  // The process-wide service, on manager::NasUserManager::Instance().
  static ServerService& Instance();
  // `users` lists the platform's users; it must outlive the service.
  explicit ServerService(manager::NasUserManager& users);

  // One entry per volume number of GetVolsList, ascending: {"vol%d", "/",
  // isDir}. The bus error is returned.
  hubmodel::Result<std::vector<vo::FileInfo>> GetUserPools() const;
  // Per volume, ascending: {"vol%d", the home folder "/vol%d/<nasUid>", the
  // user's write and read access to it, the room left}. The room is the
  // file store's diskFree, or, under a positive quotaMax, the smaller of
  // quotaMax - quotaCurr and diskFree; a failed quota lookup is logged
  // ("GetUserQuota volDir:%s failed:%v") and gives 0. A failed volume list
  // is returned.
  hubmodel::Result<std::vector<vo::PoolInfo>> GetUserPoolsV2(uint32_t nasUid) const;
  // The folders others share with local user `userId`: {name, share path +
  // "/", isDir}. The bus error is returned; a user without a row gives 4035
  // "nas user not exist".
  hubmodel::Result<std::vector<vo::FileInfo>> GetOthersShareDir(int64_t userId) const;
  // The folder picker of `nasUid`: per volume {"vol%d", "/", isDir, access
  // to the home folder}; the shares as {name, "/" + path, isDir}; the
  // favourites that are not files (dir 0) as {name, "/" + path, isDir = dir
  // is 1}; the removable drives {name, path, isDir}; no outside mounts. The
  // first failing bus call's error is returned.
  hubmodel::Result<vo::FileMgr> GetFolderList(uint32_t nasUid) const;
  // The entries of folder `path` for local user `userId`, each {name, path,
  // isDir = dir is 1, mtim}, in the file store's order.
  //
  // The path gets a leading "/" and is cleaned once ("." and repeated "/"
  // gone, ".." applied); that one text decides whether it is a bare volume
  // root or a shared folder, is listed and is compared. A path whose ".."
  // climbs above the root gives 400 "bad request" and asks nothing.
  // A shared folder ("/vol01" and one folder in it) answers the user's
  // shares whose "/" + path is the cleaned path ({name, path as reported,
  // isDir}); their failure is logged ("get file list uid:%d path:%s err:
  // %s") and returned. Any other folder is listed by the file store with
  // type 0 when `all`, else 1; a failure is logged the same way and gives
  // 4006 "文件夹不存在". At a bare volume root only the user's home folder
  // (named by the uid in decimal) is kept. A user without a row gives 4035
  // "nas user not exist".
  hubmodel::Result<std::vector<vo::FileInfo>> GetFileList(int64_t userId, const std::string& path, bool all) const;
  // The names of the platform users `uids`, each distinct uid once, in the
  // order first asked. The first failed name lookup is returned.
  hubmodel::Result<std::vector<vo::SysUser>> GetSysUsers(std::span<const uint32_t> uids) const;
  // Every platform user, the largest uid first; a failure is logged ("get
  // user list err: %s") and gives 500 "system busy".
  hubmodel::Result<vo::Page<vo::SysUser>> GetAllUser() const;
  // Every group any platform user belongs to, by gid ascending, with its
  // members by uid ascending. A failure of the user list ("get user list
  // err: %s"), of a user's groups ("get user group err: %s, uid: %d") or of
  // a group's name ("get group name err: %s, group id: %d") is logged and
  // gives 500 "system busy".
  hubmodel::Result<vo::Page<vo::SysUserGroup>> GetAllUserGroup() const;

 private:
  manager::NasUserManager& users_;
};

}  // namespace service
