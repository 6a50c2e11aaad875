#pragma once
// Route table of an engine: one tree of path segments per method.
//
// Matching prefers a static segment, then a `:param` segment (one non-empty
// segment), then a `*catchall` (the last segment of a pattern: the rest of the
// path with its leading "/"), and backtracks when a branch leads nowhere, so
// "/s/busstatic/2/p/s" and "/s/:shareId/busapi/base" coexist. A trailing "/"
// is a segment of its own: "/a" and "/a/" are different paths.
//
// Add is not thread-safe; Match is safe from any thread once adding stops.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "hubweb/context.h"

namespace hubweb {

// Bodies of routes that do not say otherwise are read whole up to this size.
inline constexpr uint64_t kDefaultBodyLimit = 32ull << 20;

struct Route {
  std::string method;
  std::string pattern;
  HandlerChain handlers;  // the group's handlers, then the route's own
  HandlerChain compiled;  // the engine's middleware, then `handlers`
  bool stream_body = false;
  uint64_t body_limit = kDefaultBodyLimit;
};

// Path parameters: name (owned by the router), value (a view into the path).
using Params = std::vector<std::pair<std::string_view, std::string_view>>;

class Router {
 public:
  Router();
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Adds `route` under its method and pattern; the route must outlive the
  // router. Throws std::logic_error for a duplicate route, a malformed
  // pattern, a catch-all that is not last, or two wildcards of different
  // names at the same place.
  void Add(const Route* route);

  // The route for `method` and the decoded `path`, with its parameters
  // appended to `params` (views into `path`); null when none matches.
  const Route* Match(std::string_view method, std::string_view path, Params* params) const;

 private:
  struct Node;
  std::map<std::string, std::unique_ptr<Node>, std::less<>> trees_;
};

}  // namespace hubweb
