#pragma once
// The internal engine's route table: the share page's API under
// "/s/:shareId/busapi" (share-link chains instead of a login), the share
// page's files and its fallback page.
//
// Rows, chains and their registration are those of route.h; as on the
// public table, a row's handler is switched on in one place
// (internal_route.cpp) and a row without one is not registered.

#include <span>

#include "core/web/route.h"
#include "hubweb/engine.h"

namespace web {

// The share API's rows, in registration order; their paths are under
// "/s/:shareId/busapi" and their chains SS, SP or S.
std::span<const RouteRow> ShareRoutes();

// Fills the internal engine: request logger, the share API rows with the
// handler `resolve` gives each (tests stand in handlers), the share page's
// static files from `app.share-static` (default: the working directory's
// "static-share") and the fallback. Once, at start-up.
void InitInternalRoute(hubweb::Engine& engine, HandlerResolver resolve = RowHandler);

}  // namespace web
