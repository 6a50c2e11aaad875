#include "core/util/exif/modify.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <ctime>
#include <optional>
#include <string_view>
#include <vector>

#include "core/util/exif/exif.h"
#include "core/util/exif/pool.h"
#include "core/util/fileutil/fileutil.h"
#include "core/util/sdatetime/sdatetime.h"
#include "exifdriver/exiftool.h"
#include "hubfmt/printf.h"
#include "hublog/log.h"
#include "hubutils/fd/unique_fd.h"

namespace exif {
namespace {

using exifdriver::Exiftool;
using exifdriver::FileMetadata;
using hubmodel::Error;
using hubmodel::Fail;
using hubmodel::Result;
using hubmodel::Status;
using hubutils::fd::UniqueFd;

// The tags a date edit rewrites, in the order the record reads them.
constexpr std::string_view kDateTags[] = {"DateTimeOriginal", "CreationDate", "CreateDate"};

constexpr char kInvalidDateTime[] = "invalid date time";
constexpr char kInvalidExportedImage[] = "invalid exported image";

struct PreviewTags {
  std::string_view start;
  std::string_view length;
};
// JpgFromRaw is the larger, camera-rendered picture; OtherImage the fallback.
constexpr PreviewTags kPreviewTags[] = {{"JpgFromRawStart", "JpgFromRawLength"},
                                        {"OtherImageStart", "OtherImageLength"}};

// The fixed zone `hours` whole hours east of UTC, as its offset.
std::chrono::seconds getLocationByTimeZone(int hours) { return std::chrono::hours{hours}; }

// "2024:03:01 12:00:00" and nothing else: the layout the tags are written in
// (the general reader also takes a one-digit hour and a fraction).
bool IsPlainLayout(std::string_view s) {
  if (s.size() != 19) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    char want = i == 4 || i == 7 || i == 13 || i == 16 ? ':' : i == 10 ? ' ' : '0';
    if (want == '0' ? (s[i] < '0' || s[i] > '9') : s[i] != want) return false;
  }
  return true;
}

// The instant's wall time in the zone `offset` east of UTC, plain layout.
std::string WallText(sdatetime::Time t, std::chrono::seconds offset) {
  using namespace std::chrono;
  auto wall = floor<seconds>(t) + offset;
  auto day = floor<days>(wall);
  year_month_day ymd{day};
  hh_mm_ss hms{wall - day};
  return hubfmt::Sprintf("%04d:%02d:%02d %02d:%02d:%02d", static_cast<int>(ymd.year()),
                         static_cast<int>(static_cast<unsigned>(ymd.month())),
                         static_cast<int>(static_cast<unsigned>(ymd.day())), static_cast<int>(hms.hours().count()),
                         static_cast<int>(hms.minutes().count()), static_cast<int>(hms.seconds().count()));
}

// "+09:00", "-03:00", "+05:30".
std::string OffsetText(std::chrono::seconds offset) {
  long total = static_cast<long>(offset.count()) / 60;
  char sign = total < 0 ? '-' : '+';
  if (total < 0) total = -total;
  return hubfmt::Sprintf("%c%02d:%02d", sign, total / 60, total % 60);
}

std::string WallTextWithOffset(sdatetime::Time t, std::chrono::seconds offset) {
  return WallText(t, offset) + OffsetText(offset);
}

// The local zone's offset at the instant (daylight saving included).
std::chrono::seconds LocalOffset(sdatetime::Time t) {
  time_t secs = std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
  struct tm tm {};
  if (localtime_r(&secs, &tm) == nullptr) return std::chrono::seconds{0};
  return std::chrono::seconds{tm.tm_gmtoff};
}

// One write request; the entry's error, if any. `existingOnly` edits only
// the tags the file has (Exiftool::EditMetadata).
Status WriteOne(Exiftool& tool, const std::string& path, nlohmann::json fields, bool existingOnly = false) {
  std::vector<FileMetadata> entries(1);
  entries[0].File = path;
  entries[0].Fields = std::move(fields);
  if (existingOnly) {
    tool.EditMetadata(entries);
  } else {
    tool.WriteMetadata(entries);
  }
  if (entries[0].Err) return Fail(*entries[0].Err);
  return {};
}

Result<struct stat> StatPath(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Fail(fileutil::PathError("stat", path, errno));
  return st;
}

std::string OrientationText(int angle) {
  switch (angle) {
    case 0:
      return "Horizontal (normal)";
    case 90:
      return "Rotate 270 CW";
    case 180:
      return "Rotate 180";
    default:
      return "Rotate 90 CW";
  }
}

// The temporary copy of a failed in-place write, removed on the way out
// unless it holds the only whole copy of the edit.
class TempCopy {
 public:
  TempCopy() = default;
  TempCopy(const TempCopy&) = delete;
  TempCopy& operator=(const TempCopy&) = delete;
  ~TempCopy() {
    if (path_.empty() || keep_) return;
    if (auto s = fileutil::Remove(path_, "rotateByExif"); !s) {
      hublog::Errorf("remove tmp file %s failed: %v", path_, s.error());
    }
  }
  void Set(std::string path) { path_ = std::move(path); }
  const std::string& Path() const { return path_; }
  void Keep() { keep_ = true; }

 private:
  std::string path_;
  bool keep_ = false;
};

// rotateByExif on a process the caller holds; `before` is the file's status
// ahead of the write, whose times are put back.
Status RotateWith(Exiftool& tool, const std::string& path, int angle, const struct stat& before) {
  int current = 0;
  if (auto meta = extractOne(tool, path)) current = getRotation(*meta);
  int turned = ((angle + current) % 360 + 360) % 360;
  nlohmann::json fields = {{"Orientation", OrientationText(turned)}};

  TempCopy copy;
  if (!WriteOne(tool, path, fields)) {
    // ExifTool writes through a new file beside the original; where that is
    // refused, the edit is made on a copy and copied back in place.
    auto tmp = fileutil::CopyToTempFile(path);
    if (!tmp) return Fail(tmp.error());
    copy.Set(*tmp);
    if (auto s = WriteOne(tool, copy.Path(), fields); !s) return s;
    if (auto s = fileutil::OverwriteSourceFile(path, copy.Path()); !s) {
      // A failure after the overwrite began leaves the file partly written;
      // the copy is then the only whole one, and the error says where it is.
      if (s.error().Text().find("edited copy kept at " + copy.Path()) != std::string::npos) copy.Keep();
      return s;
    }
  }

  const struct timespec times[2] = {before.st_atim, before.st_mtim};
  if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) {
    return Fail(fileutil::PathError("utimensat", path, errno));
  }
  return {};
}

// Reads exactly `length` bytes at `offset`; a short read is an error.
Status ReadAt(int fd, const std::string& path, int64_t offset, std::string& out) {
  size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::pread(fd, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(fileutil::PathError("read", path, errno));
    }
    if (n == 0) {
      return Fail(Error(hubfmt::Sprintf("read %s: short read, %d of %d bytes", path, done, out.size())));
    }
    done += static_cast<size_t>(n);
  }
  return {};
}

Status WriteWhole(const std::string& path, const std::string& bytes) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0700));
  if (!fd.Valid()) return Fail(fileutil::PathError("open", path, errno));
  // A replaced file keeps its old mode through open; the preview is 0700.
  if (::fchmod(fd.Get(), 0700) != 0) return Fail(fileutil::PathError("chmod", path, errno));
  if (auto s = fileutil::WriteAll(fd.Get(), bytes, path); !s) {
    ::unlink(path.c_str());
    return s;
  }
  return {};
}

}  // namespace

std::string decimalToDMSStr(double value) {
  double a = std::fabs(value);
  int degrees = static_cast<int>(a);
  double fraction = a - degrees;
  int minutes = static_cast<int>(60 * fraction);
  double seconds = (60 * fraction - minutes) * 60;
  return hubfmt::Sprintf("%d deg %d' %.2f\"", degrees, minutes, seconds);
}

std::map<std::string, std::string> BuildGPSMetaData(double latitude, double longitude) {
  std::string lat = decimalToDMSStr(latitude);
  std::string lon = decimalToDMSStr(longitude);
  return {
      {"GPSLatitude", lat},
      {"GPSLatitudeRef", latitude >= 0 ? "N" : "S"},
      {"GPSLongitude", lon},
      {"GPSLongitudeRef", longitude >= 0 ? "E" : "W"},
      {"GPSPosition", hubfmt::Sprintf("%s, %s", lat, lon)},
  };
}

Status ModifyDateTime(const std::string& path, const std::string& dateTime) {
  auto lease = Lease::Take();
  if (!lease) return Fail(lease.error());
  return ModifyDateTime(**lease, path, dateTime);
}

Status ModifyDateTime(Exiftool& tool, const std::string& path, const std::string& dateTime) {
  if (auto st = StatPath(path); !st) return Fail(st.error());

  if (!IsPlainLayout(dateTime)) return Fail(Error(kInvalidDateTime));
  auto given = sdatetime::Of(dateTime);
  if (!given) return Fail(Error(kInvalidDateTime));
  const sdatetime::Time instant = sdatetime::ToTimeWithTimeZone(*given);

  FileMetadata meta;
  if (auto got = extractDateTags(tool, path)) meta = std::move(*got);
  const std::optional<int> fileOffset = getTimeZoneOffset(meta);

  nlohmann::json fields = nlohmann::json::object();
  for (std::string_view tag : kDateTags) {
    auto current = meta.GetString(tag);
    if (!current || current->empty()) continue;
    std::string value;
    if (auto own = extractTimeZoneOffset(*current)) {
      value = WallTextWithOffset(instant, getLocationByTimeZone(*own));
    } else if (fileOffset) {
      value = WallText(instant, getLocationByTimeZone(*fileOffset));
    } else if (isVideo(meta)) {
      value = WallText(instant, getLocationByTimeZone(0));
    } else {
      value = dateTime;
    }
    fields[std::string(tag)] = value;
  }
  // The chosen tags are rewritten where the file keeps them and nowhere
  // else: a copy made in another group (EXIF beside an XMP date) would lack
  // the zone the value was written for, and be the one read back.
  const bool existingOnly = !fields.empty();
  if (fields.empty()) {
    hublog::Infof("no exif Fields can modify: %s", path);
    fields["DateTimeOriginal"] = WallTextWithOffset(instant, LocalOffset(instant));
  }

  if (auto s = WriteOne(tool, path, std::move(fields), existingOnly); !s) {
    hublog::Errorf("write metadata failed: %s,error:%v", path, s.error());
    return s;
  }
  return {};
}

Status ModifyGPSInfo(const std::string& path, const std::string& mapDatum, double latitude, double longitude) {
  if (!std::isfinite(latitude) || !std::isfinite(longitude) || latitude < -90 || latitude > 90 ||
      longitude < -180 || longitude > 180) {
    return Fail(Error(hubfmt::Sprintf("invalid GPS position: %f, %f", latitude, longitude)));
  }
  auto lease = Lease::Take();
  if (!lease) return Fail(lease.error());
  if (auto st = StatPath(path); !st) {
    hublog::Errorf("ModifyGPSInfo Stat failed: %s,error:%v", path, st.error());
    return Fail(st.error());
  }

  std::map<std::string, std::string> tags = BuildGPSMetaData(latitude, longitude);
  tags["GPSMapDatum"] = mapDatum;
  // ExifTool sets the reference tags again from GPSPosition, and XMP (where
  // videos keep their position) has no reference tags at all: so every
  // coordinate text carries its hemisphere letter, and no tag of the request
  // contradicts another whatever order they are applied in.
  tags["GPSLatitude"] += tags["GPSLatitudeRef"] == "N" ? " N" : " S";
  tags["GPSLongitude"] += tags["GPSLongitudeRef"] == "E" ? " E" : " W";
  tags["GPSPosition"] = hubfmt::Sprintf("%s, %s", tags["GPSLatitude"], tags["GPSLongitude"]);
  nlohmann::json fields = nlohmann::json::object();
  for (auto& [tag, value] : tags) fields[tag] = value;

  if (auto s = WriteOne(**lease, path, std::move(fields)); !s) {
    hublog::Errorf("ModifyGPSInfo failed: %s,error:%v", path, s.error());
    return s;
  }
  return {};
}

Status rotateByExif(const std::string& path, int angle) {
  auto before = StatPath(path);
  if (!before) return Fail(before.error());
  auto lease = Lease::Take();
  if (!lease) return Fail(lease.error());
  return RotateWith(**lease, path, angle, *before);
}

Status ExportEmbeddedImage2File(const std::string& src, const std::string& dst) {
  auto lease = Lease::Take();
  if (!lease) return Fail(lease.error());
  auto meta = extractOne(**lease, src);
  if (!meta) return Fail(meta.error());

  std::optional<std::pair<int64_t, int64_t>> range;
  for (const PreviewTags& tags : kPreviewTags) {
    const auto& f = meta->Fields;
    auto present = [&](std::string_view tag) {
      auto it = f.find(std::string(tag));
      return it != f.end() && !it->is_null();
    };
    if (!present(tags.start) || !present(tags.length)) continue;
    range = {meta->GetInt(tags.start).value_or(0), meta->GetInt(tags.length).value_or(0)};
    break;
  }
  // The range is the file's own claim: checked before anything is allocated.
  if (!range) return Fail(Error(kInvalidExportedImage));
  const auto [offset, length] = *range;
  if (offset < 0 || length <= 0 || length > kMaxEmbeddedPreviewBytes) return Fail(Error(kInvalidExportedImage));

  UniqueFd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.Valid()) return Fail(fileutil::PathError("open", src, errno));
  struct stat srcStat {};
  if (::fstat(in.Get(), &srcStat) != 0) return Fail(fileutil::PathError("stat", src, errno));
  if (offset > srcStat.st_size || length > srcStat.st_size - offset) return Fail(Error(kInvalidExportedImage));
  // Writing over the source would destroy the very file the bytes came from.
  if (struct stat dstStat {}; ::stat(dst.c_str(), &dstStat) == 0 && dstStat.st_dev == srcStat.st_dev &&
                              dstStat.st_ino == srcStat.st_ino) {
    return Fail(Error("export destination is the source file: " + dst));
  }

  std::string bytes(static_cast<size_t>(length), '\0');
  if (auto s = ReadAt(in.Get(), src, offset, bytes); !s) return s;

  if (auto s = fileutil::CreateDirIfNotExist(dst); !s) {
    hublog::Errorf("CreateDirIfNotExist error: %v", s.error());
    return s;
  }
  if (auto s = WriteWhole(dst, bytes); !s) {
    hublog::Errorf("WriteFile error: %v", s.error());
    return s;
  }

  if (int rotation = getRotation(*meta); rotation != 0) {
    auto dstMeta = extractOne(**lease, dst);
    if (!dstMeta) {
      hublog::Errorf("GetExIf destPath error: %v", dstMeta.error());
      return Fail(dstMeta.error());
    }
    auto ownOrientation = [&](std::string_view tag) {
      auto v = dstMeta->GetString(tag);
      return v && !v->empty() && *v != "0";
    };
    if (!ownOrientation("Orientation") && !ownOrientation("Rotation")) {
      auto before = StatPath(dst);
      Status s = before ? RotateWith(**lease, dst, rotation, *before) : Status(Fail(before.error()));
      if (!s) {
        hublog::Errorf("Rotate error: %v", s.error());
        return s;
      }
    }
  }
  return {};
}

}  // namespace exif
