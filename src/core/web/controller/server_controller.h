#pragma once
// Handlers of the appliance routes under "/p/api/v1/server/" and
// "/p/api/v2/server/", after the access-token and signature checks; the
// user and platform uid are the request's. Every answer is the envelope
// with HTTP status 200. Some handlers raise their failure (throw it) for
// the engine's panic handler, which answers a business error with its code
// and message and anything else with 1001; the others answer it with
// FailWithErr.
//
// Safe from any number of request threads; the handlers hold no state.

#include "hubweb/context.h"

namespace controller {

struct ServerController {
  // GET "/p/api/v1/server/pools": {"list": the volumes, then {"vol02", "/",
  // isDir}, then the folders others share with the user}. Raises a failure.
  static void GetPools(hubweb::Context& ctx);
  // GET "/p/api/v2/server/pools": {"list": the volumes with the user's
  // access and room}. A failure is logged ("GetPoolsV2 failed:%v") and
  // answered.
  static void GetPoolsV2(hubweb::Context& ctx);
  // GET "/p/api/v1/server/folder_manage": the folder picker. A failure is
  // logged ("GetFolderList failed:%v") and raised.
  static void GetFolderList(hubweb::Context& ctx);
  // POST "/p/api/v1/server/file_list": body {path, isAll}. {"list": the
  // folder's entries}. A body that does not bind or has no path raises 400
  // "path can not be empty."; a failure is logged ("GetFileList failed:%v")
  // and answered.
  static void GetFileList(hubweb::Context& ctx);
  // POST "/p/api/v1/server/sys_users": body {ids}. {"list": the users'
  // names}. A body that does not bind, has no ids or an id that is no
  // platform uid raises 400 "path can not be empty."; a failure is raised.
  static void GetSysUsers(hubweb::Context& ctx);
  // GET "/p/api/v1/server/users_all": the page of every platform user.
  static void GetAllUser(hubweb::Context& ctx);
  // GET "/p/api/v1/server/user_group_all": the page of every group.
  static void GetAllUserGroup(hubweb::Context& ctx);
  // GET "/p/api/v1/server/sys_info": {"thumbnailUrlPrefix":
  // "/p/api/v1/stream/", "timeZoneOffset": the local zone's offset from UTC
  // now, in seconds}.
  static void GetSysInfo(hubweb::Context& ctx);
};

}  // namespace controller
