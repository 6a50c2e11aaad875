#pragma once
// The photo record made from a media file's metadata record: what the
// builder of new photos and the rotation service store. The fields it sets
// are named on ToEntity; every other field keeps its empty value for the
// caller (ids, times, source hashes, place, motion type, modification time).
//
// Thread-safe, no state of its own.

#include <string>
#include <string_view>

#include "core/storage/entity/photo.h"
#include "core/util/exif/exif.h"
#include "hubmodel/error.h"

namespace converter {

class PhotoConverter {
 public:
  // A new record for the file at `path` (absolute) with metadata `e`:
  //   FilePath = path; FileDir and FileName split at its last "/";
  //   FileType as e; Category common::GetFileCategory of it;
  //   Width and Height from e.ImageSize "<w>x<h>" (an unreadable part 0,
  //     both 0 without an "x"), exchanged when e.Rotation is 90 or 270;
  //   DateTime e's date, else the date in the file name
  //     (validateAndConvertTimeFromFilename), else empty;
  //   the camera fields, Flash in decimal ("1", "0", "-1"), FileSize,
  //     MediaDuration, Latitude, Longitude and LivePhotoVideoIndex as e;
  //   UUID = `uuid`, or a new random one when it is empty;
  //   FileHash = `fileHash`;
  //   ContentIdentifier e's, or its MediaGroupUUID when that is empty;
  //   Angle 0; HasThumbnail -1 (pending) for a type in
  //     common::PreviewableTypes(), else 0;
  //   GpsStandard 1 (GCJ-02) for datum "GCJ-02", 0 for "WGS-84", otherwise
  //     1 exactly when e.Make is "OnePlus".
  // Never fails.
  static entity::Photo ToEntity(const exif::ExIf& e, const std::string& path, const std::string& fileHash,
                                const std::string& uuid);
};

// The date-time ("2023:04:05 08:30:15") of the first "YYYYMMDD_hhmmss" in a
// file name that starts the name or follows a "_" ("IMG_20230405_083015.jpg",
// "20230405_083015.mp4"; not "VID20230405_083015.mp4"). Errors:
// "文件名不符合预期格式" without such a run, "年份超出有效范围: <year>" for a
// year outside 1970..2100, "时间无效: <reason>" for a date or time that does
// not exist (30 February, hour 24, second 60).
hubmodel::Result<std::string> validateAndConvertTimeFromFilename(std::string_view fileName);

}  // namespace converter
