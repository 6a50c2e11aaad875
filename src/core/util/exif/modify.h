#pragma once
// Changes written into media files through one pooled ExifTool process:
// capture dates, a GPS position with its map datum, the Orientation tag, and
// the JPEG preview a raw file carries cut out into a file of its own. Success
// means the change is in the file; nothing is undone after a later failure.
//
// Thread-safe: each call leases its own process; two writes to one file at
// once are not ordered here (callers hold the file's lock).

#include <cstdint>
#include <map>
#include <string>

#include "exifdriver/exiftool.h"
#include "hubmodel/error.h"

namespace exif {

// Largest embedded preview ExportEmbeddedImage2File accepts (bytes).
inline constexpr int64_t kMaxEmbeddedPreviewBytes = 64ll << 20;

// Writes `dateTime` (local wall time, "2024:03:01 12:00:00") into each of
// DateTimeOriginal, CreationDate, CreateDate the file has, in that tag's own
// zone (its offset, else the file's offset tags, else UTC for videos, else
// unchanged). Without any of them writes DateTimeOriginal with the local offset.
hubmodel::Status ModifyDateTime(const std::string& path, const std::string& dateTime);
// The same on a process the caller holds, so that a read-back of the file
// right after finds that process warm (a process idle behind others in the
// pool answers its first request about twice as slowly).
hubmodel::Status ModifyDateTime(exifdriver::Exiftool& tool, const std::string& path, const std::string& dateTime);

// Writes the position (signed decimal degrees) and its datum ("WGS-84").
hubmodel::Status ModifyGPSInfo(const std::string& path, const std::string& mapDatum, double latitude,
                               double longitude);

// Turns the picture by `angle` counter-clockwise degrees on top of its
// current orientation, keeping its access and modification times. When the
// file cannot be written in place, a temporary copy is written and copied
// back; if that copy-back fails, the error names the copy, which is kept.
hubmodel::Status rotateByExif(const std::string& path, int angle);

// Cuts the preview (JpgFromRaw, else OtherImage) out of `src` into `dst`
// (mode 0700), turned like the source when it carries no orientation of its
// own. "invalid exported image" when there is no preview or its range lies
// outside the file or above kMaxEmbeddedPreviewBytes.
hubmodel::Status ExportEmbeddedImage2File(const std::string& src, const std::string& dst);

// GPSLatitude, GPSLatitudeRef, GPSLongitude, GPSLongitudeRef, GPSPosition.
std::map<std::string, std::string> BuildGPSMetaData(double latitude, double longitude);
// "31 deg 13' 49.44\"" of |value|; seconds to two decimals, never carried.
std::string decimalToDMSStr(double value);

}  // namespace exif
