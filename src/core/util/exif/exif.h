#pragma once
// The metadata record of a media file, read from the tags one pooled
// ExifTool process reports for it with -j (readable values: orientation and
// flash as words, exposure as a fraction, positions as degrees, minutes and
// seconds, dates in the colon layout with an optional fraction and offset).
//
// Dates: a tag whose text ends with a zone offset is converted from that
// offset into local time; otherwise the file's own offset tag applies, then
// videos are read as UTC, else the wall time is kept as written. Rotation is
// counter-clockwise degrees: "Rotate 90 CW" is 270.
//
// Thread-safe: each call leases one process for one extraction.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/util/sdatetime/sdatetime.h"
#include "exifdriver/exiftool.h"
#include "hubmodel/error.h"

namespace exif {

struct ExIf {
  std::optional<sdatetime::StrDateTime> DateTime;  // capture date; none when no tag reads
  int64_t FileSize = 0;                            // bytes, from the file system
  std::string ImageSize;                           // "<width>x<height>", parts may be empty
  int Rotation = 0;                                // 0, 90, 180 or 270
  std::string FileType;                            // lower case ("jpeg", "mp4")
  std::string Make;
  std::string Model;
  std::string LensModel;
  std::string FNumber;       // "1.8" or empty
  std::string ExposureTime;  // "1/125" or empty
  std::string ISO;           // digits or empty
  std::string FocalLength;   // "4.2" or empty
  std::string ExposureProgram;
  std::string MeteringMode;
  int Flash = -1;             // 1 fired, 0 not fired, -1 not known
  int64_t MediaDuration = 0;  // whole seconds
  std::string Latitude;       // signed decimal degrees, 6 decimals, or empty
  std::string Longitude;
  int64_t LivePhotoVideoIndex = 0;
  std::string ContentIdentifier;  // pairs a live photo's still and video
  std::string MediaGroupUUID;
  std::optional<sdatetime::StrDateTime> ModifyDateTime;  // FileModifyDate
  std::string GPSStandard;  // GPSMapDatum ("WGS-84", "GCJ-02"); empty without a position
};

struct GPSPosition {
  std::string latitude;
  std::string longitude;
  std::string mapDatum;
};

// The record of the file at `path`. Fails when no process can be had, the
// file cannot be examined or ExifTool cannot read it. Missing or malformed
// tags only leave their field empty; a bad position is logged and left out.
hubmodel::Result<ExIf> GetExIf(const std::string& path);

// The raw tags of the file, every value as ExifTool printed it.
hubmodel::Result<exifdriver::FileMetadata> GetOriginalExIf(const std::string& path);

// The file's position: {"", "", ""} when it has none; an error when it cannot
// be read or its GPSPosition is malformed or out of range.
hubmodel::Result<GPSPosition> GetFileGPSPosition(const std::string& path);

// 0, 90, 180 or 270 from the first of Orientation, Rotation that is neither
// empty nor "0".
int getRotation(const exifdriver::FileMetadata& meta);

// The record filled from tags already read (GetExIf without the process).
ExIf FromFileMetadata(const exifdriver::FileMetadata& meta, int64_t fileSize);

// The tags of one file read on a process the caller holds: its entry's
// error, if any.
hubmodel::Result<exifdriver::FileMetadata> extractOne(exifdriver::Exiftool& tool, const std::string& path);

// Pieces of the mapping, used by the metadata writes as well.
// Hours of a trailing "+HH:MM"/"-HH:MM" (minutes ignored); none otherwise.
std::optional<int> extractTimeZoneOffset(std::string_view text);
// The file's own offset: the first non-empty of OffsetTime,
// OffsetTimeOriginal, OffsetTimeDigitized; none when that one is malformed.
std::optional<int> getTimeZoneOffset(const exifdriver::FileMetadata& meta);
// Whether FileType names a video type.
bool isVideo(const exifdriver::FileMetadata& meta);
std::optional<sdatetime::StrDateTime> getDateTime(const exifdriver::FileMetadata& meta,
                                                  const std::vector<std::string>& tags);
int getFlash(const exifdriver::FileMetadata& meta);
int64_t parseDurationString(std::string_view text);
// The position of GPSPosition: none when the tag is absent or empty.
hubmodel::Result<std::optional<GPSPosition>> getGPSPosition(const exifdriver::FileMetadata& meta);

}  // namespace exif
