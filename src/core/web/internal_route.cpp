/*
 * Wires the engine that serves shared albums: the request logger, then the API rows, the static
 * files, the page and the fallback. The rows go through RegisterRoutes, which leaves out a row for
 * which the resolver gives no handler. One client directory feeds both asset routes, the page and
 * the fallback.
 */
#include "core/web/internal_route.h"

#include <string>

#include "core/web/no_route.h"
#include "core/web/share_link_check.h"
#include "hubweb/request_logger.h"
#include "hubweb/static_files.h"
#include "hubweb/url.h"

namespace web {
namespace {

// clang-format off
constexpr RouteRow kShareRoutes[] = {
    {"GET", "/base", Chain::SS, "shareLink.GetByShareId", nullptr},
    {"GET", "/p/api/v1/stream/p/t/:userPhotoId/:size/:version", Chain::SP, "StreamController.GetPhoto", nullptr},
    {"GET", "/p/api/v1/stream/v/:userPhotoId", Chain::SP, "StreamController.GetVideo", nullptr},
    {"GET", "/p/api/v1/album/item", Chain::SS, "UserAlbumController.GetDetail", nullptr},
    {"GET", "/p/api/v1/album/photos", Chain::SS, "UserAlbumController.GetPhotos", nullptr},
    {"GET", "/p/api/v1/album/baby/timeline", Chain::SS, "UserAlbumController.GetBabyAlbumTimeline", nullptr},
    {"GET", "/p/api/v1/album/baby/getList", Chain::SS, "UserAlbumController.PreviewBabyAlbum", nullptr},
    {"GET", "/p/api/v1/album/normal/timeline", Chain::SS, "UserAlbumController.GetNormalAlbumTimeline", nullptr},
    {"GET", "/p/api/v1/album/normal/getList", Chain::SS, "UserAlbumController.PreviewNormalAlbum", nullptr},
    {"GET", "/p/api/v1/album/getIds", Chain::SS, "UserAlbumController.GetIds", nullptr},
    {"GET", "/p/api/v1/gallery/getOne", Chain::SS, "UserPhotoController.GetDetail", nullptr},
    {"POST", "/p/api/v1/preview/download", Chain::SS, "DownloadController.GetTempDownloadId", nullptr},
    {"GET", "/p/api/v1/preview/download", Chain::S, "DownloadController.DownloadPhoto", nullptr},
    {"GET", "/p/api/v1/album/download/all", Chain::S, "DownloadController.DownloadAlbum", nullptr},
    {"GET", "/p/api/v1/server/sys_info", Chain::SS, "ServerController.GetSysInfo", nullptr},
};
// clang-format on

}  // namespace

std::span<const RouteRow> ShareRoutes() { return kShareRoutes; }

void InitInternalRoute(hubweb::Engine& engine, HandlerResolver resolve) {
  engine.Use(hubweb::RequestLogger());

  auto api = engine.Group("/s/:shareId/busapi");
  RegisterRoutes(api, ShareRoutes(), resolve);

  const std::string dir = ClientDir("app.share-static", "static-share");
  auto files = engine.Group("/s/busstatic/2");
  ServeClientDirs(files, "/p/s/", dir);
  // The same assets under a URL that carries the share id:
  // "/s/busstatic/abc/2/p/s/assets/js/app.js" is looked up as js/app.js in the assets folder. The
  // id is not read here. The handler keeps its own copy of dir because it outlives this function.
  engine.Group("/s/busstatic/:shareId/2").GET("/p/s/assets/*filepath", [dir](hubweb::Context& ctx) {
    std::string_view rel = ctx.Param("filepath");
    // The path is decoded already, so "%2e%2e" arrives as "..".
    if (hubweb::HasDotDotSegment(rel)) {
      ctx.AbortWithStatus(400);
      return;
    }
    // No result means nothing to serve under the assets folder, which is answered 404, while a
    // dot-dot segment has already ended in 400.
    auto file = hubweb::ResolveUnder(dir + "/assets", rel);
    if (!file) {
      ctx.AbortWithStatus(404);
      return;
    }
    ctx.File(*file);
  });

  // Copied into the page handler and again into the fallback, so both send the same file.
  const std::string index = dir + "/index.html";
  files.GET("/p/s", NoStoreMiddleware, [index](hubweb::Context& ctx) { ctx.File(index); });
  SetPageFallback(engine, index, "no-store");
}

}  // namespace web
