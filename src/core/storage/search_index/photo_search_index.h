#pragma once
// The per-user full-text index of photo documents: one index directory per
// user, opened on first use and kept open until CloseSearchIndex.
//
// Thread-safe: every function may be called from any thread.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/storage/entity/photo_index.h"
#include "hubmodel/error.h"

namespace search_index {

// Loads the segmenter dictionary ("dic_path :%s", "LoadDict failed: %v") and
// registers the analyzers. Before it, no index is opened.
void Init();
void CloseSearchIndex();
// Drops and recreates the user's index; every caller pauses 1 s (hubtime
// period) afterwards, on success and on failure.
hubmodel::Status FlushIndex(int64_t userId);
// Writes `docs` (by user photo id) and deletes `deleteIds` in the user's
// index, in one commit.
hubmodel::Status BatchHandleIndex(int64_t userId, const std::vector<entity::PhotoIndex>& docs,
                                  const std::vector<int64_t>& deleteIds);
// The stored fields of the document as an object; none when the index
// cannot be opened or holds no such document.
std::optional<nlohmann::json> DebugById(int64_t userId, int64_t userPhotoId);
// app.bleve.index-dir + id + ".bleve".
std::string IndexLocation(int64_t userId);

}  // namespace search_index
