#pragma once
// The photo views of vo/user_photo.h from the joined user photo of the
// stores (bo::UserPhoto) and its tags.
//
// Derived values, the same in every view:
//   display size   PhotoWidth x PhotoHeight, exchanged when PhotoAngle is 90
//                  or 270;
//   isCanPreview   1 when PhotoFileType is one of common::PreviewableTypes();
//   mp             width x height in millions, rounded to one decimal half
//                  away from zero, shortest text + "MP" ("12.2MP", "1MP",
//                  "0MP" without a size);
//   camera texts   "f/%s", "%ss", "ISO%s", "%smm" of the stored text, empty
//                  when that is empty;
//   flash          1 for the text "1", 0 for "0", -1 otherwise;
//   createdAt      CreatedAt (Unix ms) as local StrDateTime text, empty when
//                  0 or less;
//   tags           {tag id, tag name} per tag, in the given order.
//
// Thread-safe, no state of its own; every result is a new value.

#include <optional>
#include <span>
#include <string_view>

#include "core/model/bo/user_photo.h"
#include "core/model/vo/user_photo.h"
#include "core/storage/entity/tag.h"
#include "core/storage/entity/user_photo.h"

namespace converter {

class UserPhotoConverter {
 public:
  // The full view, with `ownerName`. With `withThumbnail` the addresses of
  // common::BuildImageMediumUrl and its siblings (id, PhotoUUID), and a
  // videoUrl (common::BuildVideoUrl of the id) for category "video", for
  // "photo" with LiveVideoId above 0, and for file type "livp", else empty;
  // without it additional.thumbnail is null. ShowFilePath and
  // GrantPermission are left for the caller.
  static vo::UserPhoto BO2VOWithCondition(const bo::UserPhoto& bo, std::span<const entity::UserTag> tags,
                                          std::string_view ownerName, bool withThumbnail);

  // The compact view of album previews; DeleteAt 0.
  static vo::UserPhotoV2 BO2VOV2(const bo::UserPhoto& bo, std::span<const entity::UserTag> tags,
                                 std::string_view ownerName);

  // A business object whose user-photo part (Id, UserId, Description,
  // IsCollect, DateTime, Year, Month, Day, Source, LiveVideoId, IsLive,
  // CreatedAt) is `row`'s and whose PhotoId, photo columns (the Photo*
  // fields), GeoLatitude and GeoLongitude are `bo`'s. std::nullopt when
  // either is null. Neither pointer is kept.
  static std::optional<bo::UserPhoto> SupplementBo(const bo::UserPhoto* bo, const entity::UserPhoto* row);
};

// The folder-view item (no owner name); std::nullopt when `bo` is null. The
// pointer is not kept.
std::optional<vo::UserPhotoFolderViewItem> ConvertUserPhotoBo2UserPhotoFolderViewItemVo(
    const bo::UserPhoto* bo, std::span<const entity::UserTag> tags);

}  // namespace converter
