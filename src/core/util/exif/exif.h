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

// The record of the file at `path`. Errors: no process can be had (the
// pool's error), the file cannot be examined ("stat <path>: ..."; a missing
// file is one), or ExifTool cannot read it (the entry's error of
// exifdriver::Exiftool::ExtractMetadata). Missing, null or malformed tags
// never fail it: their field keeps its empty value (empty text, 0, -1 for
// Flash, none for the dates); a bad position is logged ("get GPS position
// failed: ...") and the three position fields stay empty. The process goes
// back to the pool on every way out.
hubmodel::Result<ExIf> GetExIf(const std::string& path);

// The raw tags of the file, every value as ExifTool printed it. Errors as
// GetExIf's.
hubmodel::Result<exifdriver::FileMetadata> GetOriginalExIf(const std::string& path);

// The capture date GetExIf gives the file (its DateTime), read from the few
// tags that date depends on alone (see extractDateTags), for less of
// ExifTool's time than a whole read. Errors as GetExIf's.
hubmodel::Result<std::optional<sdatetime::StrDateTime>> GetCaptureDate(const std::string& path);
// The same on a process the caller holds.
hubmodel::Result<std::optional<sdatetime::StrDateTime>> GetCaptureDate(exifdriver::Exiftool& tool,
                                                                       const std::string& path);

// The file's position: {"", "", ""} when it has none; an error when it cannot
// be read (as GetExIf) or its GPSPosition is malformed or out of range (as
// getGPSPosition). ExifTool is asked for GPSPositionTags() alone.
hubmodel::Result<GPSPosition> GetFileGPSPosition(const std::string& path);
// The tags getGPSPosition reads, with Warning and Error (see
// Exiftool::ExtractTags).
const std::vector<std::string>& GPSPositionTags();

// GetFileGPSPosition of several files, read in one ExifTool request
// (Exiftool::ExtractTagsTogether): one result per path, in order.
std::vector<hubmodel::Result<GPSPosition>> GetFilesGPSPositions(const std::vector<std::string>& paths);

// 0, 90, 180 or 270, counter-clockwise, from the first of Orientation,
// Rotation whose text is neither empty nor "0": its first whole word "90",
// "180" or "270" ("Rotate 90 CW" gives 270, "Rotate 270 CW" 90). Only that
// first value is read: one without such a word ("Horizontal (normal)",
// "Unknown", "x90") gives 0 even when the other tag has an angle; no such
// value gives 0.
int getRotation(const exifdriver::FileMetadata& meta);

// The record filled from tags already read (GetExIf without the process).
// Never fails; malformed tags as in GetExIf.
ExIf FromFileMetadata(const exifdriver::FileMetadata& meta, int64_t fileSize);

// The tags of one file read on a process the caller holds: its entry's
// error, if any.
hubmodel::Result<exifdriver::FileMetadata> extractOne(exifdriver::Exiftool& tool, const std::string& path);

// extractOne limited to the tags the capture date depends on: the date
// tags, the file's offset tags, FileType, and Warning and Error (asked for
// so that ExifTool's complaints stay inside the reply, as in a whole read).
// What captureDate reads from it equals what it reads from the whole tags.
hubmodel::Result<exifdriver::FileMetadata> extractDateTags(exifdriver::Exiftool& tool, const std::string& path);

// The capture date of ExIf: getDateTime of DateTimeOriginal, CreationDate,
// CreateDate.
std::optional<sdatetime::StrDateTime> captureDate(const exifdriver::FileMetadata& meta);

// Pieces of the mapping, used by the metadata writes as well. None of them
// fails: a tag that is missing, null or not of the expected form gives the
// result named for it.

// Whole hours of a text ending in "+HH:MM" or "-HH:MM" ("+05:30" gives 5,
// "-03:00" gives -3). Only the sign, the two hour digits and the ":" are
// checked; the two minute characters are neither read nor checked. None for
// a shorter text or any other ending (a "Z", "+0530", "+5:30").
std::optional<int> extractTimeZoneOffset(std::string_view text);
// The file's own offset: extractTimeZoneOffset of the first non-empty of
// OffsetTime, OffsetTimeOriginal, OffsetTimeDigitized. None when all are
// empty or missing, and when that first value is malformed (the later tags
// are not tried).
std::optional<int> getTimeZoneOffset(const exifdriver::FileMetadata& meta);
// Whether FileType, lower-cased ("extended webp" read as "webp"), is one of
// common::VideoExtensions(); false when it is missing.
bool isVideo(const exifdriver::FileMetadata& meta);
// The capture date from `tags`, tried in order. A tag is skipped when its
// text is empty, does not start with "YYYY:MM:DD hh:mm:ss", or that part is
// no date sdatetime::Of accepts (a day that does not exist, a year outside
// 1970..2100, "0000:00:00 00:00:00"); what follows the 19 characters (a
// fraction, an offset, anything else) is ignored except for the ending. The
// first readable tag whose whole text ends in an offset (extractTimeZoneOffset)
// is returned at once, read at that offset and turned into local time.
// Otherwise the first readable tag: read at the file's offset
// (getTimeZoneOffset) when it has one, else as UTC for a video (isVideo),
// else kept as written. None when no tag is readable.
std::optional<sdatetime::StrDateTime> getDateTime(const exifdriver::FileMetadata& meta,
                                                  const std::vector<std::string>& tags);
// 1 fired, 0 not fired, -1 not known, from the Flash text trimmed and
// lower-cased: missing, null or blank gives -1; "1" gives 1 and "0" gives 0;
// else a text containing "off" gives 0, then one containing "on" anywhere,
// also inside another word ("No flash function"), gives 1; anything else
// ("No Flash", "Fired", "16", true) gives -1.
int getFlash(const exifdriver::FileMetadata& meta);
// Whole seconds of a duration text, 0 for anything malformed. Two forms:
// "H:MM:SS" with an optional ".digits" fraction, dropped (hours any number of
// digits, minutes and seconds exactly two digits each, not range-checked:
// "0:99:99" gives 6039; hours too large for the result give 0); and
// "D.D s" with digits on both sides of the "." and at most one blank before
// the "s", read as a 32-bit float (so rounded to float precision) and
// truncated ("12.53 s" gives 12). Anything else gives 0: no fraction
// ("12 s"), a sign, surrounding blanks, other units, an empty text.
int64_t parseDurationString(std::string_view text);
// The position of GPSPosition, in signed decimal degrees with 6 decimals and
// the GPSMapDatum text (empty when missing). None, and no error, when the
// tag is missing, null or empty. Errors: a text not of the form
// `D deg M' S" N, D deg M' S" E` (hemisphere N or S, then E or W)
// "unexpected GPSPosition format: <quoted text>"; a half whose numbers do not
// read (such as seconds "1.2.3", or degrees past int64) "unexpected GPS
// coordinate: <quoted half>"; a latitude outside -90..90 "latitude out of
// range: <value>", a longitude outside -180..180 "longitude out of range:
// <value>".
hubmodel::Result<std::optional<GPSPosition>> getGPSPosition(const exifdriver::FileMetadata& meta);

}  // namespace exif
