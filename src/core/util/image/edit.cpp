// Edits by file type: which writer may change a file, and the pixel rotator
// for BMP pictures, which carry no orientation tag.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "core/common/errors.h"
#include "core/util/exif/exif.h"
#include "core/util/exif/modify.h"
#include "core/util/fileutil/fileutil.h"
#include "core/util/image/bmp.h"
#include "core/util/image/image.h"
#include "core/util/image/temp_file.h"
#include "hublog/log.h"
#include "hubutils/fd/unique_fd.h"
#include "hubutils/uuid/uuid.h"

namespace image {
namespace {

using hubmodel::Error;
using hubmodel::Fail;
using hubmodel::Result;
using hubmodel::Status;
using hubutils::fd::UniqueFd;

// Types whose metadata may be written. Matching is exact, so case counts, and "webp" and "bmp" are
// not here: they can be rotated below, but date and GPS changes are refused for them.
constexpr std::string_view kExifWritableTypes[] = {
    "jpeg", "jpg", "gif",  "arw", "srf",  "sr2", "k25", "kdc", "cr2",  "cr3", "crw",  "nef", "nrw", "mrw",
    "ptx",  "pef", "raf",  "raw", "3fr",  "erf", "mef", "mos", "orf",  "rw2", "dng",  "x3f", "tiff", "png",
    "heic", "heif", "3g2", "3gp", "asf",  "dat", "divx", "flv", "m4v", "mov", "mp4",  "mpeg", "mpg", "mts",
    "m2ts", "m2t", "qt",   "wmv", "xvid", "f4v", "mkv",  "ts",  "rm",  "rmvb", "vob"};

bool ExifWritable(std::string_view fileType) {
  return std::ranges::find(kExifWritableTypes, fileType) != std::end(kExifWritableTypes);
}

// A type given by the caller is believed as it stands; the file is examined only when the type is
// empty.
Result<std::string> TypeOf(const std::string& path, std::string fileType) {
  if (!fileType.empty()) return fileType;
  auto meta = exif::GetExIf(path);
  if (!meta) return Fail(meta.error());
  return meta->FileType;
}

Result<std::string> ReadSmallFile(const std::string& path, int64_t limit) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st{};
  if (!fd.Valid() || ::fstat(fd.Get(), &st) != 0) {
    return Fail(fileutil::PathError(fd.Valid() ? "stat" : "open", path, errno));
  }
  // Checked before the buffer is allocated, so an oversized file costs no memory.
  if (st.st_size > limit) return Fail(Error("bmp: file of " + std::to_string(st.st_size) + " bytes is too large"));
  std::string bytes(static_cast<size_t>(st.st_size), '\0');
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::read(fd.Get(), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(fileutil::PathError("read", path, errno));
    // The file may have become shorter since fstat; the resize below then cuts the buffer to what
    // was read. Bytes added since are not read.
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  bytes.resize(done);
  return bytes;
}

// A new file beside `path` that nothing else can own: O_EXCL under a random
// name, never following a link.
Result<std::pair<UniqueFd, std::string>> CreateTempBeside(const std::string& path) {
  for (int attempt = 0;; ++attempt) {
    std::string temp = path + "_temp." + hubutils::uuid::NewV4();
    UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (fd.Valid()) return std::pair{std::move(fd), std::move(temp)};
    // Only a name clash is worth another try, with a fresh random name. Attempts run from 0 to 8,
    // so the ninth clash is returned as the error.
    if (errno != EEXIST || attempt == 8) return Fail(fileutil::PathError("open", temp, errno));
  }
}

// Reads, decodes, turns and re-encodes the picture in memory, then writes the result to a new file
// in the same directory. `path` is not written before the final Move, so an earlier failure leaves
// the picture as it was.
Status RotateBmp(const std::string& path, int angle) {
  auto bytes = ReadSmallFile(path, bmp::kMaxFileBytes);
  // Carries a read failure on as a failed picture, so reading and decoding share one error branch.
  auto picture = bytes ? bmp::Decode(*bytes) : Result<bmp::Bitmap>(Fail(bytes.error()));
  if (!picture) {
    hublog::Errorf("imaging open error: %s", picture.error().Text());
    return Fail(picture.error());
  }
  auto encoded = bmp::Encode(bmp::Rotate(*picture, angle));
  if (!encoded) {
    hublog::Errorf("imaging encode error: %s", encoded.error().Text());
    return Fail(encoded.error());
  }
  auto created = CreateTempBeside(path);
  if (!created) {
    hublog::Errorf("create temp file error: %s", created.error().Text());
    return Fail(created.error());
  }
  auto& [fd, tempPath] = *created;
  TempFile temp(tempPath);
  Status written = fileutil::WriteAll(fd.Get(), *encoded, temp.Path());
  // Each step runs only if the one before succeeded, so `written` keeps the first failure. Syncing
  // before the move makes sure the data has been flushed before the file takes over the picture's
  // name.
  if (written && ::fsync(fd.Get()) != 0) written = Fail(fileutil::PathError("fsync", temp.Path(), errno));
  // Release gives up ownership first, otherwise the descriptor would be closed a second time on
  // leaving. The result is checked because a write error can still show up at close.
  if (written && ::close(fd.Release()) != 0) written = Fail(fileutil::PathError("close", temp.Path(), errno));
  if (!written) {
    hublog::Errorf("imaging encode error: %s", written.error().Text());
    return written;
  }
  return fileutil::Move(temp.Path(), path);
}

// How each rotatable type is turned; every other type is not supported.
using Rotator = Status (*)(const std::string& path, int angle);
// Rotate looks up a row by its exact type name. Three types go to the exif function; only bmp has
// its pixels rewritten by RotateBmp.
struct RotationRow {
  std::string_view fileType;
  Rotator rotate;
};
constexpr RotationRow kRotations[] = {
    {"jpeg", exif::rotateByExif}, {"png", exif::rotateByExif}, {"webp", exif::rotateByExif}, {"bmp", RotateBmp}};

// The metadata date writer, the only date modifier so far; through `tool`
// when the caller holds one, else a process of its own.
Status ExifDateModifier(exifdriver::Exiftool* tool, const std::string& path, const std::string& dateTime,
                        const std::string& fileType) {
  if (!ExifWritable(fileType)) {
    hublog::Warnf("exifWriteSupportedTypes not contain :%s", fileType);
    return Fail(common::ErrNotSupportedYet());
  }
  if (auto r = tool ? exif::ModifyDateTime(*tool, path, dateTime) : exif::ModifyDateTime(path, dateTime); !r) {
    hublog::Errorf("exif modify error :%s", r.error().Text());
    // The real cause goes to the log only. Returning "not supported" tells the loop in
    // ModifyDateTimeWith to carry on with the next modifier, if there is one.
    return Fail(common::ErrNotSupportedYet());
  }
  return {};
}

using DateModifier = Status (*)(exifdriver::Exiftool*, const std::string&, const std::string&, const std::string&);
// Tried in this order. A new modifier must return ErrNotSupportedYet for files it leaves to
// others, since any other error ends the search.
constexpr DateModifier kDateModifiers[] = {ExifDateModifier};

// Settles the file type first, then offers the file to the modifiers. `tool` may be null, which
// means that the caller holds no process.
Status ModifyDateTimeWith(exifdriver::Exiftool* tool, const std::string& path, const std::string& dateTime,
                          std::string fileType) {
  // A caller holding a process reads the type on it too: waiting for a
  // second one could wait for ever once every process is held that way.
  if (fileType.empty() && tool) {
    auto meta = exif::extractOne(*tool, path);
    if (!meta) return Fail(meta.error());
    fileType = exif::FromFileMetadata(*meta, 0).FileType;
  } else if (fileType.empty()) {
    auto type = TypeOf(path, {});
    if (!type) return Fail(type.error());
    fileType = std::move(*type);
  }
  for (DateModifier modify : kDateModifiers) {
    Status r = modify(tool, path, dateTime, fileType);
    // Stops at the first success or at the first error that is not "not supported".
    if (r || !r.error().Is(common::ErrNotSupportedYet())) return r;
  }
  return Fail(common::ErrNotSupportedYet());
}

}  // namespace

Status Rotate(const std::string& path, int angle, std::string fileType) {
  // Tested before the type lookup, so a bad angle is refused without opening the file.
  if (angle != 90 && angle != 180 && angle != 270) return Fail(hubmodel::bizerror::BadRequest("invalid angle"));
  auto type = TypeOf(path, std::move(fileType));
  if (!type) return Fail(type.error());
  auto row = std::ranges::find(kRotations, *type, &RotationRow::fileType);
  if (row == std::end(kRotations)) return Fail(common::ErrNotSupportedYet());
  // The clock starts after the type lookup, so the logged cost covers the turning alone, and it is
  // logged only on success.
  const auto start = std::chrono::steady_clock::now();
  if (auto r = row->rotate(path, angle); !r) {
    hublog::Errorf("rotate error: %s, file: %s, angle: %d, file type: %s", r.error().Text(), path, angle, *type);
    return r;
  }
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  hublog::Infof("rotate cost(ms): %d, file: %s", static_cast<int64_t>(ms.count()), path);
  return {};
}

Status ModifyDateTime(const std::string& path, const std::string& dateTime, std::string fileType) {
  return ModifyDateTimeWith(nullptr, path, dateTime, std::move(fileType));
}

// For callers that already hold a process: both the type lookup and the date change run on `tool`.
Status ModifyDateTime(exifdriver::Exiftool& tool, const std::string& path, const std::string& dateTime,
                      std::string fileType) {
  return ModifyDateTimeWith(&tool, path, dateTime, std::move(fileType));
}

// Unlike ModifyDateTime, this does not look up an empty type: it matches no entry of the list and
// gives "not supported". The list is checked first, so the file is not touched for other types,
// and a failed write gives the same error.
Status ModifyGPSInfo(const std::string& path, const std::string& fileType, const std::string& mapDatum,
                     double latitude, double longitude) {
  if (!ExifWritable(fileType) || !exif::ModifyGPSInfo(path, mapDatum, latitude, longitude)) {
    return Fail(common::ErrNotSupportedYet());
  }
  return {};
}

}  // namespace image
