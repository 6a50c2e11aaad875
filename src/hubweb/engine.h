#pragma once
// An HTTP engine: middleware, route groups, static directories and the
// no-route handler.
//
// Every request runs the engine's middleware (Use on the engine) first, in
// the order added, whatever its path or method; routing is the last step of
// that chain. A matched route then runs its group's handlers and its own. An
// unmatched request (a known path with another method counts as unmatched)
// is redirected when the same method has a route for the path with a
// trailing "/" added or removed (301 for GET, 307 for other methods, the
// query kept); else a path with a ".." segment is answered 400; else the
// no-route handlers run (default: 404 "404 page not found").
//
// Register everything before serving: the first served request freezes the
// table, and registering afterwards throws. Registration is not thread-safe;
// serving is, from any number of threads.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "hubweb/context.h"

namespace hubweb {

struct Route;
class Engine;

// Appends handlers, or whole chains, to a chain.
inline void AppendHandlers(HandlerChain&) {}
template <class H, class... Rest>
void AppendHandlers(HandlerChain& chain, H&& first, Rest&&... rest) {
  if constexpr (std::is_same_v<std::remove_cvref_t<H>, HandlerChain>) {
    chain.insert(chain.end(), first.begin(), first.end());
  } else {
    chain.emplace_back(std::forward<H>(first));
  }
  AppendHandlers(chain, std::forward<Rest>(rest)...);
}
template <class... H>
HandlerChain MakeChain(H&&... handlers) {
  HandlerChain chain;
  AppendHandlers(chain, std::forward<H>(handlers)...);
  return chain;
}

// Settings of one registered route.
class RouteConfig {
 public:
  // The body is left on the connection for the handlers to pull with
  // Context::ReadBody, with no size limit (Context::Body still reads at most
  // the BodyLimit). A body not read to its end when the answer begins closes
  // the connection after the answer ("Connection: close").
  RouteConfig& StreamBody();
  // The largest body read whole for this route (default 32 MiB); a larger
  // one is answered 413 and the connection closed.
  RouteConfig& BodyLimit(uint64_t bytes);

 private:
  friend class Engine;
  explicit RouteConfig(Route* route) : route_(route) {}
  Route* route_;
};

// Routes under a common path prefix and common handlers.
class RouteGroup {
 public:
  // A group under this one: the prefix is joined to this group's, the
  // handlers come after this group's.
  template <class... H>
  RouteGroup Group(std::string_view relative, H&&... handlers) {
    return SubGroup(relative, MakeChain(std::forward<H>(handlers)...));
  }
  // Adds handlers for routes registered afterwards. On the engine itself
  // this adds engine middleware, which runs for every request.
  template <class... H>
  void Use(H&&... handlers) {
    UseChain(MakeChain(std::forward<H>(handlers)...));
  }

  // Registers a route; handlers may be callables or whole HandlerChains.
  // Throws std::logic_error for a duplicate or malformed route.
  template <class... H>
  RouteConfig GET(std::string_view path, H&&... h) {
    return Handle("GET", path, MakeChain(std::forward<H>(h)...));
  }
  template <class... H>
  RouteConfig POST(std::string_view path, H&&... h) {
    return Handle("POST", path, MakeChain(std::forward<H>(h)...));
  }
  template <class... H>
  RouteConfig PUT(std::string_view path, H&&... h) {
    return Handle("PUT", path, MakeChain(std::forward<H>(h)...));
  }
  template <class... H>
  RouteConfig DELETE(std::string_view path, H&&... h) {
    return Handle("DELETE", path, MakeChain(std::forward<H>(h)...));
  }
  template <class... H>
  RouteConfig PATCH(std::string_view path, H&&... h) {
    return Handle("PATCH", path, MakeChain(std::forward<H>(h)...));
  }
  template <class... H>
  RouteConfig HEAD(std::string_view path, H&&... h) {
    return Handle("HEAD", path, MakeChain(std::forward<H>(h)...));
  }
  template <class... H>
  RouteConfig OPTIONS(std::string_view path, H&&... h) {
    return Handle("OPTIONS", path, MakeChain(std::forward<H>(h)...));
  }
  RouteConfig Handle(std::string_view method, std::string_view path, HandlerChain handlers);

  // Serves the files under `dir` at `relative`/... (GET and HEAD). No
  // directory listings; ".." segments are answered 400; a missing file, a
  // directory, or anything that resolves outside `dir` (through a symlink,
  // say) goes to the engine's no-route handlers.
  void StaticDir(std::string_view relative, std::string dir);

  // The full path prefix of this group.
  const std::string& BasePath() const { return base_; }

 protected:
  RouteGroup(Engine* engine, std::string base, HandlerChain handlers);

 private:
  RouteGroup SubGroup(std::string_view relative, HandlerChain handlers) const;
  void UseChain(HandlerChain handlers);
  std::string Join(std::string_view relative) const;

  Engine* engine_;
  std::string base_;
  HandlerChain handlers_;
};

class Engine : public RouteGroup {
 public:
  Engine();
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // The handlers for unmatched requests (replacing earlier ones); they run
  // after the engine middleware.
  template <class... H>
  void NoRoute(H&&... handlers) {
    SetNoRoute(MakeChain(std::forward<H>(handlers)...));
  }

  // Hands the request to the no-route handlers: they replace the rest of
  // the current chain and run once the calling handler returns, with 404 as
  // the answer when they write nothing. For handlers that find they have
  // nothing to serve (the static directories).
  void RunNoRoute(Context& ctx) const;

  // ---- used by the server ----
  // Freezes the table (idempotent, thread-safe).
  void Freeze();
  // The route for the request, with its parameters stored in `ctx`; null
  // when none matches.
  const Route* Match(Context& ctx) const;
  // Runs the engine chain for a request matched by Match.
  void Run(Context& ctx, const Route* route) const;

 private:
  friend class RouteGroup;
  struct Impl;
  void SetNoRoute(HandlerChain handlers);
  RouteConfig Add(std::string_view method, std::string pattern, HandlerChain handlers);
  std::unique_ptr<Impl> impl_;
};

}  // namespace hubweb
