// The process's wiring to the full-text index and the filter cache.

#include "core/search/photo_index_service.h"
#include "core/search/search_filter.h"

namespace search {
namespace {

hubmodel::Error notBuiltIn() { return hubmodel::Error("full-text index not built in"); }

}  // namespace

IndexFunctions ProcessIndexFunctions() {
  return {
      [](int64_t, const std::vector<entity::PhotoIndex>&, const std::vector<int64_t>&) -> hubmodel::Status {
        return hubmodel::Fail(notBuiltIn());
      },
      [](int64_t) -> hubmodel::Status { return hubmodel::Fail(notBuiltIn()); },
      [](int64_t, int64_t) -> std::optional<nlohmann::json> { return std::nullopt; },
  };
}

std::function<void(int64_t)> ProcessFilterCacheFlush() { return flushFilterCache; }

void InitFullTextIndex() { MarkIndexReady(); }

void CloseFullTextIndex() {}

}  // namespace search
