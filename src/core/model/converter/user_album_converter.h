#pragma once
// The detail view of an album from its statistics row.
//
// Thread-safe, no state of its own.

#include <optional>
#include <string>

#include "core/model/bo/album.h"
#include "core/model/vo/user_album.h"

namespace converter {

class UserAlbumConverter {
 public:
  // The row's fields with `posterUrl` as posterUrl and posterImgUrl and
  // `ownerName`; std::nullopt for a null row. A baby album (category 1) also
  // gets the age today (common::CalculateYearMonthDayAndSpecialNode against
  // the local date of hubtime::SystemNow) and the lunar month and day of its
  // birthday, read as a local "YYYY-MM-DD" date. A birthday that does not
  // read, or that the lunar calendar does not cover (before 1900 or after
  // 2100), is logged "parse birthday :%s failed: %s" and leaves the age and
  // lunar fields empty.
  static std::optional<vo::UserAlbumDetail> BO2VODetail(const bo::UserAlbum* album, const std::string& posterUrl,
                                                        const std::string& ownerName);
};

}  // namespace converter
