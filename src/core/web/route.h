#pragma once
// Route tables and their one registration path, used by both engines: a
// table is a list of rows, each naming the checks (its chain) that run
// before its handler. This header also holds the public engine's table:
// every API route, the web client's files with the single-page fallback, and
// the upload forwarding (the internal engine's table: internal_route.h).
//
// The chain of each row is the security boundary. On the public engine TS
// and TAS rows carry the request signature, TA and TAS rows are for
// administrators only, and every API route needs a login token; on the
// internal engine every row needs a share link instead.
//
// A feature's routes are switched on in one place: the `handler` of its rows
// in the table. A row without a handler is not registered and answers like
// any unknown path (501 for an API path).

#include <span>
#include <string>
#include <string_view>

#include "hubweb/context.h"
#include "hubweb/engine.h"

namespace web {

enum class Chain {
  // Public engine.
  TS,   // access token, signature
  T,    // access token
  TAS,  // access token, administrator, signature
  TA,   // access token, administrator
  // Internal engine.
  SS,  // share link, signature
  SP,  // share link, the path's photo belongs to the shared album
  S,   // share link
};

using RouteHandler = void (*)(hubweb::Context&);

struct RouteRow {
  std::string_view method;
  std::string_view path;  // under the group the table is registered on
  Chain chain;
  std::string_view name;    // "Owner.Handler", for logs and tests
  RouteHandler handler;     // null until the feature is built
  bool debugOnly = false;   // registered only at log level "debug"
  bool streamBody = false;  // the body is left on the connection
};

// The middleware of a chain, in order.
hubweb::HandlerChain ChainHandlers(Chain chain);

// Which handler a row is registered with; an empty one leaves the row out.
using HandlerResolver = hubweb::Handler (*)(const RouteRow&);

// The row's own handler; empty when it has none.
hubweb::Handler RowHandler(const RouteRow& row);

// Registers every row of `rows` on `group` with its chain followed by the
// handler `resolve` gives it. A row that gets no handler is skipped, and so
// is a debug-only row unless `infra.logger.level` is exactly "debug".
// Tests pass a resolver that stands in a handler for every row. Throws
// std::logic_error (from the engine) for a row registered twice.
void RegisterRoutes(hubweb::RouteGroup& group, std::span<const RouteRow> rows, HandlerResolver resolve = RowHandler);

// A web client's directory: the setting `key`, or when that is empty the
// working directory's `folder`.
std::string ClientDir(std::string_view key, std::string_view folder);

// Serves the subdirectories "assets", "font", "img" and "static" of `dir` on
// `group` at `prefix` followed by the subdirectory's name.
void ServeClientDirs(hubweb::RouteGroup& group, std::string_view prefix, const std::string& dir);

// The public table, in registration order (API routes, then the test tool
// route, which is the last row).
std::span<const RouteRow> PublicRoutes();

// Fills `engine`: starts the inactivity monitor, registers the public table,
// the web client's files from `app.static` (default: the working
// directory's "static"), "/", the page fallback and POST "/upload". Once, at
// start-up.
void InitRoute(hubweb::Engine& engine);

}  // namespace web
