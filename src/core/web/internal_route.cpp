#include "core/web/internal_route.h"

#include <filesystem>
#include <string>

#include "core/web/no_route.h"
#include "core/web/share_link_check.h"
#include "hubconfig/config.h"
#include "hubweb/request_logger.h"
#include "hubweb/sign.h"
#include "hubweb/static_files.h"
#include "hubweb/url.h"

namespace web {
namespace {

// clang-format off
constexpr ShareRoute kShareRoutes[] = {
    {"GET", "/base", ShareChain::SS, "shareLink.GetByShareId", nullptr},
    {"GET", "/p/api/v1/stream/p/t/:userPhotoId/:size/:version", ShareChain::SP, "StreamController.GetPhoto", nullptr},
    {"GET", "/p/api/v1/stream/v/:userPhotoId", ShareChain::SP, "StreamController.GetVideo", nullptr},
    {"GET", "/p/api/v1/album/item", ShareChain::SS, "UserAlbumController.GetDetail", nullptr},
    {"GET", "/p/api/v1/album/photos", ShareChain::SS, "UserAlbumController.GetPhotos", nullptr},
    {"GET", "/p/api/v1/album/baby/timeline", ShareChain::SS, "UserAlbumController.GetBabyAlbumTimeline", nullptr},
    {"GET", "/p/api/v1/album/baby/getList", ShareChain::SS, "UserAlbumController.PreviewBabyAlbum", nullptr},
    {"GET", "/p/api/v1/album/normal/timeline", ShareChain::SS, "UserAlbumController.GetNormalAlbumTimeline", nullptr},
    {"GET", "/p/api/v1/album/normal/getList", ShareChain::SS, "UserAlbumController.PreviewNormalAlbum", nullptr},
    {"GET", "/p/api/v1/album/getIds", ShareChain::SS, "UserAlbumController.GetIds", nullptr},
    {"GET", "/p/api/v1/gallery/getOne", ShareChain::SS, "UserPhotoController.GetDetail", nullptr},
    {"POST", "/p/api/v1/preview/download", ShareChain::SS, "DownloadController.GetTempDownloadId", nullptr},
    {"GET", "/p/api/v1/preview/download", ShareChain::S, "DownloadController.DownloadPhoto", nullptr},
    {"GET", "/p/api/v1/album/download/all", ShareChain::S, "DownloadController.DownloadAlbum", nullptr},
    {"GET", "/p/api/v1/server/sys_info", ShareChain::SS, "ServerController.GetSysInfo", nullptr},
};
// clang-format on

std::string ShareStaticDir() {
  std::string dir = hubconfig::GetString("app.share-static");
  if (!dir.empty()) return dir;
  return std::filesystem::current_path().string() + "/static-share";
}

hubweb::Handler TableHandler(const ShareRoute& route) {
  return route.handler ? hubweb::Handler(route.handler) : hubweb::Handler();
}

}  // namespace

std::span<const ShareRoute> ShareRoutes() { return kShareRoutes; }

hubweb::HandlerChain ShareChainHandlers(ShareChain chain) {
  switch (chain) {
    case ShareChain::SS:
      return hubweb::MakeChain(checkShareLinkToken, hubweb::ValidateFrontendSign);
    case ShareChain::SP:
      return hubweb::MakeChain(checkShareLinkToken, checkUserPhotoIdValid);
    case ShareChain::S:
      return hubweb::MakeChain(checkShareLinkToken);
  }
  return {};
}

void InitInternalRoute(hubweb::Engine& engine) { InitInternalRouteWith(engine, TableHandler); }

void InitInternalRouteWith(hubweb::Engine& engine, ShareHandlerResolver resolve) {
  engine.Use(hubweb::RequestLogger());

  auto api = engine.Group("/s/:shareId/busapi");
  for (const auto& route : ShareRoutes()) {
    if (hubweb::Handler handler = resolve(route)) {
      api.Handle(route.method, route.path, hubweb::MakeChain(ShareChainHandlers(route.chain), handler));
    }
  }

  const std::string dir = ShareStaticDir();
  auto files = engine.Group("/s/busstatic/2");
  for (const char* sub : {"assets", "font", "img", "static"}) {
    files.StaticDir(std::string("/p/s/") + sub, dir + "/" + sub);
  }
  engine.Group("/s/busstatic/:shareId/2").GET("/p/s/assets/*filepath", [dir](hubweb::Context& ctx) {
    std::string_view rel = ctx.Param("filepath");
    // The path is decoded already, so "%2e%2e" arrives as "..".
    if (hubweb::HasDotDotSegment(rel)) {
      ctx.AbortWithStatus(400);
      return;
    }
    auto file = hubweb::ResolveUnder(dir + "/assets", rel);
    if (!file) {
      ctx.AbortWithStatus(404);
      return;
    }
    ctx.File(*file);
  });

  const std::string index = dir + "/index.html";
  files.GET("/p/s", NoStoreMiddleware, [index](hubweb::Context& ctx) { ctx.File(index); });
  engine.NoRoute(NoRouteApi, [index](hubweb::Context& ctx) {
    ctx.SetHeader("Cache-Control", "no-store");
    ctx.File(index);
  });
}

}  // namespace web
