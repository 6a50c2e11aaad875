#pragma once
// Share-link access on the internal engine: a visitor without a platform
// login acts as the link's owner, within what the link allows.
//
// The middleware are safe from any number of request threads; the
// operations they call are set once at start-up (SetShareLinkOps).

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "hubmodel/error.h"
#include "hubweb/context.h"

namespace web {

struct ShareLinkOwner {
  int64_t UserId = 0;   // the owner's local user id
  uint32_t NasUid = 0;  // the owner's platform uid
};

// What the checks need of the share-link feature.
struct ShareLinkOps {
  // The owner of share `shareId`; bizerror::ErrShareLinkNotExist when the
  // link, its owner or the share-link service's record of it is missing,
  // ErrShareLinkExpire when it has expired.
  std::function<hubmodel::Result<ShareLinkOwner>(const std::string& shareId)> GetShareLinkOwner;
  // The album the link shares.
  std::function<hubmodel::Result<int64_t>(const std::string& shareId)> GetShareAlbumId;
  // Those of `userPhotoIds` that are members of album `albumId`, in their order.
  std::function<hubmodel::Result<std::vector<int64_t>>(int64_t albumId, std::span<const int64_t> userPhotoIds)>
      AlbumMembersAmong;
};

// Installs the share-link operations. Until then every share link reads as
// missing (4040), so nothing is reachable through one.
void SetShareLinkOps(ShareLinkOps ops);

// Checks the share id of the path against the header "X-Share-Id" (400
// when they differ), finds the owner (its error through FailWithErr), asks
// the platform for the owner (failure 500, unknown 403), checks that the
// owner may share (4039 otherwise), then stores the owner's user id and
// platform user and the share id in the context (request_keys.h) and runs
// the rest of the chain.
void checkShareLinkToken(hubweb::Context& ctx);

// After checkShareLinkToken: the path's "userPhotoId" must be a member of
// the shared album (401 otherwise, 400 when that cannot be checked).
void checkUserPhotoIdValid(hubweb::Context& ctx);

// Sets Cache-Control "no-store" and runs the rest of the chain.
void NoStoreMiddleware(hubweb::Context& ctx);

// Whether user photo `userPhotoId` belongs to the album of share `shareId`.
hubmodel::Result<bool> CheckUserPhotoIdValid(const std::string& shareId, int64_t userPhotoId);

// For every handler a share-link visitor can reach: when the request came
// through a share link, forces `albumId` to the link's album and keeps only
// the `userPhotoIds` that are members of it (order kept); without a share
// link nothing changes. Either pointer may be null. On an error the handler
// must answer it and not go on.
hubmodel::Status ScopeToShareAlbum(const hubweb::Context& ctx, int64_t* albumId, std::vector<int64_t>* userPhotoIds);

}  // namespace web
