/*
 * Turns a stored user photo joined with its photo columns, plus its tags, into the shapes sent to
 * clients. The full view and the folder item both go through fillBase and then add their own
 * fields, while the compact view assigns its shorter set itself and shares only the small helpers
 * for size, time, preview and tags. SupplementBo works one step earlier: it lays a user-photo row
 * over a business object, whose result can then be converted like any other. Nothing is kept
 * between calls, so the functions can be called in any order.
 */
#include "core/model/converter/user_photo_converter.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <utility>

#include "core/common/data_paths.h"
#include "core/common/file_types.h"
#include "core/util/sdatetime/sdatetime.h"

namespace converter {

namespace {

struct DisplaySize {
  int64_t Width = 0;
  int64_t Height = 0;
};

// Only the exact values 90 and 270 swap the sides: 4000 x 3000 at 90 becomes 3000 x 4000. Any
// other angle, such as 180 or -90, keeps the stored order.
DisplaySize displaySize(const bo::UserPhoto& bo) {
  if (bo.PhotoAngle == 90 || bo.PhotoAngle == 270) return {bo.PhotoHeight, bo.PhotoWidth};
  return {bo.PhotoWidth, bo.PhotoHeight};
}

int isCanPreview(const std::string& fileType) { return common::IsPreviewable(fileType) ? 1 : 0; }

// Digits come out lowest first and are reversed at the end. The do-while runs once even for zero,
// which gives "0" rather than an empty text.
std::string decimal(unsigned __int128 n) {
  std::string s;
  do {
    s.push_back(static_cast<char>('0' + static_cast<int>(n % 10)));
    n /= 10;
  } while (n != 0);
  std::ranges::reverse(s);
  return s;
}

// Whole tenths of a million, so that 0.25 rounds up to 0.3 exactly; the
// product of two 64-bit sides fits in 128 bits.
std::string megapixels(int64_t width, int64_t height) {
  // One side is widened before the multiplication; otherwise the product would be computed in 64
  // bits and could overflow.
  const __int128 area = static_cast<__int128>(width) * height;
  // The negation is done on the unsigned type, where wrap-around is defined and yields the
  // absolute value.
  const unsigned __int128 magnitude = area < 0 ? -static_cast<unsigned __int128>(area) : area;
  // Adding half of 100000 before the division rounds to the nearest tenth: 4032 x 3024 = 12192768,
  // plus 50000, divided by 100000 is 122, shown as "12.2MP".
  const unsigned __int128 tenths = (magnitude + 50000) / 100000;
  // The sign is kept only if something remains after rounding, so an area of -40000 reads "0MP",
  // not "-0MP".
  std::string text = (area < 0 && tenths != 0) ? "-" : "";
  text += decimal(tenths / 10);
  // A zero tenth is dropped, so 1000 x 1000 gives 10 tenths and the text "1MP".
  if (tenths % 10 != 0) {
    text += '.';
    text += static_cast<char>('0' + static_cast<int>(tenths % 10));
  }
  return text + "MP";
}

// An empty value returns early so that a photo without camera data doesn't show a bare "f/" or
// "mm".
std::string wrapped(std::string_view prefix, const std::string& value, std::string_view suffix) {
  if (value.empty()) return {};
  std::string text;
  text.reserve(prefix.size() + value.size() + suffix.size());
  text.append(prefix).append(value).append(suffix);
  return text;
}

// The comparison is exact, so an empty text or one with extra spaces counts as unknown, -1.
int64_t flash(const std::string& text) {
  if (text == "1") return 1;
  if (text == "0") return 0;
  return -1;
}

std::string createdAt(int64_t ms) {
  if (ms <= 0) return {};
  return sdatetime::FromTime(sdatetime::Time(std::chrono::milliseconds(ms))).Content;
}

std::vector<vo::UserTag> tagViews(std::span<const entity::UserTag> tags) {
  std::vector<vo::UserTag> out;
  out.reserve(tags.size());
  for (const auto& t : tags) out.push_back(vo::UserTag{t.Id, t.Name});
  return out;
}

// The "livp" test stands outside the category tests: such a file gets a video address even when
// LiveVideoId is 0.
bool hasVideo(const bo::UserPhoto& bo) {
  return bo.PhotoCategory == "video" || (bo.PhotoCategory == "photo" && bo.LiveVideoId > 0) ||
         bo.PhotoFileType == "livp";
}

vo::Thumbnail thumbnail(const bo::UserPhoto& bo) {
  vo::Thumbnail t;
  t.MUrl = common::BuildImageMediumUrl(bo.Id, bo.PhotoUUID);
  t.SUrl = common::BuildImageSmallUrl(bo.Id, bo.PhotoUUID);
  t.XsUrl = common::BuildImageXSUrl(bo.Id, bo.PhotoUUID);
  t.XxsUrl = common::BuildImageXXSUrl(bo.Id, bo.PhotoUUID);
  t.OriginalUrl = common::BuildImageOriginalUrl(bo.Id, bo.PhotoUUID);
  if (hasVideo(bo)) t.VideoUrl = common::BuildVideoUrl(bo.Id);
  return t;
}

// Fills only what the base type holds; callers add PhotoUUID, tags and the rest themselves.
void fillBase(vo::UserPhotoBase& v, const bo::UserPhoto& bo, std::string_view ownerName) {
  const DisplaySize size = displaySize(bo);
  v.Id = bo.Id;
  v.OwnerId = bo.UserId;
  v.OwnerName = ownerName;
  v.DateTime = bo.DateTime;
  v.PhotoDateTime = bo.PhotoDateTime;
  v.CreatedAt = createdAt(bo.CreatedAt);
  v.FileType = bo.PhotoFileType;
  v.Category = bo.PhotoCategory;
  v.FileName = bo.PhotoFileName;
  v.FileSize = bo.PhotoFileSize;
  v.OriginalSize = bo.PhotoOriginalSize;
  v.Description = bo.Description;
  v.IsCollect = bo.IsCollect;
  v.Model = bo.PhotoModel;
  v.Fumber = wrapped("f/", bo.PhotoFumber, "");
  v.ExposureTime = wrapped("", bo.PhotoExposureTime, "s");
  v.ISOSpeedRatings = wrapped("ISO", bo.PhotoISOSpeedRatings, "");
  v.FocalLength = wrapped("", bo.PhotoFocalLength, "mm");
  // The stored sides are used here because swapping them for rotation would not change the
  // product.
  v.Mp = megapixels(bo.PhotoWidth, bo.PhotoHeight);
  v.FilePath = bo.PhotoFilePath;
  v.Height = size.Height;
  v.Width = size.Width;
  v.Make = bo.PhotoMake;
  v.ExposureProgram = bo.PhotoExposureProgram;
  v.MeteringMode = bo.PhotoMeteringMode;
  v.Flash = flash(bo.PhotoFlash);
  v.Geo = bo.PhotoGeo;
  v.City = bo.PhotoCity;
  v.IsLive = bo.IsLive;
  v.MediaDuration = bo.PhotoMediaDuration;
  v.Rotation = bo.PhotoAngle;
  v.IsCanPreview = isCanPreview(bo.PhotoFileType);
}

}  // namespace

vo::UserPhoto UserPhotoConverter::BO2VOWithCondition(const bo::UserPhoto& bo, std::span<const entity::UserTag> tags,
                                                     std::string_view ownerName, bool withThumbnail) {
  vo::UserPhoto v;
  fillBase(v, bo, ownerName);
  if (withThumbnail) v.Additional.Thumbnail = thumbnail(bo);
  v.Additional.Tags = tagViews(tags);
  v.CountryCode = bo.PhotoCountryCode;
  v.Latitude = bo.PhotoLatitude;
  v.Longitude = bo.PhotoLongitude;
  v.GeoLatitude = bo.GeoLatitude;
  v.GeoLongitude = bo.GeoLongitude;
  v.PhotoUUID = bo.PhotoUUID;
  return v;
}

// This view doesn't pass through fillBase, so a field or rule added there has to be added here too
// if the compact view needs it.
vo::UserPhotoV2 UserPhotoConverter::BO2VOV2(const bo::UserPhoto& bo, std::span<const entity::UserTag> tags,
                                            std::string_view ownerName) {
  const DisplaySize size = displaySize(bo);
  vo::UserPhotoV2 v;
  v.Id = bo.Id;
  v.OwnerId = bo.UserId;
  v.OwnerName = ownerName;
  v.DateTime = bo.DateTime;
  v.CreatedAt = createdAt(bo.CreatedAt);
  v.FileType = bo.PhotoFileType;
  v.Category = bo.PhotoCategory;
  v.FileName = bo.PhotoFileName;
  v.FileSize = bo.PhotoFileSize;
  v.IsCollect = bo.IsCollect;
  v.PhotoUUID = bo.PhotoUUID;
  v.FilePath = bo.PhotoFilePath;
  v.Height = size.Height;
  v.Width = size.Width;
  v.City = bo.PhotoCity;
  v.IsLive = bo.IsLive;
  v.MediaDuration = bo.PhotoMediaDuration;
  v.Rotation = bo.PhotoAngle;
  v.IsCanPreview = isCanPreview(bo.PhotoFileType);
  v.Tags = tagViews(tags);
  return v;
}

std::optional<bo::UserPhoto> UserPhotoConverter::SupplementBo(const bo::UserPhoto* bo, const entity::UserPhoto* row) {
  if (bo == nullptr || row == nullptr) return std::nullopt;
  // Starts from a full copy, so every field not overwritten below keeps the value from `bo`. A new
  // user-photo column must be added to the list or the old value stays.
  bo::UserPhoto out = *bo;
  out.Id = row->Id;
  out.UserId = row->UserId;
  out.Description = row->Description;
  out.IsCollect = row->IsCollect;
  out.DateTime = row->DateTime;
  out.Year = row->Year;
  out.Month = row->Month;
  out.Day = row->Day;
  out.Source = row->Source;
  out.LiveVideoId = row->LiveVideoId;
  out.IsLive = row->IsLive;
  out.CreatedAt = row->CreatedAt;
  return out;
}

std::optional<vo::UserPhotoFolderViewItem> ConvertUserPhotoBo2UserPhotoFolderViewItemVo(
    const bo::UserPhoto* bo, std::span<const entity::UserTag> tags) {
  if (bo == nullptr) return std::nullopt;
  vo::UserPhotoFolderViewItem v;
  fillBase(v, *bo, {});
  v.PhotoUUID = bo->PhotoUUID;
  v.Tags = tagViews(tags);
  return v;
}

}  // namespace converter
