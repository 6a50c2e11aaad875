#pragma once
// What library folders ask of conditional albums: dropping the folder
// conditions of a folder that leaves the user's library.
//
// A stateless object, `userAlbumService`; safe from any thread.

#include <cstdint>
#include <string_view>

#include "hubmodel/error.h"

namespace service {

class UserAlbumService {
 public:
  // Deletes the folder conditions of the user's albums on `folderPath` and
  // below it (whole components). A database error is returned.
  hubmodel::Status cleanAlbumConditionByFolderPath(int64_t userId, std::string_view folderPath) const;
};

inline constexpr UserAlbumService userAlbumService{};

}  // namespace service
