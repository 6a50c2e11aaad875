/*
 * Finds regular files below a root directory, names their content type and sends them over HTTP.
 * ResolveUnder turns a root and a relative path into a resolved path, and Context::File opens a
 * path and answers with the whole file, one byte range, 304 or an error. File does not check that
 * its path lies under any root, so a caller with a path taken from a request has to pass it
 * through ResolveUnder first. Within File the order matters: validation of the date and range
 * comes first, then the headers, then the body in pieces.
 */
#include "hubweb/static_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <ctime>
#include <memory>

#include "hubutils/fd/unique_fd.h"
#include "hubweb/context.h"
#include "hubutils/strings/ascii.h"

namespace hubweb {
namespace {

using hubutils::fd::UniqueFd;

// realpath allocates its result with malloc when given no buffer, so it must go back through free,
// not delete.
struct FreeDeleter {
  void operator()(char* p) const { std::free(p); }
};

std::optional<std::string> RealPath(const std::string& path) {
  std::unique_ptr<char, FreeDeleter> resolved(::realpath(path.c_str(), nullptr));
  if (!resolved) return std::nullopt;
  return std::string(resolved.get());
}

// Formats in UTC, as HTTP dates require: time 0 gives "Thu, 01 Jan 1970 00:00:00 GMT", 29
// characters, well within the buffer.
std::string HttpDate(time_t t) {
  struct tm tm;
  gmtime_r(&t, &tm);
  char buf[64];
  size_t n = strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return std::string(buf, n);
}

// Reads the one layout HttpDate writes. Any other layout, or text left over after GMT, gives
// nullopt, and File then ignores the header.
std::optional<time_t> ParseHttpDate(std::string_view text) {
  struct tm tm = {};
  std::string s(text);
  const char* end = strptime(s.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  if (!end || *end != '\0') return std::nullopt;
  // timegm reads the fields as UTC; mktime would shift them by the local time zone.
  return timegm(&tm);
}

// The whole string must be digits: a sign, a space, trailing text or a value beyond 64 bits gives
// false. After false, *out may still have changed ("12x" leaves 12 there), so callers must not use
// it.
bool ParseU64(std::string_view s, uint64_t* out) {
  if (s.empty()) return false;
  auto r = std::from_chars(s.data(), s.data() + s.size(), *out);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

enum class RangeKind { None, Satisfiable, Unsatisfiable };

// One "bytes=" range. Several ranges, another unit or a malformed header are
// ignored (the whole file is sent), as HTTP allows.
RangeKind ParseRange(std::string_view header, uint64_t size, uint64_t* first, uint64_t* last) {
  header = Trim(header);
  if (!header.starts_with("bytes=")) return RangeKind::None;
  std::string_view set = Trim(header.substr(6));
  if (set.find(',') != std::string_view::npos) return RangeKind::None;
  size_t dash = set.find('-');
  if (dash == std::string_view::npos) return RangeKind::None;
  std::string_view a = Trim(set.substr(0, dash));
  std::string_view b = Trim(set.substr(dash + 1));
  uint64_t x = 0, y = 0;
  if (a.empty()) {
    // Suffix range: the last y bytes.
    if (!ParseU64(b, &y)) return RangeKind::None;
    // Besides asking for nothing, these cases would make size - 1 wrap around for an empty file.
    if (y == 0 || size == 0) return RangeKind::Unsatisfiable;
    *first = size - std::min(y, size);
    *last = size - 1;
    return RangeKind::Satisfiable;
  }
  if (!ParseU64(a, &x)) return RangeKind::None;
  if (b.empty()) {
    y = size == 0 ? 0 : size - 1;
  } else {
    // The order test uses y as sent, before it is cut to the file's end. With 1000 bytes,
    // "bytes=1500-1600" must reach the x >= size test below and be Unsatisfiable; after the cut to
    // 999 it would look reversed and be ignored.
    if (!ParseU64(b, &y) || y < x) return RangeKind::None;
    if (size > 0) y = std::min(y, size - 1);
  }
  if (x >= size) return RangeKind::Unsatisfiable;
  *first = x;
  *last = y;
  return RangeKind::Satisfiable;
}

}  // namespace

// Both paths are resolved before they are compared, so ".." and symlinks have already taken
// effect. An empty relative path resolves to the root itself, which lacks the prefix and gives
// nullopt.
std::optional<std::string> ResolveUnder(const std::string& root, std::string_view relative) {
  std::optional<std::string> base = RealPath(root);
  if (!base) return std::nullopt;
  std::string joined = *base;
  if (!relative.starts_with('/')) joined.push_back('/');
  joined.append(relative);
  std::optional<std::string> file = RealPath(joined);
  if (!file) return std::nullopt;
  // The closing slash keeps siblings out: under /srv/www, the file /srv/www2/a does not match
  // "/srv/www/". A root of "/" already ends in one, and "//" would match no resolved path.
  std::string prefix = *base == "/" ? "/" : *base + "/";
  if (!file->starts_with(prefix)) return std::nullopt;
  struct stat st;
  if (::stat(file->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return file;
}

// The directory part goes first, so the dot in "a.b/readme" does not count. Only the last
// extension matters: "x.tar.gz" is looked up as "gz". The returned views point at literals and
// stay valid.
std::string_view ContentTypeByExtension(std::string_view name) {
  size_t slash = name.rfind('/');
  if (slash != std::string_view::npos) name = name.substr(slash + 1);
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  const std::string ext = hubutils::strings::ToLowerAscii(name.substr(dot + 1));
  struct Type {
    std::string_view ext, type;
  };
  static constexpr Type kTypes[] = {
      {"html", "text/html; charset=utf-8"},
      {"htm", "text/html; charset=utf-8"},
      {"css", "text/css; charset=utf-8"},
      {"js", "text/javascript; charset=utf-8"},
      {"mjs", "text/javascript; charset=utf-8"},
      {"json", "application/json"},
      {"map", "application/json"},
      {"txt", "text/plain; charset=utf-8"},
      {"xml", "text/xml; charset=utf-8"},
      {"svg", "image/svg+xml"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"bmp", "image/bmp"},
      {"ico", "image/vnd.microsoft.icon"},
      {"avif", "image/avif"},
      {"heic", "image/heic"},
      {"heif", "image/heif"},
      {"tif", "image/tiff"},
      {"tiff", "image/tiff"},
      {"woff", "font/woff"},
      {"woff2", "font/woff2"},
      {"ttf", "font/ttf"},
      {"otf", "font/otf"},
      {"eot", "application/vnd.ms-fontobject"},
      {"wasm", "application/wasm"},
      {"pdf", "application/pdf"},
      {"zip", "application/zip"},
      {"mp4", "video/mp4"},
      {"m4v", "video/mp4"},
      {"mov", "video/quicktime"},
      {"webm", "video/webm"},
      {"mkv", "video/x-matroska"},
      {"avi", "video/x-msvideo"},
      {"ts", "video/mp2t"},
      {"m3u8", "application/vnd.apple.mpegurl"},
      {"mp3", "audio/mpeg"},
      {"wav", "audio/wav"},
      {"m4a", "audio/mp4"},
  };
  for (const Type& t : kTypes) {
    if (t.ext == ext) return t.type;
  }
  return "application/octet-stream";
}

void Context::File(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st;
  // fstat asks the open descriptor, so type and size belong to the file that is read below even if
  // the path is replaced meanwhile.
  if (fd.Get() < 0 || ::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    // errno is saved before later calls can change it. It decides only when the open failed; a
    // descriptor that opened but is no regular file answers 404 whatever errno holds.
    int err = errno;
    if (fd.Get() >= 0 || err == ENOENT || err == ENOTDIR) {
      String(404, "404 page not found");
    } else if (err == EACCES || err == EPERM) {
      String(403, "403 Forbidden");
    } else {
      String(500, "500 Internal Server Error");
    }
    return;
  }
  const uint64_t size = static_cast<uint64_t>(st.st_size);

  // A request with a Range header skips the date test and goes on to the range.
  if (std::string_view ims = Header("If-Modified-Since"); !ims.empty() && Header("Range").empty()) {
    std::optional<time_t> since = ParseHttpDate(ims);
    if (since && st.st_mtime <= *since) {
      SetHeader("Last-Modified", HttpDate(st.st_mtime));
      WriteHeader(304);
      return;
    }
  }

  // These defaults describe the whole file and hold when no range is taken. The empty file is
  // split off because size - 1 would wrap.
  uint64_t first = 0, last = size == 0 ? 0 : size - 1;
  int status = 200;
  RangeKind range = ParseRange(Header("Range"), size, &first, &last);
  if (range == RangeKind::Unsatisfiable) {
    SetHeader("Content-Range", "bytes */" + std::to_string(size));
    String(416, "416 Requested Range Not Satisfiable");
    return;
  }
  if (range == RangeKind::Satisfiable) status = 206;

  if (ResponseHeader("Content-Type").empty()) SetHeader("Content-Type", ContentTypeByExtension(path));
  SetHeader("Accept-Ranges", "bytes");
  SetHeader("Last-Modified", HttpDate(st.st_mtime));
  // Both ends are inclusive, hence the + 1: 800 to 999 is 200 bytes, sent as "bytes 800-999/1000".
  // An empty file cannot get here with a range, since ParseRange finds each usable one
  // Unsatisfiable.
  uint64_t length = size == 0 ? 0 : last - first + 1;
  if (status == 206) {
    SetHeader("Content-Range",
              "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" + std::to_string(size));
  }
  SetHeader("Content-Length", std::to_string(length));
  WriteHeader(status);
  // The headers, Content-Length included, are those of the full answer; only the body is left out.
  if (head_) return;
  // A large file goes straight to the connection rather than through the pending buffer.
  if (length > 64 * 1024) Flush();

  std::string buf(256 * 1024, '\0');
  uint64_t offset = first;
  uint64_t left = length;
  while (left > 0) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(left, buf.size()));
    // pread takes its own offset, so a range needs no seek. A read may return fewer bytes than
    // wanted; offset and left advance by what came.
    ssize_t n = ::pread(fd.Get(), buf.data(), want, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the file shrank or failed: the connection ends short
    if (!Write(std::string_view(buf.data(), static_cast<size_t>(n)))) break;
    offset += static_cast<uint64_t>(n);
    left -= static_cast<uint64_t>(n);
  }
}

}  // namespace hubweb
