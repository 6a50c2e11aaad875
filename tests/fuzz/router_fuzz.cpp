// Route matching with parameters and catch-alls: a matched route's pattern,
// its parameters put back in, spells the path that was matched, and every
// parameter is a view into that path.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "hubweb/router.h"

namespace {

struct Table {
  std::vector<std::unique_ptr<hubweb::Route>> routes;
  hubweb::Router router;

  // The patterns overlap on purpose of coverage: "/a/y/b" shares its literal "y" with "/a/y/b/c"
  // but can only match "/a/:x/b", so a matcher that commits to the literal segment would miss it.
  Table() {
    const char* patterns[][2] = {
        {"GET", "/s/busstatic/2/p/s"},
        {"GET", "/s/:shareId/busapi/base"},
        {"GET", "/s/busstatic/:shareId/2/p/s/assets/*filepath"},
        {"GET", "/p/api/v1/stream/p/t/:userPhotoId/:size/:version"},
        {"GET", "/p/api/v1/video/decode/stream/*path"},
        {"GET", "/user/new"},
        {"GET", "/user/:id"},
        {"GET", "/dir/"},
        {"POST", "/form"},
        {"GET", "/g/:tenant/items/:item"},
        {"GET", "/"},
        {"GET", "/a/:x/b"},
        {"GET", "/a/:x/c/*rest"},
        {"GET", "/a/y/b/c"},
        {"POST", "/*all"},
    };
    for (auto& [method, pattern] : patterns) {
      auto r = std::make_unique<hubweb::Route>();
      r->method = method;
      r->pattern = pattern;
      // The router gets a bare pointer while routes keeps ownership. Each Route lives on the heap,
      // so its address holds when the vector grows or the unique_ptr is moved.
      router.Add(r.get());
      routes.push_back(std::move(r));
    }
  }
};

// The pattern with each wildcard replaced by its parameter, in order.
std::string Spell(std::string_view pattern, const hubweb::Params& params) {
  std::string out;
  size_t next = 0;
  while (!pattern.empty()) {
    // The search starts at 1 because each segment keeps its leading "/": "/user/:id" splits into
    // "/user" and "/:id".
    size_t slash = pattern.find('/', 1);
    std::string_view seg = pattern.substr(0, slash);
    pattern = slash == std::string_view::npos ? std::string_view() : pattern.substr(slash);
    if (seg.size() > 1 && (seg[1] == ':' || seg[1] == '*')) {
      FUZZ_CHECK(next < params.size() && params[next].first == seg.substr(2));
      std::string_view value = params[next++].second;
      if (seg[1] == ':') {
        FUZZ_CHECK(!value.empty() && value.find('/') == std::string_view::npos);
        out += '/';
      } else {
        FUZZ_CHECK(value.starts_with('/'));
      }
      out += value;
    } else {
      out += seg;
    }
  }
  FUZZ_CHECK(next == params.size());
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
  static Table table;
  if (size == 0) return 0;
  std::string_view method = data[0] % 2 ? "GET" : "POST";
  std::string path(fuzz::Bytes(data + 1, size - 1));
  // An entry placed beforehand shows that Match appends to the caller's list: it must survive a
  // match, and be all that is left after a miss.
  hubweb::Params params{{"kept", "as it was"}};
  const hubweb::Route* route = table.router.Match(method, path, &params);
  FUZZ_CHECK(params.size() >= 1 && params[0].first == "kept");
  if (!route) {
    FUZZ_CHECK(params.size() == 1);
    return 0;
  }
  FUZZ_CHECK(route->method == method);
  // Spell pairs wildcards with parameters from index 0, so the planted entry has to go first.
  params.erase(params.begin());
  for (const auto& [name, value] : params) {
    // Addresses are compared, not texts: an equal copy outside path would fail. The views are
    // usable only while path lives and stays unmodified.
    FUZZ_CHECK(value.data() >= path.data() && value.data() + value.size() <= path.data() + path.size());
  }
  FUZZ_CHECK(Spell(route->pattern, params) == path);
  // The same path matches the same way again (no state kept between matches).
  hubweb::Params again;
  FUZZ_CHECK(table.router.Match(method, path, &again) == route && again == params);
  return 0;
}
