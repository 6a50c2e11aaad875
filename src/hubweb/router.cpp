/*
 * Keeps the routes in one segment tree per method and finds them by depth-first search. Add walks
 * a pattern down from the root, making nodes as needed, and stores the route pointer on the node
 * it ends at. Match cuts the request path the same way and tries the branches of each node in
 * order of preference. Parameter names are views into the nodes, so the router must outlive the
 * Params it filled.
 */
#include "hubweb/router.h"

#include <stdexcept>

namespace hubweb {

// One place in a pattern. A null `route` marks a node that is only on the way to others. There is
// a single `param` child, so patterns that share the place must share its name.
struct Router::Node {
  std::map<std::string, std::unique_ptr<Node>, std::less<>> statics;
  std::unique_ptr<Node> param;
  std::string param_name;
  const Route* catch_all = nullptr;
  std::string catch_all_name;
  const Route* route = nullptr;
};

namespace {

std::logic_error RouteError(const Route& r, const std::string& why) {
  return std::logic_error("route " + r.method + " " + r.pattern + ": " + why);
}

}  // namespace

// Defined here because the map's unique_ptr needs the complete Node to destroy it.
Router::Router() = default;
Router::~Router() = default;

void Router::Add(const Route* route) {
  const std::string& pattern = route->pattern;
  if (pattern.empty() || pattern[0] != '/') throw RouteError(*route, "the path must begin with \"/\"");
  auto& root = trees_[route->method];
  if (!root) root = std::make_unique<Node>();
  Node* node = root.get();

  // Starts behind the leading "/": "/a/" yields "a" and "", while "/" yields a single "".
  size_t pos = 1;
  for (;;) {
    size_t end = pattern.find('/', pos);
    bool last = end == std::string::npos;
    if (last) end = pattern.size();
    std::string_view seg = std::string_view(pattern).substr(pos, end - pos);

    if (!seg.empty() && seg[0] == '*') {
      if (!last) throw RouteError(*route, "a catch-all must be the last segment");
      std::string name(seg.substr(1));
      if (name.empty()) throw RouteError(*route, "a catch-all needs a name");
      if (node->catch_all) {
        if (node->catch_all_name != name) throw RouteError(*route, "conflicts with catch-all *" + node->catch_all_name);
        throw RouteError(*route, "registered twice");
      }
      // A catch-all sits on the parent node, not on a child, since it takes whatever is left from
      // here.
      node->catch_all = route;
      node->catch_all_name = std::move(name);
      return;
    }

    Node* next;
    if (!seg.empty() && seg[0] == ':') {
      std::string name(seg.substr(1));
      if (name.empty()) throw RouteError(*route, "a parameter needs a name");
      if (!node->param) {
        node->param = std::make_unique<Node>();
        node->param_name = name;
      } else if (node->param_name != name) {
        throw RouteError(*route, "conflicts with parameter :" + node->param_name);
      }
      next = node->param.get();
    } else {
      auto it = node->statics.find(seg);
      if (it == node->statics.end()) it = node->statics.emplace(std::string(seg), std::make_unique<Node>()).first;
      next = it->second.get();
    }
    node = next;
    if (last) break;
    pos = end + 1;
  }
  if (node->route) throw RouteError(*route, "registered twice");
  node->route = route;
}

namespace {

// A template because Router::Node is private and cannot be named here; deduction gets round that.
// `pos` is where the current segment starts.
template <class Node>
const Route* MatchFrom(const Node& node, std::string_view path, size_t pos, Params* params) {
  size_t end = path.find('/', pos);
  bool last = end == std::string_view::npos;
  if (last) end = path.size();
  std::string_view seg = path.substr(pos, end - pos);

  if (auto it = node.statics.find(seg); it != node.statics.end()) {
    const Node& child = *it->second;
    if (last) {
      // Without a route here the search falls through to the wildcards: with "/s/new/a" and
      // "/s/:id/b", the path "/s/new/b" fails under "new" and then matches with id = "new".
      if (child.route) return child.route;
    } else if (const Route* r = MatchFrom(child, path, end + 1, params)) {
      return r;
    }
  }
  if (node.param && !seg.empty()) {
    params->emplace_back(node.param_name, seg);
    if (last) {
      if (node.param->route) return node.param->route;
    } else if (const Route* r = MatchFrom(*node.param, path, end + 1, params)) {
      return r;
    }
    // Undoes this level's parameter before the catch-all is tried; deeper failed calls have
    // already removed theirs.
    params->pop_back();
  }
  if (node.catch_all) {
    params->emplace_back(node.catch_all_name, path.substr(pos - 1));
    return node.catch_all;
  }
  return nullptr;
}

}  // namespace

const Route* Router::Match(std::string_view method, std::string_view path, Params* params) const {
  // The leading "/" is what lets the search start at 1 and step back to `pos - 1`.
  if (path.empty() || path[0] != '/') return nullptr;
  auto it = trees_.find(method);
  if (it == trees_.end()) return nullptr;
  size_t before = params->size();
  const Route* r = MatchFrom(*it->second, path, 1, params);
  if (!r) params->resize(before);
  return r;
}

}  // namespace hubweb
