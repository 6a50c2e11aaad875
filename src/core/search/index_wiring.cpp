// The process's wiring to the full-text index and the filter cache.

#include "core/search/photo_index_service.h"
#include "core/search/search_filter.h"
#include "core/storage/search_index/photo_search_index.h"

namespace search {

IndexFunctions ProcessIndexFunctions() {
  return {search_index::BatchHandleIndex, search_index::FlushIndex, search_index::DebugById};
}

std::function<void(int64_t)> ProcessFilterCacheFlush() { return flushFilterCache; }

bool IndexReady() { return search_index::Initialized(); }

void InitFullTextIndex() { search_index::Init(); }

void CloseFullTextIndex() { search_index::CloseSearchIndex(); }

}  // namespace search
