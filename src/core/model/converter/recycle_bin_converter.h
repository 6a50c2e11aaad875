#pragma once
// The recycle bin's snapshots (the JSON text of recycle_bin.recover_info)
// and the list item shown for one binned photo.
//
// Thread-safe, no state of its own.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "core/model/vo/recycle_bin.h"
#include "core/storage/entity/photo.h"
#include "core/storage/entity/recycle_bin.h"
#include "core/storage/entity/tag.h"
#include "hubmodel/error.h"

namespace converter {

class recycleBinConverter {
 public:
  // The snapshot decoded; the JSON parser's or decoder's error, with its
  // text, for a text that is not a snapshot (not JSON, not UTF-8, a value
  // of the wrong type, nested deeper than 64 levels).
  static hubmodel::Result<entity::RecycleBinData> ConvertStr2Data(std::string_view recoverInfo);

  // The list item of a binned photo: id, ownerId, dateTime, createdAt (its
  // CreatedAt in ms as a local StrDateTime text, empty when 0 or less),
  // isCollect and isLive from the snapshot's user photo; fileType,
  // category, fileName, fileSize, photoUUID, filePath, height and width (as
  // stored, never exchanged for the angle), city, mediaDuration and rotation
  // (the angle) from `photo`; isCanPreview 1 for a type of
  // common::PreviewableTypes(); one tag per link of `tags` with the link's
  // own id and its tag name; deleteAt as given. std::nullopt, after the log
  // line "json.Unmarshal error: %v", when the snapshot does not decode.
  static std::optional<vo::RecycleBinItem> ConvertData2View(std::string_view recoverInfo, const entity::Photo& photo,
                                                            const std::vector<entity::UserPhotoTagData>& tags,
                                                            int64_t deleteAt);
};

}  // namespace converter
