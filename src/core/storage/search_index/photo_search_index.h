#pragma once
// The per-user full-text indexes of user photos: one index directory per
// user at IndexLocation, opened on first use and kept open in a
// process-wide registry until shutdown.
//
// Thread-safe: every operation may run on any thread. Writes to one user's
// index are serialised (one writer per index); opening, creating and
// dropping an index run once per user however many callers ask at once.
// No index is opened or created before Init (the mapping needs its
// analyzers): a caller that comes earlier gets an error.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/storage/entity/photo_index.h"
#include "hubmodel/error.h"

namespace search_index {

// Loads the dictionary named by app.bleve.dict-dir + "s_1.txt" when that
// setting is set (a failure is logged and start-up goes on), registers the
// analyzers, and lets indexes be opened. Called once at start-up.
void Init();
// Whether Init has run.
bool Initialized();

// Closes every open index, stopping at the first close error (the rest stay
// open). Called once at shutdown; entries stay in the registry.
void CloseSearchIndex();

// Drops the user's index and creates it empty. Concurrent calls for one user
// share one reset; every caller then pauses 1 s (period
// "search-index-flush-pause") and returns the reset's error.
hubmodel::Status FlushIndex(int64_t userId);

// Upserts `docs` (keyed by their user_photo_id) and deletes `deleteIds` in
// one commit: either all of it takes effect or, on error, none. A document
// that cannot be built is logged and left out; the rest go on.
hubmodel::Status BatchHandleIndex(int64_t userId, const std::vector<entity::PhotoIndex>& docs,
                                  const std::vector<int64_t>& deleteIds);

// The stored fields of one document: a field's first value as text, a list
// of texts when the field has several. Nothing when the index holds no such
// document or cannot be opened or read (the failure is logged).
std::optional<nlohmann::json> DebugById(int64_t userId, int64_t userPhotoId);

// app.bleve.index-dir + the user id in decimal + ".bleve", joined as they
// stand (the setting carries its own trailing slash).
std::string IndexLocation(int64_t userId);

}  // namespace search_index
