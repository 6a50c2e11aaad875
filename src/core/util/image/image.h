#pragma once
// JPEG thumbnails of a chosen shorter side, made by the first of five makers
// that takes the file: the platform image service, the image library
// (libvips, in the process), the raw preview (LibRaw), a video frame (FFmpeg)
// and the metadata preview (ExifTool). A maker that cannot handle a file
// answers common::ErrNotSupportedYet() and the next one is tried; any other
// error ends the chain. Temporary files live in "<o>/temp"
// (common::GetOriginalPhotoDir()) and are removed on every way out.
//
// Image-service calls and the image library's decodes take a permit from one
// pool: max(1, CPU threads / 2) of the resource monitor, set by Init; until
// then every such call waits. Permits are waited for without a time-out and
// held only around the service call or the decode.
//
// Thread-safe: any number of threads may run the chain at once.

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "hubmodel/error.h"

namespace exifdriver {
class Exiftool;
}

namespace image {

// What the thumbnail was made from: the source for the image service (its
// own figures) and the image library (decoded size, bytes on disk); the
// extracted preview or frame for the others.
struct ThumbResp {
  int OriginalWidth = 0;
  int OriginalHeight = 0;
  int64_t OriginalSize = 0;
};

// Thumbnail size names and their shorter sides; "o" is the full-size JPEG
// whose shorter side is the photo's own.
inline constexpr std::string_view kSizeM = "m", kSizeS = "s", kSizeXS = "xs", kSizeXXS = "xxs", kSizeO = "o";
// The shorter side of a size name: 1280, 240, 180, 60; none for "o" (the
// photo's own) and for unknown names.
std::optional<int> ShorterSide(std::string_view size);

// Where a thumbnail is made from: a file and the type to pass with it.
struct ThumbSource {
  std::string path;
  std::string fileType;
};
// The input of the thumbnail `size` of the photo `uuid` whose source is
// `sourcePath` of type `fileType`: "m" and "o" from the source; "s" from "m"
// (a GIF, which gets no "m", from the source as "gif"); "xs" from "s"; "xxs"
// from "xs". Thumbnails pass "jpeg". None for an unknown size name.
std::optional<ThumbSource> SourceOf(std::string_view size, const std::string& sourcePath, std::string_view fileType,
                                    std::string_view uuid);

// The fixed type sets (lower-case extension forms, compared exactly).
enum class TypeSet { kImageSrv, kImageLibrary, kRawPreview, kVideoFrame };
std::span<const std::string_view> Types(TypeSet set);
bool InSet(TypeSet set, std::string_view fileType);

// Start-up: asks the resource monitor for its CPU record and opens the
// image-service permits. A failed query throws the bus error wrapped as
// "image.Init: ...", which ends start-up. With `infra.vesk-rpc.disabled` it
// asks nothing and opens one permit (every service call then fails at once).
// Calling it again resizes the pool.
void Init();
// How many image-service calls may run at once; 0 before Init.
int PermitCount();

// Caps the worker threads of the in-process image library at `threads`
// (0 or less changes nothing), for every image decoded after the call.
void SetLibraryConcurrency(int threads);
// The image library's worker threads per image.
int LibraryConcurrency();

// The chain: a JPEG at `dst` (whatever its name) whose shorter side is
// `size`, from `src` of type `fileType`. Size 0 or less answers
// ErrNotSupportedYet() before anything is touched; an empty type is read
// from the file's metadata (exif::GetExIf, its error returned). The folder
// of `dst` is made (0755) when missing. Returns the first maker's result that
// is not ErrNotSupportedYet(), or ErrNotSupportedYet() when no maker takes
// the file. A maker that fails after writing part of `dst` leaves it to the
// next one, which truncates it.
hubmodel::Result<ThumbResp> generateThumbWithMinBorderSize(const std::string& src, const std::string& dst,
                                                           std::string fileType, int size);

// The image-service maker, also used alone (face crops). JPEG quality 75.
// The service's "not supported" answer becomes ErrNotSupportedYet(); a
// time-out or any other service error is returned unchanged.
hubmodel::Result<ThumbResp> imageSrvThumbGenerator(const std::string& src, const std::string& dst,
                                                   const std::string& fileType, int size);

// The other makers, reached through the chain (declared for the tests).
// The image library (jpeg, png, gif): no orientation applied, Lanczos only
// when size is below both sides, never enlarged, JPEG quality 95, alpha
// flattened on white. The header is read first: a picture declaring more
// than 2^27 pixels or a side above 65,500 is refused before any pixel is
// decoded, without a permit; the decode and the encode hold one (see above).
// Undecodable or refused input and a size of 0 or less answer
// ErrNotSupportedYet(); the source's open and the destination's creation
// errors are returned.
hubmodel::Result<ThumbResp> imagingThumbGenerator(const std::string& src, const std::string& dst,
                                                  const std::string& fileType, int size);
// LibRaw's embedded JPEG preview, rendered by the image service.
hubmodel::Result<ThumbResp> libRawThumbGenerator(const std::string& src, const std::string& dst,
                                                 const std::string& fileType, int size);
// A video frame (none up to 20 s, at 20 s up to 30 min, else at 1:15),
// rendered by the image service.
hubmodel::Result<ThumbResp> ffmpegThumbGenerator(const std::string& src, const std::string& dst,
                                                 const std::string& fileType, int size);
// The metadata's embedded preview, exported by ExifTool into "<o>/temp" and
// rendered by the image service.
hubmodel::Result<ThumbResp> exifThumbGenerator(const std::string& src, const std::string& dst,
                                               const std::string& fileType, int size);
// `bytes` (a JPEG) written to "<o>/temp/<uuid>" and rendered by the image
// service as "jpeg"; the figures are those of the temporary picture. Write
// errors and service errors other than "not supported" are returned.
hubmodel::Result<ThumbResp> genThumbWithImageSrv(const std::string& bytes, const std::string& dst, int size);

// ---- Edits by file type: turning, capture date, position ----------------
// Each answers common::ErrNotSupportedYet() for a type it cannot change, so
// callers tell "not for this format" from a failure. Types are lower-case
// extension forms, compared exactly ("jpg" and "jpeg" differ). Thread-safe;
// no lock is taken on the file (callers hold the path's lock).

// Turns the picture at `path` by `angle` counter-clockwise degrees (90, 180,
// 270). Any other angle is the business error 400 "invalid angle", before
// the file is looked at. An empty `fileType` is read from the file's metadata
// (exif::GetExIf; its error is returned unchanged). jpeg, png and webp get
// their Orientation tag rewritten (exif::rotateByExif: times kept); bmp is
// decoded, turned and written as a new BMP file (new times and mode) through
// a unique temporary file beside it that is renamed over it, so a failure
// leaves the picture as it was and no other file is touched; every other
// type answers ErrNotSupportedYet() with the file unchanged. A rotator's
// error is logged and returned.
hubmodel::Status Rotate(const std::string& path, int angle, std::string fileType);

// Writes `dateTime` ("2024:03:01 12:00:00", local wall time) as the capture
// date (exif::ModifyDateTime). An empty `fileType` is read from the metadata
// as for Rotate. A type whose metadata ExifTool may not write (53 photo, raw
// and video types: jpeg, jpg, png, heic, tiff, dng, mp4, mov, ...; not bmp,
// webp), and any failure of the write, answer ErrNotSupportedYet() (both
// logged).
hubmodel::Status ModifyDateTime(const std::string& path, const std::string& dateTime, std::string fileType);
// The same writing through `tool`, a pooled ExifTool process the caller
// holds (see exif::ModifyDateTime).
hubmodel::Status ModifyDateTime(exifdriver::Exiftool& tool, const std::string& path, const std::string& dateTime,
                                std::string fileType);

// Writes the position (signed decimal degrees) and its datum ("WGS-84")
// (exif::ModifyGPSInfo). `fileType` is taken as given: empty, not one of the
// metadata-writable types of ModifyDateTime, or a failed write answer
// ErrNotSupportedYet().
hubmodel::Status ModifyGPSInfo(const std::string& path, const std::string& fileType, const std::string& mapDatum,
                               double latitude, double longitude);

// ---- File identity, picture size and motion kind ----
// Questions about one file on disk answered without decoding it fully. They
// keep no state and take no lock: safe from any number of threads. Errors
// of the file system come back as fileutil::PathError texts
// ("open <path>: no such file or directory"); nothing here logs an error.

// The file identity hash (64 lower-case hex digits): SHA-256 of a digest
// text. Files of 64 KiB or more: only the size and the first and last 64 KiB
// count (a weak identity that stored hashes depend on, never a security
// check); smaller files: the SHA-256 of the content. An empty path fails with
// "file path can not be empty"; a read that comes up short without an error
// fails with "Invalid read <n>". Logs "calculate file hash cost(ms): %d".
hubmodel::Result<std::string> GetFileHash(const std::string& path);

struct FileHashAndModTime {
  hubmodel::Result<std::string> Hash;
  // Set whenever the file's status was read, so also beside a hashing
  // error that came after it.
  std::optional<std::chrono::system_clock::time_point> ModTime;
};
// The hash of GetFileHash and the modification time of the same status.
FileHashAndModTime GetFileHashAndModTime(const std::string& path);

// The modification time from the file's status (links followed); a status
// error comes back unchanged.
hubmodel::Result<std::chrono::system_clock::time_point> GetModTime(const std::string& path);

struct PixelSize {
  int Width = 0;
  int Height = 0;
};
// Width and height from the first baseline (SOF0) or progressive (SOF2)
// frame header, read without decoding: a few bytes per segment, bodies
// skipped. Errors: "failed to open file: ...", "not a valid JPEG file",
// "failed to read marker: ...", "invalid marker", "failed to read segment
// length: ...", "failed to read dimensions: ...", "failed to skip segment:
// ..." (also for a segment length below 2, which would walk backwards). A
// file without such a frame ends in a read error at its end.
hubmodel::Result<PixelSize> GetJpegDimensionsByHeader(const std::string& path);

// The size of a GIF's first frame, decoded by the image library with no
// orientation applied (the library's caps apply; no permit is taken). The
// open and status errors come back; a file that does not decode or is
// refused gives "decode <path>: <reason>" (an empty file's reason is "empty
// file").
hubmodel::Result<PixelSize> GetGifSize(const std::string& path);

// Motion kinds (the photo's motion_type; 1 is never produced).
inline constexpr int kMotionNone = 0, kMotionMp42 = 2, kMotionIsom = 3, kMotionLivp = 4, kMotionTail = 5;
// The tail identifier some phones write into every motion photo: it pairs
// nothing.
inline constexpr std::string_view kFixedMotionIdentifier = "motionphoto00010000000000000";
struct MotionPhoto {
  int Type = kMotionNone;
  std::string ContentIdentifier;  // only for kMotionTail
};
// The motion kind of the file at `path` of type `fileType` (lower-case
// extension form, compared exactly); `make` plays no part. "livp" is
// kMotionLivp without touching the file; "jpg", "jpeg" and "heic" are
// scanned whole for an MP4 file-type box (ftypmp42 or ftypisom from offset 4
// on, the first one found wins; memory stays bounded whatever the size);
// those without one and "mp4" look for a tail record in their last 64 bytes
// (kMotionTail with its identifier; the identifier
// "motionphoto00010000000000000" means none). Every other type is
// kMotionNone without opening the file. Errors of the tail test's open, status
// and read come back.
hubmodel::Result<MotionPhoto> CheckMotionPhotoType(const std::string& path, std::string_view fileType,
                                                   std::string_view make);

}  // namespace image
