/*
 * Builds a photo record from a file's metadata, its path and its hash. Values the metadata gives
 * are mostly copied, while path parts, category, size, date, datum and thumbnail state are derived
 * here. The date falls back to a stamp in the file name, so the name must be split off before the
 * date is chosen. Nothing here reads the file itself.
 */
#include "core/model/converter/photo_converter.h"

#include <re2/re2.h>

#include <algorithm>
#include <charconv>

#include "core/common/file_types.h"
#include "core/util/sdatetime/sdatetime.h"
#include "hubfmt/printf.h"
#include "hubutils/uuid/uuid.h"

namespace converter {
namespace {

using hubmodel::Error;
using hubmodel::Fail;

// A decimal part of "<w>x<h>"; 0 when it does not read.
int64_t SizePart(std::string_view text) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  return ec == std::errc() && end == text.data() + text.size() ? v : 0;
}

uint32_t GpsStandard(const exif::ExIf& e) {
  // A named datum wins over the maker: a OnePlus file marked "WGS-84" gives 0.
  if (e.GPSStandard == "GCJ-02") return 1;
  if (e.GPSStandard == "WGS-84") return 0;
  // Those phones write GCJ-02 positions without naming a datum.
  return e.Make == "OnePlus" ? 1 : 0;
}

}  // namespace

entity::Photo PhotoConverter::ToEntity(const exif::ExIf& e, const std::string& path, const std::string& fileHash,
                                       const std::string& uuid) {
  entity::Photo p;
  p.FilePath = path;
  const size_t slash = path.find_last_of('/');
  p.FileDir = slash == std::string::npos ? "" : path.substr(0, slash);
  p.FileName = slash == std::string::npos ? path : path.substr(slash + 1);
  p.FileType = e.FileType;
  p.Category = common::GetFileCategory(e.FileType);

  if (const size_t x = e.ImageSize.find('x'); x != std::string::npos) {
    std::string_view size(e.ImageSize);
    // The height ends at a second "x" or at the end of the text. For "4000x3000", x is 4 and end
    // is 9, giving 4000 and 3000; in "4000x3000x8" the last part is ignored.
    const size_t end = std::min(size.find('x', x + 1), size.size());
    p.Width = SizePart(size.substr(0, x));
    p.Height = SizePart(size.substr(x + 1, end - x - 1));
  }
  if (e.Rotation == 90 || e.Rotation == 270) std::swap(p.Width, p.Height);

  if (e.DateTime) {
    p.DateTime = e.DateTime->Content;
  } else if (auto fromName = validateAndConvertTimeFromFilename(p.FileName)) {
    p.DateTime = *fromName;
  }

  p.Model = e.Model;
  p.Fumber = e.FNumber;
  p.ExposureTime = e.ExposureTime;
  p.ISOSpeedRatings = e.ISO;
  p.FocalLength = e.FocalLength;
  p.Make = e.Make;
  p.ExposureProgram = e.ExposureProgram;
  p.MeteringMode = e.MeteringMode;
  p.Flash = std::to_string(e.Flash);
  p.FileSize = e.FileSize;
  p.UUID = uuid.empty() ? hubutils::uuid::NewV4() : uuid;
  p.MediaDuration = e.MediaDuration;
  p.Latitude = e.Latitude;
  p.Longitude = e.Longitude;
  p.FileHash = fileHash;
  p.LivePhotoVideoIndex = e.LivePhotoVideoIndex;
  p.ContentIdentifier = !e.ContentIdentifier.empty() ? e.ContentIdentifier : e.MediaGroupUUID;
  // The metadata's turn is already worked into Width and Height by the swap above, so the record
  // starts unturned.
  p.Angle = 0;
  p.HasThumbnail = common::IsPreviewable(e.FileType) ? -1 : 0;
  p.GpsStandard = GpsStandard(e);
  return p;
}

hubmodel::Result<std::string> validateAndConvertTimeFromFilename(std::string_view fileName) {
  // Compiled once, on first use. The leftmost run decides: if its date proves invalid, a later run
  // in the name is not tried. Nothing is required after the seconds, so further digits may follow.
  static const RE2 kStamp("(?:^|_)(\\d{4})(\\d{2})(\\d{2})_(\\d{2})(\\d{2})(\\d{2})");
  std::string year, month, day, hour, minute, second;
  if (!RE2::PartialMatch(fileName, kStamp, &year, &month, &day, &hour, &minute, &second)) {
    return Fail(Error("文件名不符合预期格式"));
  }
  // Four ASCII digits always read.
  int y = 0;
  std::from_chars(year.data(), year.data() + year.size(), y);
  if (y < 1970 || y > 2100) return Fail(Error(hubfmt::Sprintf("年份超出有效范围: %d", y)));
  // The parts are still text, so leading zeros survive, as in "2023:04:05 08:30:15". The pattern
  // checks only digits; month 13 or hour 24 is refused here.
  auto checked = sdatetime::Of(hubfmt::Sprintf("%s:%s:%s %s:%s:%s", year, month, day, hour, minute, second));
  if (!checked) return Fail(Error(hubfmt::Sprintf("时间无效: %v", checked.error())));
  return checked->Content;
}

}  // namespace converter
