#pragma once
// The Xapian side of the photo index: one user's database and the registry
// operations behind photo_search_index.h. Only .cpp files include this
// header (it pulls in Xapian).

#include <xapian.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/storage/entity/photo_index.h"
#include "core/storage/search_index/analyzers.h"
#include "hubmodel/error.h"

namespace search_index {

// One user's index. A Xapian writer is single-writer and not thread-safe, so
// all writes go through one writer under a mutex; readers are separate
// handles, one per caller.
class PhotoSearchIndex {
 public:
  // Creates a new, empty index at `location` (parent folders included); an
  // existing database there is an error.
  static hubmodel::Result<std::shared_ptr<PhotoSearchIndex>> Create(const std::string& location);
  // Opens the existing index at `location`.
  static hubmodel::Result<std::shared_ptr<PhotoSearchIndex>> Open(const std::string& location);

  const std::string& Location() const { return location_; }

  // The Xapian document of `doc` by the mapping; an error for a document
  // without user_photo_id. Thread-safe.
  hubmodel::Result<Xapian::Document> BuildDocument(const entity::PhotoIndex& doc) const;

  // Replaces the documents named by the id terms and deletes the ids, in one
  // transaction: all of it is committed or, on error, none. An error once
  // closed.
  hubmodel::Status Apply(const std::vector<std::pair<std::string, Xapian::Document>>& upserts,
                         const std::vector<std::string>& deleteIdTerms);

  // A new reader of the last commit, owned by the caller (a Xapian handle
  // must not be shared between threads). An error once closed.
  hubmodel::Result<Xapian::Database> Reader() const;

  // Closes the writer; later writes and reads fail. Closing again succeeds.
  hubmodel::Status Close();

 private:
  PhotoSearchIndex(std::string location, Xapian::WritableDatabase db, Analyzer cn, Analyzer fileName);

  const std::string location_;
  const Analyzer cn_;
  const Analyzer fileName_;
  mutable std::mutex mu_;
  std::optional<Xapian::WritableDatabase> db_;  // empty once closed
};

using IndexPtr = std::shared_ptr<PhotoSearchIndex>;

// get-or-create: the registry's index for the user key (user id in decimal),
// else opens or creates it once however many callers ask at the same time.
// Waits for Init first.
hubmodel::Result<IndexPtr> CheckAndGetIndex(const std::string& key);

// Removes the index directory at `location` (only a location containing
// "bleve"; links are removed, never followed) and creates a new one there.
hubmodel::Result<IndexPtr> ResetIndexAt(const std::string& location);

// The stored fields of a document in their order, as written by
// BuildDocument; an error for data it did not write.
hubmodel::Result<std::vector<std::pair<std::string, std::string>>> StoredFields(const Xapian::Document& doc);

}  // namespace search_index
