/*
 * Turns a share link into a request identity and limits what that request may touch.
 * checkShareLinkToken runs first and stores the owner and share id in the context;
 * checkUserPhotoIdValid and ScopeToShareAlbum later read that share id back to find the shared
 * album. The lookups go through one replaceable set of operations, held in an atomic shared
 * pointer. A middleware that refuses a request answers it and returns without calling Next.
 */
#include "core/web/share_link_check.h"

#include <atomic>
#include <memory>
#include <utility>

#include "core/service/sys_config_service.h"
#include "core/web/controller/controller.h"
#include "core/web/inactivity_monitor.h"
#include "core/web/request_keys.h"
#include "hublog/log.h"
#include "hubmodel/bizerror/bizerror.h"
#include "hubutils/strconv/parse_int.h"
#include "veskrpc/token_query_resp.h"
#include "veskrpc/usersrv_api.h"

namespace web {
namespace {

// Swapped whole, so a request sees one consistent set.
std::atomic<std::shared_ptr<const ShareLinkOps>> currentOps{std::make_shared<const ShareLinkOps>()};

std::shared_ptr<const ShareLinkOps> CurrentOps() { return currentOps.load(); }

hubmodel::Result<ShareLinkOwner> GetShareLinkOwner(const std::string& shareId) {
  // The local shared pointer keeps this set alive for the whole call, even if SetShareLinkOps
  // swaps in another meanwhile.
  auto ops = CurrentOps();
  // The initial set holds empty std::functions, and calling one would throw, so an unset operation
  // becomes an ordinary error.
  if (!ops->GetShareLinkOwner) return hubmodel::Fail(hubmodel::bizerror::ErrShareLinkNotExist);
  return ops->GetShareLinkOwner(shareId);
}

hubmodel::Result<int64_t> ShareAlbumId(const std::string& shareId) {
  auto ops = CurrentOps();
  if (!ops->GetShareAlbumId) return hubmodel::Fail(hubmodel::bizerror::ErrShareLinkNotExist);
  return ops->GetShareAlbumId(shareId);
}

hubmodel::Result<std::vector<int64_t>> MembersAmong(int64_t albumId, std::span<const int64_t> ids) {
  auto ops = CurrentOps();
  if (!ops->AlbumMembersAmong) return hubmodel::Fail(hubmodel::bizerror::ErrShareLinkNotExist);
  return ops->AlbumMembersAmong(albumId, ids);
}

}  // namespace

void SetShareLinkOps(ShareLinkOps ops) { currentOps.store(std::make_shared<const ShareLinkOps>(std::move(ops))); }

void checkShareLinkToken(hubweb::Context& ctx) {
  const std::string shareId(ctx.Param("shareId"));
  if (shareId != ctx.Header("X-Share-Id")) {
    ctx.AbortWithStatus(400);
    return;
  }
  auto owner = GetShareLinkOwner(shareId);
  if (!owner) {
    hublog::Errorf("GetShareLinkOwner error: %v", owner.error().Text());
    controller::FailWithErr(ctx, owner.error());
    return;
  }
  auto users = veskrpc::UsersrvApi.GetUserInfo(veskrpc::UserInfoReq{{owner->NasUid}, {}});
  if (!users) {
    ctx.AbortWithStatus(500);
    return;
  }
  if (users->empty()) {
    ctx.AbortWithStatus(403);
    return;
  }
  const auto& first = users->front();
  veskrpc::TokenQueryResp nasUser{first.Uid, first.Name, static_cast<uint64_t>(first.IsAdmin)};
  auto allowed = service::SysConfigService::Instance().CheckShareLinkPurview(nasUser.IsAdmin == 1);
  // A failed permission lookup is refused just like a clear "no", so an error here never grants
  // access.
  if (!allowed || !*allowed) {
    controller::FailWithErr(ctx, hubmodel::bizerror::ErrShareLinkForbid);
    return;
  }
  // Reached only once every check has passed, so refused requests do not update the time.
  updateLastRequestTime();
  SetUserId(ctx, owner->UserId);
  // Must be set before Next: the later album checks take the share id from the context, not from
  // the path.
  SetShareId(ctx, shareId);
  SetNasUser(ctx, std::move(nasUser));
  ctx.Next();
}

hubmodel::Result<bool> CheckUserPhotoIdValid(const std::string& shareId, int64_t userPhotoId) {
  auto albumId = ShareAlbumId(shareId);
  if (!albumId) {
    hublog::Errorf("GetByShareId err:%v", albumId.error().Text());
    return hubmodel::Fail(albumId.error());
  }
  // The single id goes through the list query; a non-empty answer means it is a member.
  const int64_t ids[] = {userPhotoId};
  auto members = MembersAmong(*albumId, ids);
  if (!members) return hubmodel::Fail(members.error());
  return !members->empty();
}

void checkUserPhotoIdValid(hubweb::Context& ctx) {
  // A missing or unparsable id becomes 0 and still goes through the membership check.
  const int64_t id = hubutils::strconv::ToInt64(ctx.Param("userPhotoId")).value_or(0);
  auto valid = CheckUserPhotoIdValid(controller::GetShareId(ctx), id);
  if (!valid) {
    hublog::Errorf("CheckUserPhotoIdValid err: %+v", valid.error().Text());
    ctx.AbortWithStatus(400);
    return;
  }
  if (!*valid) {
    ctx.AbortWithStatus(401);
    return;
  }
  ctx.Next();
}

void NoStoreMiddleware(hubweb::Context& ctx) {
  ctx.SetHeader("Cache-Control", "no-store");
  ctx.Next();
}

hubmodel::Status ScopeToShareAlbum(const hubweb::Context& ctx, int64_t* albumId, std::vector<int64_t>* userPhotoIds) {
  const std::string shareId = controller::GetShareId(ctx);
  if (shareId.empty()) return {};
  auto shared = ShareAlbumId(shareId);
  if (!shared) return hubmodel::Fail(shared.error());
  // Written before the members are looked up, so on a later error albumId may already have changed
  // while userPhotoIds has not.
  if (albumId) *albumId = *shared;
  // An empty list needs no query. Otherwise {5, 9, 7} with 9 outside the album becomes {5, 7}, and
  // a list without members ends up empty with success returned.
  if (userPhotoIds && !userPhotoIds->empty()) {
    auto members = MembersAmong(*shared, *userPhotoIds);
    if (!members) return hubmodel::Fail(members.error());
    *userPhotoIds = std::move(*members);
  }
  return {};
}

}  // namespace web
