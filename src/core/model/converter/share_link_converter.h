#pragma once
// The view of an album share link.
//
// Thread-safe, no state of its own.

#include <string_view>

#include "core/model/vo/share_link.h"
#include "core/model/vo/user_album.h"
#include "core/storage/entity/share_link.h"

namespace converter {

class shareLink {
 public:
  // The row's id, name, share id (taskId), owner, album id and validTo;
  // password empty; url "<baseUrl>/s/<share id>"; the album's cover (user
  // photo id and UUID), photo and video counts, category and display type;
  // status 1 when validTo is not 0 and lies before hubtime::SystemNow() in
  // Unix seconds, else 0.
  static vo::ShareLink EntityConvert2Vo(const entity::ShareLink& link, const vo::UserAlbumBase& album,
                                        std::string_view baseUrl);
};

}  // namespace converter
