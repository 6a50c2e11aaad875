#pragma once
// The public engine's route table: every API route with the checks that run
// before its handler, the web client's files with the single-page fallback,
// and the upload forwarding.
//
// The chain of each route is the security boundary: TS and TAS routes carry
// the request signature, TA and TAS routes are for administrators only, and
// every API route needs a login token.
//
// A feature's routes are switched on in one place: the `handler` of its rows
// in route.cpp. A row without a handler is not registered and answers like
// any unknown API path (501).

#include <span>
#include <string_view>

#include "hubweb/context.h"
#include "hubweb/engine.h"

namespace web {

enum class Chain {
  TS,   // access token, signature
  T,    // access token
  TAS,  // access token, administrator, signature
  TA,   // access token, administrator
};

using RouteHandler = void (*)(hubweb::Context&);

struct ApiRoute {
  std::string_view method;
  std::string_view path;
  Chain chain;
  std::string_view name;  // "Owner.Handler", for logs and tests
  RouteHandler handler;   // null until the feature is built
  bool debugOnly = false;  // registered only at log level "debug"
  bool streamBody = false;  // the body is left on the connection
};

// Every row of the table, in registration order (API routes, then the test
// tool route, which is the last row).
std::span<const ApiRoute> PublicRoutes();

// The middleware of a chain, in order.
hubweb::HandlerChain ChainHandlers(Chain chain);

// Fills `engine`: starts the inactivity monitor, registers the routes whose
// handler exists (and the debug-only ones only at log level "debug"), the
// static directories of `app.static` (default: the working directory's
// "static"), "/", the page fallback and POST "/upload". Once, at start-up.
void InitRoute(hubweb::Engine& engine);

// Registers `routes` on `engine`, each with its chain and the handler that
// `resolve` gives (null: not registered). For tests that stand in handlers.
using HandlerResolver = hubweb::Handler (*)(const ApiRoute&);
void RegisterApiRoutes(hubweb::Engine& engine, std::span<const ApiRoute> routes, HandlerResolver resolve);

// The static directory, the page fallback's no-route handler and GET "/"
// (without the API table and the monitor).
void RegisterWebClient(hubweb::Engine& engine);

}  // namespace web
