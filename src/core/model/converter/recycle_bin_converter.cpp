/*
 * Decodes the JSON snapshot kept for a binned photo and joins it with the photo record into a list
 * item. The snapshot supplies what belonged to the user's photo, the record what belongs to the
 * file. Decoding returns its errors as values; building the item logs such an error and gives
 * nothing, so its caller learns only that the item is absent.
 */
#include "core/model/converter/recycle_bin_converter.h"

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>

#include "core/common/file_types.h"
#include "core/util/sdatetime/sdatetime.h"
#include "hubfmt/printf.h"
#include "hublog/log.h"

namespace converter {

namespace {

// Snapshots are three levels deep; a deeper text is no snapshot, and is
// refused while it is read rather than kept.
constexpr int kMaxSnapshotDepth = 64;

// Not derived from the JSON library's exception type, so it needs a catch of its own below.
struct TooDeep {};

}  // namespace

hubmodel::Result<entity::RecycleBinData> recycleBinConverter::ConvertStr2Data(std::string_view recoverInfo) {
  // Called by the parser as it reads. Returning true keeps the value; throwing ends the parse at
  // once, whereas returning false would only drop the value and read on.
  auto limitDepth = [](int depth, nlohmann::json::parse_event_t, nlohmann::json&) {
    if (depth > kMaxSnapshotDepth) throw TooDeep{};
    return true;
  };
  try {
    // Both steps stay inside the try, since text that parses can still fail to convert when a
    // value has the wrong type.
    return nlohmann::json::parse(recoverInfo, limitDepth).get<entity::RecycleBinData>();
  } catch (const nlohmann::json::exception& e) {
    return hubmodel::Fail(hubmodel::Error(e.what()));
  } catch (const TooDeep&) {
    return hubmodel::Fail(hubmodel::Error(hubfmt::Sprintf("json nested deeper than %d levels", kMaxSnapshotDepth)));
  }
}

std::optional<vo::RecycleBinItem> recycleBinConverter::ConvertData2View(
    std::string_view recoverInfo, const entity::Photo& photo, const std::vector<entity::UserPhotoTagData>& tags,
    int64_t deleteAt) {
  auto data = ConvertStr2Data(recoverInfo);
  if (!data) {
    hublog::Errorf("json.Unmarshal error: %v", data.error());
    return std::nullopt;
  }
  // Refers into data, which must outlive every use of up.
  const entity::UserPhoto& up = data->UserPhoto;
  vo::RecycleBinItem v;
  v.Id = up.Id;
  v.OwnerId = up.UserId;
  v.DateTime = up.DateTime;
  // Without this test a missing time would show as a date around 1970.
  if (up.CreatedAt > 0) {
    v.CreatedAt = sdatetime::FromTime(sdatetime::Time(std::chrono::milliseconds(up.CreatedAt))).Content;
  }
  v.FileType = photo.FileType;
  v.Category = photo.Category;
  v.FileName = photo.FileName;
  v.FileSize = photo.FileSize;
  v.IsCollect = up.IsCollect;
  v.IsLive = up.IsLive;
  v.PhotoUUID = photo.UUID;
  v.FilePath = photo.FilePath;
  v.Height = photo.Height;
  v.Width = photo.Width;
  v.City = photo.City;
  v.MediaDuration = photo.MediaDuration;
  v.Rotation = photo.Angle;
  v.IsCanPreview = common::IsPreviewable(photo.FileType) ? 1 : 0;
  v.Tags.reserve(tags.size());
  for (const auto& link : tags) v.Tags.push_back(vo::UserTag{link.Id, link.TagName});
  v.DeleteAt = deleteAt;
  return v;
}

}  // namespace converter
