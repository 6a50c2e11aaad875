/*
 * Collects routes and middleware during set-up, then serves from a table that no longer changes.
 * Groups are light values that join prefixes and chains and pass each route to the engine, which
 * stores it and enters it in the router. Freeze must run before Match and Run, since it builds the
 * chains that Run uses. For a request, Match stores the parameters and pattern in the context, and
 * Run starts either the route's compiled chain or the shared unmatched one.
 */
#include "hubweb/engine.h"

#include <deque>
#include <mutex>
#include <stdexcept>

#include "hubweb/exchange.h"
#include "hubweb/router.h"
#include "hubweb/static_files.h"
#include "hubweb/url.h"

namespace hubweb {

struct Engine::Impl {
  // A deque keeps its elements in place as it grows at the end, so the Route pointers given to the
  // router and to RouteConfig stay valid.
  std::deque<Route> routes;
  Router router;
  HandlerChain middleware;
  HandlerChain no_route;
  HandlerChain unmatched;  // the engine's middleware, then the unmatched step
  std::once_flag freeze_once;
  bool frozen = false;

  void CheckOpen() const {
    if (frozen) throw std::logic_error("routes cannot change once the engine serves");
  }
};

// ---- RouteConfig ----

RouteConfig& RouteConfig::StreamBody() {
  route_->stream_body = true;
  return *this;
}

RouteConfig& RouteConfig::BodyLimit(uint64_t bytes) {
  route_->body_limit = bytes;
  return *this;
}

// ---- RouteGroup ----

RouteGroup::RouteGroup(Engine* engine, std::string base, HandlerChain handlers)
    : engine_(engine), base_(std::move(base)), handlers_(std::move(handlers)) {}

std::string RouteGroup::Join(std::string_view relative) const {
  if (relative.empty()) return base_;
  std::string out = base_;
  // Dropping one trailing slash avoids a double one: "/" with "/x" gives "/x", and "/api" with "x"
  // gives "/api/x".
  if (!out.empty() && out.back() == '/') out.pop_back();
  if (relative.front() != '/') out.push_back('/');
  out.append(relative);
  return out;
}

RouteGroup RouteGroup::SubGroup(std::string_view relative, HandlerChain handlers) const {
  HandlerChain all = handlers_;
  all.insert(all.end(), handlers.begin(), handlers.end());
  return RouteGroup(engine_, Join(relative), std::move(all));
}

void RouteGroup::UseChain(HandlerChain handlers) {
  engine_->impl_->CheckOpen();
  // The engine's own handlers_ stays empty, because Handle would copy it into the route and Freeze
  // would then put the same middleware in front again.
  HandlerChain& target = this == engine_ ? engine_->impl_->middleware : handlers_;
  target.insert(target.end(), handlers.begin(), handlers.end());
}

RouteConfig RouteGroup::Handle(std::string_view method, std::string_view path, HandlerChain handlers) {
  HandlerChain all = handlers_;
  all.insert(all.end(), handlers.begin(), handlers.end());
  return engine_->Add(method, Join(path), std::move(all));
}

void RouteGroup::StaticDir(std::string_view relative, std::string dir) {
  // Relative to the group: Handle joins the group's prefix.
  std::string pattern(relative);
  if (pattern.empty() || pattern.back() != '/') pattern.push_back('/');
  pattern += "*filepath";
  // Captures the engine, not the group: the group may be a temporary, while the handler is kept in
  // the engine's table.
  const Engine* engine = engine_;
  Handler serve = [engine, dir = std::move(dir)](Context& ctx) {
    std::string_view rel = ctx.Param("filepath");
    if (HasDotDotSegment(rel)) {
      ctx.AbortWithStatus(400);
      return;
    }
    std::optional<std::string> file = ResolveUnder(dir, rel);
    if (!file) {
      engine->RunNoRoute(ctx);
      return;
    }
    ctx.File(*file);
  };
  Handle("GET", pattern, {serve});
  Handle("HEAD", pattern, {serve});
}

// ---- Engine ----

Engine::Engine() : RouteGroup(this, "/", {}), impl_(std::make_unique<Impl>()) {}
Engine::~Engine() = default;

void Engine::SetNoRoute(HandlerChain handlers) {
  impl_->CheckOpen();
  impl_->no_route = std::move(handlers);
}

RouteConfig Engine::Add(std::string_view method, std::string pattern, HandlerChain handlers) {
  impl_->CheckOpen();
  Route& r = impl_->routes.emplace_back();
  r.method = std::string(method);
  r.pattern = std::move(pattern);
  r.handlers = std::move(handlers);
  // The route is stored first because the router needs its lasting address; if the router refuses
  // it, it is taken out again so that Freeze never compiles it.
  try {
    impl_->router.Add(&r);
  } catch (...) {
    impl_->routes.pop_back();
    throw;
  }
  return RouteConfig(&r);
}

void Engine::RunNoRoute(Context& ctx) const { ContextAccess::Switch(ctx, impl_->no_route, 404); }

void Engine::Freeze() {
  std::call_once(impl_->freeze_once, [this] {
    Impl& m = *impl_;
    // Joining the middleware here lets it cover routes registered before it was added; group
    // handlers, in contrast, are copied at registration.
    for (Route& r : m.routes) {
      r.compiled = m.middleware;
      r.compiled.insert(r.compiled.end(), r.handlers.begin(), r.handlers.end());
    }
    m.unmatched = m.middleware;
    m.unmatched.emplace_back([this](Context& ctx) {
      const std::string& path = ctx.Path();
      if (path != "/" && !path.empty()) {
        std::string other = path.back() == '/' ? path.substr(0, path.size() - 1) : path + "/";
        Params ignored;
        if (impl_->router.Match(ctx.Method(), other, &ignored)) {
          // The path that matched, not the raw one: "/a%2F" goes to "/a".
          std::string location = PathEscape(other);
          // What follows the raw path in the target is the query: "/a/?x=1" is redirected to
          // "/a?x=1".
          std::string_view raw = ctx.RawPath();
          if (ctx.Target().size() > raw.size()) location.append(ctx.Target().substr(raw.size()));
          ctx.Redirect(ctx.Method() == "GET" ? 301 : 307, location);
          ctx.Abort();
          return;
        }
      }
      if (HasDotDotSegment(path)) {
        ctx.AbortWithStatus(400);
        return;
      }
      RunNoRoute(ctx);
    });
    m.frozen = true;
  });
}

const Route* Engine::Match(Context& ctx) const {
  const Route* r = impl_->router.Match(ctx.Method(), ctx.Path(), &ContextAccess::Params(ctx));
  // The context keeps only a pointer to the pattern, which lives in the engine's deque.
  ContextAccess::SetFullPath(ctx, r ? &r->pattern : nullptr);
  return r;
}

void Engine::Run(Context& ctx, const Route* route) const {
  if (route) {
    ContextAccess::Run(ctx, route->compiled, 200);
  } else {
    ContextAccess::Run(ctx, impl_->unmatched, 404);
  }
}

}  // namespace hubweb
