#pragma once
// The internal engine's route table: the share page's API under
// "/s/:shareId/busapi" (share-link checks instead of a login), the share
// page's files and its fallback page.
//
// As on the public table, a row's handler is switched on in one place
// (internal_route.cpp); a row without one is not registered.

#include <span>
#include <string_view>

#include "hubweb/context.h"
#include "hubweb/engine.h"

namespace web {

enum class ShareChain {
  SS,  // share link, signature
  SP,  // share link, the photo belongs to the shared album
  S,   // share link
};

struct ShareRoute {
  std::string_view method;
  std::string_view path;  // after "/s/:shareId/busapi"
  ShareChain chain;
  std::string_view name;
  void (*handler)(hubweb::Context&);
};

std::span<const ShareRoute> ShareRoutes();

hubweb::HandlerChain ShareChainHandlers(ShareChain chain);

// Fills the internal engine: request logger, the share API rows that have a
// handler, the share page's static files from `app.share-static` (default:
// the working directory's "static-share") and the fallback. Once, at start-up.
void InitInternalRoute(hubweb::Engine& engine);

using ShareHandlerResolver = hubweb::Handler (*)(const ShareRoute&);
// InitInternalRoute with each row's handler given by `resolve`; for tests.
void InitInternalRouteWith(hubweb::Engine& engine, ShareHandlerResolver resolve);

}  // namespace web
