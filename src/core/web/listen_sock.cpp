/*
 * Forwards to hubweb::ListenSock, which takes the engine first.
 */
#include "core/web/listen_sock.h"

#include "hubweb/server.h"

namespace web {

void ListenSock(const std::string& path, hubweb::Engine& engine) { hubweb::ListenSock(engine, path); }

}  // namespace web
