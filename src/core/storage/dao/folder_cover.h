#pragma once
// The cover photos of folders in the folder view (photo.db table
// "folder_cover"). Covers belong to a folder path, not to a user: one set
// serves every user who sees that folder.
//
// A stateless store with one process-wide constant object,
// `FolderCoverDao`; safe from any thread. Statements run on the plain photo
// handle. Every operation returns the database's error; none raises. An
// empty list matches nothing.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/model/bo/folder_cover.h"
#include "core/storage/dao/concurrency.h"
#include "hubmodel/error.h"

namespace dao {

class FolderCoverStore {
 public:
  // The covers of these folders with the photo of each (fragments of 1500);
  // a cover whose user photo or photo is gone has PhotoId 0 and UUID "".
  QueryResult<bo::FolderCoverWithUUID> ListFolderCover(std::span<const std::string> folderPaths) const;
  // Replaces the folder's covers by `userPhotoIds`, in their order, in one
  // transaction of its own. An empty list is an error and keeps the old
  // covers; so does any failing statement. Called while the calling thread
  // holds a photo.db transaction it fails at once with hubdb's error.
  hubmodel::Status SetFolderCover(std::string_view folderPath, std::span<const int64_t> userPhotoIds) const;
  // Deletes every cover of the folder, which then shows its default cover.
  hubmodel::Status DeleteFolderCover(std::string_view folderPath) const;
  // Deletes the covers (of every folder) showing these user photos.
  hubmodel::Status CleanInvalidCoverByUserPhotoId(std::span<const int64_t> userPhotoIds) const;
};

inline constexpr FolderCoverStore FolderCoverDao{};

}  // namespace dao
