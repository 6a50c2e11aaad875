#pragma once
// The CORS middleware and the health route of the public engine.

#include "hubweb/context.h"
#include "hubweb/engine.h"

namespace web {

// Adds Cors to the engine's middleware and registers GET "/p/api/v1/health".
// Called once by the process entry right after the start-up sequencer.
void InitCheckRoute(hubweb::Engine& engine);

// Sets the CORS response headers on every request; answers OPTIONS at once
// with 204 and no body.
void Cors(hubweb::Context& ctx);

// 200, text/plain: the process id in decimal, as taken when the process started.
void Health(hubweb::Context& ctx);

}  // namespace web
