/*
 * Passes the request's user id or platform uid to ServerService and wraps what comes back, as
 * {"list": ...} through AnswerList or as the service's own value. Failures leave either as an
 * answer written in place or as a throw. A throwing handler must not have written an answer yet,
 * which holds here because the success call comes last in each.
 */
#include "core/web/controller/server_controller.h"

#include <time.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <vector>

#include "core/model/req/server.h"
#include "core/service/server_service.h"
#include "core/web/controller/controller.h"
#include "hublog/log.h"
#include "hubmodel/bizerror/bizerror.h"
#include "hubtime/clock.h"
#include "hubweb/binding.h"

namespace controller {
namespace {

using service::ServerService;
namespace bizerror = hubmodel::bizerror;

// Both bodies answer a missing value with this text, the ids included.
const bizerror::BizError kErrPathEmpty{400, "path can not be empty."};

constexpr const char* kThumbnailUrlPrefix = "/p/api/v1/stream/";

// An empty vector still answers "list": [], not null. T needs a JSON conversion that nlohmann can
// find.
template <class T>
void AnswerList(hubweb::Context& ctx, const std::vector<T>& list) {
  nlohmann::ordered_json data;
  data["list"] = nlohmann::ordered_json(list);
  SuccessOrdered(ctx, data);
}

// The offset in force at this moment, daylight saving included: a zone one hour east of UTC gives
// 3600 in winter and 7200 while its summer time runs. A failed conversion reads as UTC.
// localtime_r fills the local tm, so concurrent requests do not share a buffer.
int64_t LocalOffsetSeconds() {
  const time_t now = std::chrono::system_clock::to_time_t(hubtime::SystemNow());
  struct tm tm {};
  if (localtime_r(&now, &tm) == nullptr) return 0;
  return tm.tm_gmtoff;
}

}  // namespace

void ServerController::GetPools(hubweb::Context& ctx) {
  const ServerService& svc = ServerService::Instance();
  auto pools = svc.GetUserPools();
  if (!pools) throw pools.error();
  // The shared volume is offered whether or not the system lists it.
  pools->push_back({.Name = "vol02", .Path = "/", .IsDir = true});
  // A failure here drops the volumes gathered above; a partial list is never answered.
  auto shares = svc.GetOthersShareDir(GetUserId(ctx));
  if (!shares) throw shares.error();
  pools->insert(pools->end(), shares->begin(), shares->end());
  AnswerList(ctx, *pools);
}

void ServerController::GetPoolsV2(hubweb::Context& ctx) {
  // Asks by platform uid, whereas GetPools asks for shares by user id; the request carries both as
  // separate values.
  auto pools = ServerService::Instance().GetUserPoolsV2(GetNasUserInfo(ctx).Uid);
  if (!pools) {
    hublog::Errorf("GetPoolsV2 failed:%v", pools.error());
    FailWithErr(ctx, pools.error());
    return;
  }
  AnswerList(ctx, *pools);
}

void ServerController::GetFolderList(hubweb::Context& ctx) {
  auto folders = ServerService::Instance().GetFolderList(GetNasUserInfo(ctx).Uid);
  if (!folders) {
    hublog::Errorf("GetFolderList failed:%v", folders.error());
    throw folders.error();
  }
  SuccessOrdered(ctx, nlohmann::ordered_json(*folders));
}

void ServerController::GetFileList(hubweb::Context& ctx) {
  req::FileListReq r;
  hubweb::Binder b(ctx);
  b.Field("path", r.Path).Required();
  b.Field("isAll", r.IsAll);
  // Malformed JSON and a missing path end in the same throw, and the binder's own error is not
  // kept.
  if (!b.BindJSON()) throw kErrPathEmpty;
  auto files = ServerService::Instance().GetFileList(GetUserId(ctx), r.Path, r.IsAll);
  if (!files) {
    hublog::Errorf("GetFileList failed:%v", files.error());
    FailWithErr(ctx, files.error());
    return;
  }
  AnswerList(ctx, *files);
}

void ServerController::GetSysUsers(hubweb::Context& ctx) {
  req::SysUsersReq r;
  hubweb::Binder b(ctx);
  b.Field("ids", r.Ids).Required();
  if (!b.BindJSON()) throw kErrPathEmpty;
  std::vector<uint32_t> uids;
  uids.reserve(r.Ids.size());
  for (int64_t id : r.Ids) {
    // The range is checked before the narrowing cast, which would otherwise wrap: 4294967295
    // passes, but 4294967296 would turn into 0 and -1 into 4294967295. One bad id refuses the
    // whole request.
    if (id < 0 || id > std::numeric_limits<uint32_t>::max()) throw kErrPathEmpty;
    uids.push_back(static_cast<uint32_t>(id));
  }
  auto users = ServerService::Instance().GetSysUsers(uids);
  if (!users) throw users.error();
  AnswerList(ctx, *users);
}

void ServerController::GetAllUser(hubweb::Context& ctx) {
  auto users = ServerService::Instance().GetAllUser();
  if (!users) {
    FailWithErr(ctx, users.error());
    return;
  }
  SuccessOrdered(ctx, nlohmann::ordered_json(*users));
}

void ServerController::GetAllUserGroup(hubweb::Context& ctx) {
  auto groups = ServerService::Instance().GetAllUserGroup();
  if (!groups) {
    FailWithErr(ctx, groups.error());
    return;
  }
  SuccessOrdered(ctx, nlohmann::ordered_json(*groups));
}

void ServerController::GetSysInfo(hubweb::Context& ctx) {
  nlohmann::ordered_json data;
  data["thumbnailUrlPrefix"] = kThumbnailUrlPrefix;
  // Worked out for each request, so the value follows a daylight-saving switch while the server
  // runs.
  data["timeZoneOffset"] = LocalOffsetSeconds();
  SuccessOrdered(ctx, data);
}

}  // namespace controller
