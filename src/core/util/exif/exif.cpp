/*
 * Turns the text tags ExifTool reports for a media file into a typed record, a capture date or a
 * GPS position. A read by path leases a pooled process, checks the file with stat, asks the
 * process for tags and hands the resulting FileMetadata to the mapping functions. Those functions
 * share no mutable state and work from the metadata alone, so they can be used on tags obtained
 * elsewhere. Small matchers at the top accept or reject the text; a malformed tag becomes an empty
 * value, except a bad GPS position, which is an error that FromFileMetadata logs. The narrower
 * reads ask for fixed tag lists, which must stay in step with the functions that consume them.
 */
#include "core/util/exif/exif.h"

#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <functional>
#include <limits>
#include <utility>

#include "core/common/file_types.h"
#include "core/util/exif/pool.h"
#include "core/util/fileutil/fileutil.h"
#include "hubfmt/printf.h"
#include "hublog/log.h"
#include "hubutils/strings/ascii.h"

namespace exif {
namespace {

using exifdriver::FileMetadata;
using hubmodel::Error;
using hubmodel::Fail;

// The patterns below are matched by hand: tag values come from user files,
// and a backtracking regex engine on a crafted value is a risk not worth it.

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// False for an empty text. IsDecimal and IsFraction rely on that to refuse a missing side, such as
// "1.", ".5" or "/125".
bool AllDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!IsDigit(c)) return false;
  }
  return true;
}

// Word characters as a regex "\b" sees them.
bool IsWordChar(char c) {
  return IsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

using hubutils::strings::IsAsciiSpace;
using hubutils::strings::ToLowerAscii;
using hubutils::strings::TrimSpace;

// "^\d+(\.\d+)?$"
bool IsDecimal(std::string_view s) {
  // Only the first dot splits the text, so "1.2.3" leaves "2.3" on the right, which AllDigits
  // refuses.
  size_t dot = s.find('.');
  if (dot == std::string_view::npos) return AllDigits(s);
  return AllDigits(s.substr(0, dot)) && AllDigits(s.substr(dot + 1));
}

// "^\d+/\d+$"
bool IsFraction(std::string_view s) {
  size_t slash = s.find('/');
  return slash != std::string_view::npos && AllDigits(s.substr(0, slash)) && AllDigits(s.substr(slash + 1));
}

// The text form of a tag; empty when it is missing or null.
std::string Text(const FileMetadata& meta, std::string_view tag) {
  auto value = meta.GetString(tag);
  return value ? std::move(*value) : std::string();
}

// The first tag whose text is not empty and passes `accept`.
std::string FirstNonEmpty(const FileMetadata& meta, std::initializer_list<std::string_view> tags,
                          const std::function<bool(std::string_view)>& accept = nullptr) {
  // A value that `accept` refuses does not end the search; the next tag is tried. With a single
  // tag the predicate is simply a filter: an FNumber of "undef" fails IsDecimal and the field
  // stays empty.
  for (std::string_view tag : tags) {
    std::string value = Text(meta, tag);
    if (value.empty()) continue;
    if (accept && !accept(value)) continue;
    return value;
  }
  return {};
}

// Both the record's FileType and the lookup in isVideo go through here, so they agree on one
// lower-case name per format.
std::string FileTypeOf(const FileMetadata& meta) {
  std::string type = ToLowerAscii(Text(meta, "FileType"));
  return type == "extended webp" ? "webp" : type;
}

// The leading "dddd:dd:dd dd:dd:dd" of a date text, or empty.
std::string_view DatePrefix(std::string_view text) {
  static constexpr std::string_view kLayout = "dddd:dd:dd dd:dd:dd";
  if (text.size() < kLayout.size()) return {};
  for (size_t i = 0; i < kLayout.size(); ++i) {
    // In the layout 'd' stands for a digit and any other character for itself. Only the shape is
    // checked: "2023:99:99 99:99:99" passes here, and getDateTime leaves the judgement of the date
    // to sdatetime::Of.
    if (kLayout[i] == 'd' ? !IsDigit(text[i]) : text[i] != kLayout[i]) return {};
  }
  return text.substr(0, kLayout.size());
}

// Reads digits at `pos` into `out`; false when there are none or they overflow.
bool ReadInt(std::string_view s, size_t& pos, int64_t& out) {
  size_t end = pos;
  while (end < s.size() && IsDigit(s[end])) ++end;
  if (end == pos) return false;
  // from_chars reports a number too large for int64_t as an error. `pos` moves only after a
  // successful read, so a failed call leaves the caller's position where it was.
  auto [ptr, ec] = std::from_chars(s.data() + pos, s.data() + end, out);
  if (ec != std::errc() || ptr != s.data() + end) return false;
  pos = end;
  return true;
}

// Moves `pos` past `lit` only on a match. `pos` must not exceed the size of `s`, since substr
// throws beyond it; at the very end substr gives an empty text, which simply fails to match.
bool ReadLiteral(std::string_view s, size_t& pos, std::string_view lit) {
  if (s.substr(pos, lit.size()) != lit) return false;
  pos += lit.size();
  return true;
}

// "[0-9]+ deg [0-9]+' [0-9.]+\" [<letters>]" at `pos`; the position after it,
// or npos.
size_t MatchCoordinate(std::string_view s, size_t pos, std::string_view letters) {
  // Advances the shared `pos` over digits and the characters in `extra`, and demands at least one.
  // It does not count dots, so seconds such as "1.2.3" pass here and are refused later by
  // parseEXIFDMS.
  auto digits = [&](std::string_view extra) {
    size_t start = pos;
    while (pos < s.size() && (IsDigit(s[pos]) || extra.find(s[pos]) != std::string_view::npos)) ++pos;
    return pos > start;
  };
  // The order of the operands is the grammar: each step starts where the previous one left `pos`,
  // and the first failure stops the chain.
  if (!digits("") || !ReadLiteral(s, pos, " deg ") || !digits("") || !ReadLiteral(s, pos, "' ") || !digits(".") ||
      !ReadLiteral(s, pos, "\" ")) {
    return std::string_view::npos;
  }
  if (pos >= s.size() || letters.find(s[pos]) == std::string_view::npos) return std::string_view::npos;
  return pos + 1;
}

// Checks the whole text: latitude, ", ", longitude and nothing after it. A failed second half
// returns npos, which cannot equal s.size(), so the last comparison covers both failure and
// trailing text.
bool IsGPSPosition(std::string_view s) {
  size_t pos = MatchCoordinate(s, 0, "NS");
  if (pos == std::string_view::npos || !ReadLiteral(s, pos, ", ")) return false;
  pos = MatchCoordinate(s, pos, "EW");
  return pos == s.size();
}

// The hemisphere is kept beside the signed value because the sign alone cannot tell a latitude
// from a longitude, and formatEXIFDMS2Db needs that to choose the limit.
struct DMS {
  double value = 0;  // signed decimal degrees
  char hemisphere = 0;
};

// Degrees, minutes, seconds and hemisphere of "31 deg 13' 48.00\" N".
hubmodel::Result<DMS> parseEXIFDMS(std::string_view text) {
  auto bad = [&] { return Fail(Error(hubfmt::Sprintf("unexpected GPS coordinate: %q", text))); };
  size_t pos = 0;
  int64_t degrees = 0;
  int64_t minutes = 0;
  if (!ReadInt(text, pos, degrees) || !ReadLiteral(text, pos, " deg ") || !ReadInt(text, pos, minutes) ||
      !ReadLiteral(text, pos, "' ")) {
    return bad();
  }
  size_t quote = text.find('"', pos);
  if (quote == std::string_view::npos) return bad();
  double seconds = 0;
  // The number must fill the whole span up to the quote. For "1.2.3" the conversion stops at the
  // second dot, so `ptr` falls short of the quote and the coordinate is refused.
  auto [ptr, ec] = std::from_chars(text.data() + pos, text.data() + quote, seconds, std::chars_format::fixed);
  if (ec != std::errc() || ptr != text.data() + quote) return bad();
  pos = quote + 1;
  while (pos < text.size() && IsAsciiSpace(text[pos])) ++pos;
  // Exactly one character, the hemisphere letter, may remain after the blanks.
  if (pos + 1 != text.size()) return bad();
  DMS dms;
  dms.hemisphere = text[pos];
  // For "31 deg 13' 48.00\" N" this is 31 + 13/60 + 48/3600 = 31.23. The sign is applied to the
  // finished sum, so minutes and seconds count in the same direction as the degrees.
  dms.value = static_cast<double>(degrees) + static_cast<double>(minutes) / 60 + seconds / 3600;
  if (dms.hemisphere == 'S' || dms.hemisphere == 'W') dms.value = -dms.value;
  return dms;
}

// The coordinate as signed degrees with 6 decimals, range-checked by its
// hemisphere letter.
hubmodel::Result<std::string> formatEXIFDMS2Db(std::string_view text) {
  auto dms = parseEXIFDMS(text);
  if (!dms) return Fail(dms.error());
  bool latitude = dms->hemisphere == 'N' || dms->hemisphere == 'S';
  double limit = latitude ? 90 : 180;
  // The limit applies to the combined value, not to the separate parts: 90 deg 0' 0" passes, while
  // 90 deg 0' 36" is 90.01 and fails as a latitude. The limits themselves are allowed.
  if (dms->value < -limit || dms->value > limit) {
    return Fail(Error(hubfmt::Sprintf(latitude ? "latitude out of range: %f" : "longitude out of range: %f",
                                      dms->value)));
  }
  std::string out = hubfmt::Sprintf("%.6f", dms->value);
  // A value too small to show is not negative.
  if (out == "-0.000000") out.erase(0, 1);
  return out;
}

std::string getImageSize(const FileMetadata& meta) {
  return FirstNonEmpty(meta, {"ImageWidth"}) + "x" + FirstNonEmpty(meta, {"ImageHeight"});
}

// Takes the longer of the two tags. With MediaDuration "12.53 s" and Duration "0:00:15" the result
// is 15. A malformed text parses to 0 and so never displaces a usable one.
int64_t getMediaDuration(const FileMetadata& meta) {
  int64_t longest = 0;
  for (std::string_view tag : {"MediaDuration", "Duration"}) {
    std::string value = Text(meta, tag);
    if (value.empty() || value == "0.00 s") continue;
    longest = std::max(longest, parseDurationString(value));
  }
  return longest;
}

// "4.2 mm" gives "4.2"; kept only when it starts and ends with a digit.
std::string getFocalLength(const FileMetadata& meta) {
  std::string value = Text(meta, "FocalLength");
  // Without a blank, find gives npos and substr keeps the whole text. Only the first and last
  // characters are then checked, not those between them.
  std::string_view head = std::string_view(value).substr(0, value.find(' '));
  if (head.empty() || !IsDigit(head.front()) || !IsDigit(head.back())) return {};
  return std::string(head);
}

// Every tag captureDate reads: getDateTime's list, getTimeZoneOffset's and
// isVideo's.
const std::vector<std::string>& DateTagsAsked() {
  // Must name each tag that captureDate can reach. One added to getDateTime's callers there, to
  // getTimeZoneOffset or to isVideo but not here would look missing in the short read, and
  // GetCaptureDate would then differ from GetExIf. The list is built once, on first use.
  static const std::vector<std::string> tags = {"DateTimeOriginal", "CreationDate",        "CreateDate",
                                                "OffsetTime",       "OffsetTimeOriginal", "OffsetTimeDigitized",
                                                "FileType",         "Warning",            "Error"};
  return tags;
}

struct ReadResult {
  FileMetadata meta;
  int64_t size = 0;
};

// One file's tags through a leased process; the file must exist first.
hubmodel::Result<ReadResult> ReadTags(const std::string& path) {
  // The lease comes before the stat, so a pool error is reported even for a file that does not
  // exist. The local lease lasts until the function returns, which keeps the process held during
  // the extraction.
  auto lease = Lease::Take();
  if (!lease) return Fail(lease.error());
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Fail(fileutil::PathError("stat", path, errno));
  auto meta = extractOne(**lease, path);
  if (!meta) return Fail(meta.error());
  return ReadResult{std::move(*meta), static_cast<int64_t>(st.st_size)};
}

}  // namespace

// Relies on one entry coming back for the one path asked, since front() needs a non-empty vector.
// A per-file failure arrives inside the entry and is turned into the result's error here.
hubmodel::Result<FileMetadata> extractOne(exifdriver::Exiftool& tool, const std::string& path) {
  std::vector<FileMetadata> entries = tool.ExtractMetadata({path});
  if (entries.front().Err) return Fail(*entries.front().Err);
  return std::move(entries.front());
}

hubmodel::Result<FileMetadata> extractDateTags(exifdriver::Exiftool& tool, const std::string& path) {
  std::vector<FileMetadata> entries = tool.ExtractTags({path}, DateTagsAsked());
  if (entries.front().Err) return Fail(*entries.front().Err);
  return std::move(entries.front());
}

std::optional<sdatetime::StrDateTime> captureDate(const FileMetadata& meta) {
  return getDateTime(meta, {"DateTimeOriginal", "CreationDate", "CreateDate"});
}

std::optional<int> extractTimeZoneOffset(std::string_view text) {
  if (text.size() < 6) return std::nullopt;
  // The last six characters are the sign, two hour digits, ":" and two minute characters.
  // "2023:05:01 10:00:00-07:00" ends in "-07:00" and gives -7; without an offset the tail is
  // ":00:00", which the sign check refuses.
  std::string_view tail = text.substr(text.size() - 6);
  if ((tail[0] != '+' && tail[0] != '-') || tail[3] != ':') return std::nullopt;
  if (!IsDigit(tail[1]) || !IsDigit(tail[2])) return std::nullopt;
  int hours = (tail[1] - '0') * 10 + (tail[2] - '0');
  return tail[0] == '-' ? -hours : hours;
}

std::optional<int> getTimeZoneOffset(const FileMetadata& meta) {
  std::string offset = FirstNonEmpty(meta, {"OffsetTime", "OffsetTimeOriginal", "OffsetTimeDigitized"});
  if (offset.empty()) return std::nullopt;
  return extractTimeZoneOffset(offset);
}

bool isVideo(const FileMetadata& meta) {
  const auto& videos = common::VideoExtensions();
  return videos.find(FileTypeOf(meta)) != videos.end();
}

std::optional<sdatetime::StrDateTime> getDateTime(const FileMetadata& meta, const std::vector<std::string>& tags) {
  std::optional<sdatetime::StrDateTime> first;
  for (const std::string& tag : tags) {
    std::string value = Text(meta, tag);
    std::string_view prefix = DatePrefix(value);
    if (prefix.empty()) continue;
    auto parsed = sdatetime::Of(prefix);
    if (!parsed) continue;
    // An offset in the tag's own text beats an earlier tag without one. With DateTimeOriginal
    // "2023:05:01 10:00:00" and CreationDate "2023:05:01 10:00:00+02:00", the second is returned,
    // read at offset 2.
    if (auto offset = extractTimeZoneOffset(value)) return sdatetime::FixTimeZone(*parsed, *offset);
    // Only the first readable date is remembered; the loop goes on because a later tag may still
    // carry its own offset.
    if (!first) first = std::move(*parsed);
  }
  if (!first) return std::nullopt;
  // The file's offset tag is tried before the video rule, so a video that states an offset is not
  // read as UTC.
  if (auto offset = getTimeZoneOffset(meta)) return sdatetime::FixTimeZone(*first, *offset);
  // Video containers store their dates in UTC.
  if (isVideo(meta)) return sdatetime::FixTimeZone(*first, 0);
  return first;
}

int getRotation(const FileMetadata& meta) {
  std::string value = FirstNonEmpty(meta, {"Orientation", "Rotation"}, [](std::string_view v) { return v != "0"; });
  std::string_view s = value;
  for (size_t i = 0; i < s.size(); ++i) {
    // A match must start and end at a word boundary. In "Rotate 270 CW" the "270" at index 7
    // stands between blanks and gives 90; in "1800" the "180" is followed by a word character and
    // is passed over.
    if (i > 0 && IsWordChar(s[i - 1])) continue;
    for (std::string_view word : {"90", "180", "270"}) {
      if (s.substr(i, word.size()) != word) continue;
      size_t end = i + word.size();
      if (end < s.size() && IsWordChar(s[end])) continue;
      // Tags count clockwise; the library counts counter-clockwise.
      if (word == "90") return 270;
      if (word == "270") return 90;
      return 180;
    }
  }
  return 0;
}

int getFlash(const FileMetadata& meta) {
  std::string flash = ToLowerAscii(TrimSpace(Text(meta, "Flash")));
  if (flash.empty()) return -1;
  if (flash == "1") return 1;
  if (flash == "0") return 0;
  // "off" has to be tested before "on": "off, red-eye reduction" also contains "on", inside
  // "reduction", and would otherwise count as fired.
  if (flash.find("off") != std::string::npos) return 0;
  if (flash.find("on") != std::string::npos) return 1;
  return -1;
}

int64_t parseDurationString(std::string_view text) {
  // "h:mm:ss" with an optional fraction, which is dropped.
  {
    size_t pos = 0;
    int64_t hours = 0;
    // ReadInt also succeeds on the "12" of "12.53 s"; the missing ":" then sends the text to the
    // second form, which parses it again from the start.
    if (ReadInt(text, pos, hours) && pos < text.size() && text[pos] == ':') {
      std::string_view rest = text.substr(pos);
      // `rest` starts at the first ":", so ":02:03" is exactly six characters. "1:02:03.5" matches
      // and gives 3600 + 120 + 3 = 3723, while "1:02:03." fails because AllDigits refuses the
      // empty fraction.
      bool clock = rest.size() >= 6 && rest[0] == ':' && IsDigit(rest[1]) && IsDigit(rest[2]) && rest[3] == ':' &&
                   IsDigit(rest[4]) && IsDigit(rest[5]) &&
                   (rest.size() == 6 || (rest[6] == '.' && AllDigits(rest.substr(7))));
      if (clock) {
        if (hours > (std::numeric_limits<int64_t>::max() - 3599) / 3600) return 0;
        int64_t minutes = (rest[1] - '0') * 10 + (rest[2] - '0');
        int64_t seconds = (rest[4] - '0') * 10 + (rest[5] - '0');
        return hours * 3600 + minutes * 60 + seconds;
      }
    }
  }
  // "12.53 s" (one optional blank before the unit).
  if (text.empty() || text.back() != 's') return 0;
  std::string_view number = text.substr(0, text.size() - 1);
  if (!number.empty() && IsAsciiSpace(number.back())) number.remove_suffix(1);
  // The dot is required on top of IsDecimal, which would also accept a plain whole number; "12 s"
  // therefore gives 0.
  if (!IsDecimal(number) || number.find('.') == std::string_view::npos) return 0;
  float value = 0;
  auto [ptr, ec] = std::from_chars(number.data(), number.data() + number.size(), value, std::chars_format::fixed);
  if (ec != std::errc() || ptr != number.data() + number.size()) return 0;
  // Converting a float outside the range of int64_t is undefined behaviour, so such values are
  // turned into 0 before the cast.
  if (!(value < 9.2e18f)) return 0;
  return static_cast<int64_t>(value);
}

// The result has three outcomes: an error for a bad text, an empty optional for no position, and a
// position. Callers must test the result before the optional.
hubmodel::Result<std::optional<GPSPosition>> getGPSPosition(const FileMetadata& meta) {
  std::string position = Text(meta, "GPSPosition");
  if (position.empty()) return std::optional<GPSPosition>();
  if (!IsGPSPosition(position)) return Fail(Error(hubfmt::Sprintf("unexpected GPSPosition format: %q", position)));
  // The format check admits a comma only between the two halves, so the first one found is the
  // separator.
  size_t comma = position.find(',');
  if (comma == std::string::npos) return Fail(Error(hubfmt::Sprintf("cannot split GPSPosition: %q", position)));
  std::string_view all = position;
  auto latitude = formatEXIFDMS2Db(TrimSpace(all.substr(0, comma)));
  if (!latitude) return Fail(latitude.error());
  auto longitude = formatEXIFDMS2Db(TrimSpace(all.substr(comma + 1)));
  if (!longitude) return Fail(longitude.error());
  return std::optional<GPSPosition>(GPSPosition{*latitude, *longitude, Text(meta, "GPSMapDatum")});
}

ExIf FromFileMetadata(const FileMetadata& meta, int64_t fileSize) {
  ExIf e;
  e.DateTime = captureDate(meta);
  e.FileSize = fileSize;
  e.ImageSize = getImageSize(meta);
  e.Rotation = getRotation(meta);
  e.FileType = FileTypeOf(meta);
  e.Make = FirstNonEmpty(meta, {"Make", "AndroidManufacturer"});
  e.Model = FirstNonEmpty(meta, {"Model", "AndroidModel"});
  e.LensModel = FirstNonEmpty(meta, {"LensModel"});
  e.FNumber = FirstNonEmpty(meta, {"FNumber"}, IsDecimal);
  e.ExposureTime = FirstNonEmpty(meta, {"ExposureTime"}, IsFraction);
  e.ISO = FirstNonEmpty(meta, {"ISO"}, AllDigits);
  e.FocalLength = getFocalLength(meta);
  e.ExposureProgram = FirstNonEmpty(meta, {"ExposureProgram"});
  e.MeteringMode = FirstNonEmpty(meta, {"MeteringMode"});
  e.Flash = getFlash(meta);
  e.MediaDuration = getMediaDuration(meta);
  // A failure here costs only the three position fields. The rest of the record is still filled,
  // so one bad coordinate does not lose a file's other metadata.
  auto gps = getGPSPosition(meta);
  if (!gps) {
    hublog::Errorf("get GPS position failed: %v", gps.error());
  } else if (*gps) {
    e.Latitude = (*gps)->latitude;
    e.Longitude = (*gps)->longitude;
    e.GPSStandard = (*gps)->mapDatum;
  }
  auto index = meta.GetInt("LivePhotoVideoIndex");
  // Missing, zero and negative indexes are stored alike as 0.
  e.LivePhotoVideoIndex = index && *index > 0 ? *index : 0;
  e.ContentIdentifier = FirstNonEmpty(meta, {"ContentIdentifier"});
  e.MediaGroupUUID = FirstNonEmpty(meta, {"MediaGroupUUID"});
  // Goes through the same zone rules as the capture date: an offset in the tag's own text comes
  // first, then the file's offset tags, then UTC for a video.
  e.ModifyDateTime = getDateTime(meta, {"FileModifyDate"});
  return e;
}

hubmodel::Result<ExIf> GetExIf(const std::string& path) {
  auto read = ReadTags(path);
  if (!read) return Fail(read.error());
  return FromFileMetadata(read->meta, read->size);
}

hubmodel::Result<FileMetadata> GetOriginalExIf(const std::string& path) {
  auto read = ReadTags(path);
  if (!read) return Fail(read.error());
  return std::move(read->meta);
}

hubmodel::Result<std::optional<sdatetime::StrDateTime>> GetCaptureDate(const std::string& path) {
  auto lease = Lease::Take();
  if (!lease) return Fail(lease.error());
  // `lease` stays alive until the overload has returned, so the process is not given back while it
  // is still being read.
  return GetCaptureDate(**lease, path);
}

hubmodel::Result<std::optional<sdatetime::StrDateTime>> GetCaptureDate(exifdriver::Exiftool& tool,
                                                                       const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Fail(fileutil::PathError("stat", path, errno));
  auto meta = extractDateTags(tool, path);
  if (!meta) return Fail(meta.error());
  return captureDate(*meta);
}

// Covers what getGPSPosition reads; a tag it starts using must be added here too, or the position
// reads will see it as missing.
const std::vector<std::string>& GPSPositionTags() {
  static const std::vector<std::string> tags = {"GPSPosition", "GPSMapDatum", "Warning", "Error"};
  return tags;
}

namespace {

// A file's position from its position tags: none is {"", "", ""}.
hubmodel::Result<GPSPosition> PositionOf(const FileMetadata& meta) {
  auto gps = getGPSPosition(meta);
  if (!gps) return Fail(gps.error());
  return gps->value_or(GPSPosition{});
}

}  // namespace

hubmodel::Result<GPSPosition> GetFileGPSPosition(const std::string& path) {
  // The batch call returns one result per path, so front() exists here. The result is moved out
  // before the temporary vector is destroyed.
  return std::move(GetFilesGPSPositions({path}).front());
}

std::vector<hubmodel::Result<GPSPosition>> GetFilesGPSPositions(const std::vector<std::string>& paths) {
  std::vector<hubmodel::Result<GPSPosition>> out;
  out.reserve(paths.size());
  auto lease = Lease::Take();
  if (!lease) {
    // The lease error is repeated for each path, keeping the promise that result i belongs to path
    // i.
    for (size_t i = 0; i < paths.size(); ++i) out.emplace_back(Fail(lease.error()));
    return out;
  }
  // Holds the stat error at the path's own index, while `asked` holds just the paths that passed,
  // in their original order.
  std::vector<std::optional<hubmodel::Error>> unread(paths.size());
  std::vector<std::string> asked;
  for (size_t i = 0; i < paths.size(); ++i) {
    struct stat st {};
    if (::stat(paths[i].c_str(), &st) != 0) {
      unread[i] = fileutil::PathError("stat", paths[i], errno);
    } else {
      asked.push_back(paths[i]);
    }
  }
  // Expected to give one entry per asked path in the same order, because the loop below pairs them
  // by position alone.
  std::vector<FileMetadata> read = (*lease)->ExtractTagsTogether(asked, GPSPositionTags());
  size_t k = 0;
  for (size_t i = 0; i < paths.size(); ++i) {
    if (unread[i]) {
      out.emplace_back(Fail(*unread[i]));
      continue;
    }
    // `k` advances only for paths that were asked. For {a, missing, c}, `asked` is {a, c}: a takes
    // read[0], the missing path takes its stored error, and c takes read[1]. Advancing `k` on the
    // error branch would shift later results to the wrong file.
    const FileMetadata& meta = read[k++];
    out.push_back(meta.Err ? hubmodel::Result<GPSPosition>(Fail(*meta.Err)) : PositionOf(meta));
  }
  return out;
}

}  // namespace exif
