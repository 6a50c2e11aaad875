/*
 * Answers HTTP downloads of stored photos, either as one file, with or without a byte range, or as
 * a ZIP streamed while its sources are read. DownloadOne checks the caller and picks the form.
 * Both ZIP methods turn rows into ZipItems for StreamZip, which opens, checks and copies them one
 * by one through AddEntry and CopyOut. The owner id travels with its path down to Open, where it
 * decides between the judged opener and a plain open. Once WriteHeader has run the status is
 * fixed, so a later failure can only cut the connection.
 */
#include "core/service/download_service.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

#include "core/common/data_paths.h"
#include "core/common/path_check.h"
#include "core/service/photo_service.h"
#include "core/service/zip_stream.h"
#include "core/storage/dao/photo.h"
#include "core/storage/dao/user.h"
#include "core/storage/dao/user_photo.h"
#include "core/util/fileutil/fileutil.h"
#include "hublog/log.h"
#include "hubutils/strings/ascii.h"
#include "hubweb/context.h"

namespace service {
namespace {

using hubmodel::Error;
using hubmodel::Fail;

// The most that one read takes, and so the size of the piece handed to the client or the archive
// at a time.
constexpr size_t kCopyBuffer = 64 * 1024;
constexpr const char* kCompress = "compress";
constexpr const char* kCompressedSuffix = "_compressed.jpeg";

// A descriptor whose close failure is logged, as the single-file answers
// report it.
class SourceFile {
 public:
  // Takes over the descriptor, so the caller must not close it as well. Copying is deleted because
  // two holders would close the same number twice, and by then it could belong to another
  // request's file.
  explicit SourceFile(int fd) : fd_(fd) {}
  SourceFile(const SourceFile&) = delete;
  SourceFile& operator=(const SourceFile&) = delete;
  ~SourceFile() {
    if (fd_ >= 0 && ::close(fd_) != 0) hublog::Errorf("file.Close error :%v ", Error(std::strerror(errno)));
  }
  int Get() const { return fd_; }

 private:
  int fd_;
};

// O_NONBLOCK keeps the open of a FIFO from waiting for a writer; callers then refuse whatever
// fstat does not show as a regular file. O_CLOEXEC keeps the descriptor out of programs started by
// exec.
int OpenRead(const std::string& path) { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK); }

// The owner of a file of the service's own (a thumbnail), opened as it is.
constexpr std::optional<int64_t> kServiceFile = std::nullopt;

// gmtime_r fills a local struct, so concurrent requests do not share the static buffer of gmtime.
// In the C locale, time 0 gives "Thu, 01 Jan 1970 00:00:00 GMT".
std::string HttpDate(time_t t) {
  struct tm tm = {};
  gmtime_r(&t, &tm);
  char buf[64];
  const size_t n = strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return std::string(buf, n);
}

// Copies from `fd` into `out` until the end of the file, or exactly `limit`
// bytes when given (a file that ends before is an error). A false `out`
// is the client gone.
template <class Out>
hubmodel::Status CopyOut(int fd, const std::string& path, std::optional<uint64_t> limit, Out&& out) {
  std::string buf(kCopyBuffer, '\0');
  // Without a limit the count starts at the largest value, so in practice the end of the file ends
  // the loop. A limit of 0 succeeds without a single read.
  uint64_t left = limit.value_or(std::numeric_limits<uint64_t>::max());
  while (left > 0) {
    // With a limit of 100000 the first read asks for 65536 bytes and, if that is filled, the
    // second for 34464, so nothing beyond the limit is sent.
    const size_t want = static_cast<size_t>(std::min<uint64_t>(left, buf.size()));
    const ssize_t n = ::read(fd, buf.data(), want);
    if (n < 0) {
      // A signal arrived before any byte was read; `left` is unchanged, so the same read is simply
      // tried again.
      if (errno == EINTR) continue;
      return Fail(fileutil::PathError("read", path, errno));
    }
    if (n == 0) {
      // The file became shorter than the length already announced to the client. Reporting success
      // here would leave the answer short of its Content-Length.
      if (limit) return Fail(Error("unexpected EOF"));
      return {};
    }
    if (!out(std::string_view(buf.data(), static_cast<size_t>(n)))) return Fail(Error("write: client gone"));
    left -= static_cast<uint64_t>(n);
  }
  return {};
}

// The last component of a cleaned path ("" for "/").
std::string BaseName(std::string_view cleaned) { return std::string(cleaned.substr(cleaned.rfind('/') + 1)); }

// Accepts printable ASCII except the quote and the backslash, which would end or escape the quoted
// header value. The cast matters where char is signed: bytes from 0x80 up would otherwise compare
// as negative. An empty name passes.
bool IsPlainAttachmentName(std::string_view name) {
  for (char ch : name) {
    const auto b = static_cast<unsigned char>(ch);
    if (b < 0x20 || b > 0x7E || b == '"' || b == '\\') return false;
  }
  return true;
}

// The length of the valid UTF-8 sequence at s[i], or 0.
size_t Utf8Length(std::string_view s, size_t i) {
  // The lead byte alone gives the length, and the loop below checks that the following bytes have
  // the form 10xxxxxx. ASCII also gives 0, as does a sequence cut off by the end of the text; the
  // caller then advances by one byte.
  const auto b = static_cast<unsigned char>(s[i]);
  const size_t n = b >= 0xC2 && b < 0xE0 ? 2 : b >= 0xE0 && b < 0xF0 ? 3 : b >= 0xF0 && b <= 0xF4 ? 4 : 0;
  if (n == 0 || i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k)
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 0;
  return n;
}

// The characters that may stand unescaped in a filename* value. The apostrophe and '%' are missing
// because they are part of that syntax: UTF-8'' before the text and %XX within it.
bool IsAttrChar(unsigned char b) {
  if ((b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9')) return true;
  return std::string_view("!#$&+-.^_`|~").find(static_cast<char>(b)) != std::string_view::npos;
}

// One entry in the making: where its bytes come from, whose file that is
// (none for a thumbnail of the service's own) and its name.
struct ZipItem {
  std::string path;
  std::string name;
  std::optional<int64_t> owner;
};

// Skipped means the archive has not been touched and the next item can follow. Failed means a
// header may already be partly out, so the archive cannot be continued.
enum class EntryOutcome { Written, Skipped, Failed };

// Copies the file at item.path into the archive as item.name. A file that
// cannot be opened or stat'ed, or is no regular file, is skipped before its
// header; any failure after the header fails the archive.
template <class Open>
EntryOutcome AddEntry(ZipStream& zip, const ZipItem& item, Open&& open) {
  // The opener must leave errno set when it returns -1, because the log line below reads it.
  const int fd = open(item.path, item.owner);
  if (fd < 0) {
    hublog::Errorf("os.Open err:%v", fileutil::PathError("open", item.path, errno));
    return EntryOutcome::Skipped;
  }
  // From here on the descriptor is closed on each way out, including the skips below.
  SourceFile file(fd);
  struct stat st = {};
  if (::fstat(fd, &st) != 0) {
    hublog::Errorf("file.Stat err:%v", fileutil::PathError("stat", item.path, errno));
    return EntryOutcome::Skipped;
  }
  // Checked on the open descriptor, so the answer holds for the very file that is copied, even if
  // the path is replaced meanwhile.
  if (!S_ISREG(st.st_mode)) {
    hublog::Errorf("file.Stat err:%v", Error("stat " + item.path + ": not a regular file"));
    return EntryOutcome::Skipped;
  }
  ZipStream::Entry header{item.name, static_cast<uint64_t>(st.st_size), st.st_mtime, st.st_mode};
  if (!zip.BeginEntry(header)) {
    hublog::Errorf("zipWriter.CreateHeader err:%v", Error("write: client gone"));
    return EntryOutcome::Failed;
  }
  // No limit is given, so the file is copied to its end as it is now, not to the size that fstat
  // reported.
  auto copied = CopyOut(fd, item.path, std::nullopt, [&zip](std::string_view b) { return zip.Write(b); });
  // EndEntry runs only after a complete copy. When `copied` holds inside this branch, it was
  // EndEntry that failed, which is why the log line picks its text by that.
  if (!copied || !zip.EndEntry()) {
    hublog::Errorf("io.Copy err:%v", copied ? Error("write: client gone") : copied.error());
    return EntryOutcome::Failed;
  }
  return EntryOutcome::Written;
}

// Streams an archive whose entries come from `next` (called once per row,
// in order, it appends that row's items). A failure inside an entry cuts
// the answer without the final chunk, so no client takes it for whole.
template <class Rows, class MakeItems, class Open>
void StreamZip(hubweb::Context& c, const Rows& rows, const std::string& attachment, MakeItems&& makeItems,
               Open&& open) {
  // The headers and the 200 go out before the first source is opened. An archive whose sources are
  // all skipped therefore still answers 200.
  c.SetHeader("Content-Type", "application/zip");
  c.SetHeader("Content-Disposition", AttachmentDisposition(attachment, false));
  c.WriteHeader(200);
  ZipStream zip([&c](std::string_view bytes) { return c.Write(bytes); });
  std::vector<ZipItem> items;
  for (const auto& row : rows) {
    // The vector is reused from row to row; without the clear, the items of earlier rows would be
    // added again.
    items.clear();
    makeItems(row, items);
    for (const ZipItem& item : items) {
      // `makeItems` ran just before this for the current row only, so slow work such as making a
      // thumbnail is spread over the stream instead of delaying its start.
      if (AddEntry(zip, item, open) == EntryOutcome::Failed) {
        c.AbortConnection();
        return;
      }
    }
  }
  // A ZIP reader finds the entries through the directory at the end of the archive, so a failed
  // close is treated like a broken entry. This also runs when there were no rows.
  if (!zip.Close()) c.AbortConnection();
}

// The live videos of `rows` by photo id (FilePath and FileName).
std::unordered_map<int64_t, entity::Photo> LiveVideos(const std::vector<bo::UserPhoto>& rows) {
  // The ids are gathered first so that one query serves the whole archive. Rows without a video
  // add nothing, and with no ids at all the query is left out.
  std::vector<int64_t> ids;
  for (const bo::UserPhoto& r : rows)
    if (r.LiveVideoId > 0) ids.push_back(r.LiveVideoId);
  std::unordered_map<int64_t, entity::Photo> out;
  if (ids.empty()) return out;
  for (entity::Photo& p : dao::PhotoDao.ListByIds(ids)) out.emplace(p.Id, std::move(p));
  return out;
}

// The video of `row` when it has one whose file exists.
const entity::Photo* PresentLiveVideo(const bo::UserPhoto& row,
                                      const std::unordered_map<int64_t, entity::Photo>& videos) {
  // The returned pointer leads into `videos`, so the map must outlive it and stay unchanged while
  // it is used. A video missing from the map or from disk gives null, and the photo goes out
  // alone.
  if (row.LiveVideoId <= 0) return nullptr;
  auto it = videos.find(row.LiveVideoId);
  if (it == videos.end()) return nullptr;
  if (::access(it->second.FilePath.c_str(), F_OK) != 0) {
    hublog::Errorf("syscall.Access path:%s err:%v", it->second.FilePath, Error(std::strerror(errno)));
    return nullptr;
  }
  return &it->second;
}

// Names below a base folder for the tree archives. Only absolute paths
// are compared (CleanPath would read "" as "/"): with a relative or empty
// base, or for a relative source, names are base names.
class TreeNames {
 public:
  explicit TreeNames(const std::string& basePath)
      : base_(basePath.starts_with('/') ? common::CleanPath(basePath) : std::nullopt) {}

  // `path` relative to the base; its base name when it does not lie below
  // it. None for a path that does not clean or names no file.
  std::optional<std::string> Relative(const std::string& path) const {
    std::optional<std::string> cleaned = common::CleanPath(path);
    if (!cleaned || *cleaned == "/") return std::nullopt;
    // For base "/a/b" the path "/a/b/c/d.jpg" is cut at 4 + 1 and gives "c/d.jpg". The root
    // already ends in its slash, so only one character is cut there. A path equal to the base must
    // be kept out, since that cut would lie beyond its end and substr would throw.
    if (base_ && path.starts_with('/') && *cleaned != *base_ && common::PathWithin(*cleaned, *base_))
      return cleaned->substr(*base_ == "/" ? 1 : base_->size() + 1);
    return BaseName(*cleaned);
  }
  // `name` inside the folder of `path`, relative to the base: only `name`
  // when that folder is the base or does not lie below it.
  std::string InFolderOf(const std::string& path, const std::string& name) const {
    std::optional<std::string> cleaned = common::CleanPath(path);
    if (!cleaned || !base_ || !path.starts_with('/')) return name;
    // With base "/a", path "/a/x/p.png" and name "p_compressed.jpeg", the folder is "/a/x" and the
    // result "x/p_compressed.jpeg". The folder is empty for a file directly under the root, which
    // leaves the bare name.
    const std::string dir = cleaned->substr(0, cleaned->rfind('/'));
    if (dir.empty() || dir == *base_ || !common::PathWithin(dir, *base_)) return name;
    return dir.substr(*base_ == "/" ? 1 : base_->size() + 1) + "/" + name;
  }

 private:
  std::optional<std::string> base_;
};

}  // namespace

hubmodel::Result<ByteRange> ParseRange(std::string_view header, int64_t fileSize) {
  constexpr std::string_view kPrefix = "bytes=";
  if (!header.starts_with(kPrefix)) return Fail(Error("invalid range header: " + std::string(header)));
  std::string_view rest = header.substr(kPrefix.size());
  std::vector<std::string_view> pieces;
  // Splits at each dash: "5-9" gives two pieces, "5" gives one and "5-" gives "5" and an empty
  // piece. A list such as "0-1,5-6" gives three and is refused below.
  for (size_t from = 0;;) {
    const size_t dash = rest.find('-', from);
    pieces.push_back(rest.substr(from, dash == std::string_view::npos ? std::string_view::npos : dash - from));
    if (dash == std::string_view::npos) break;
    from = dash + 1;
  }
  if (pieces.size() > 2) return Fail(Error("invalid range: " + std::string(rest)));
  // A number out of range is refused: read as the largest value it could
  // never name a byte of the file.
  bool overflow = false;
  auto number = [&overflow](std::string_view s) -> int64_t {
    // from_chars does not accept a leading plus sign, so one is removed by hand.
    if (s.starts_with('+')) s.remove_prefix(1);
    int64_t v = 0;
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec == std::errc::result_out_of_range) {
      overflow = true;
      return 0;
    }
    // The whole piece must be digits: "12x" stops before the end and reads 0, as does an empty
    // piece. No negative value can arise, because the dash was used up by the split.
    return ec == std::errc() && ptr == s.data() + s.size() && !s.empty() ? v : 0;
  };
  const int64_t first = number(pieces[0]);
  // For a file of 1000 bytes "bytes=200-" becomes 200 to 999, while "bytes=200-1000" is refused,
  // not shortened. For an empty file the default end is -1, which lies below any first byte and is
  // refused too.
  const int64_t last = pieces.size() < 2 || pieces[1].empty() ? fileSize - 1 : number(pieces[1]);
  if (overflow || first < 0 || last > fileSize - 1 || last < first)
    return Fail(Error("range out of bounds: " + std::string(rest)));
  return ByteRange{first, last};
}

std::string AttachmentDisposition(std::string_view name, bool quoted) {
  if (IsPlainAttachmentName(name)) {
    return quoted ? "attachment; filename=\"" + std::string(name) + "\"" : "attachment; filename=" + std::string(name);
  }
  // Both forms are built in one pass. "é.jpg" gives the fallback "_.jpg" and the encoded
  // "%C3%A9.jpg": the two bytes of the letter share one underscore but are escaped one by one.
  std::string fallback;
  std::string encoded;
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (size_t i = 0; i < name.size();) {
    const size_t n = Utf8Length(name, i);
    const size_t step = n == 0 ? 1 : n;
    // A space is plain, so it stays in the fallback although it becomes %20 in the encoded form. A
    // byte that starts no valid sequence has step 1 but is not plain, and becomes an underscore.
    fallback += step == 1 && IsPlainAttachmentName(name.substr(i, 1)) ? name[i] : '_';
    for (size_t k = i; k < i + step; ++k) {
      const auto b = static_cast<unsigned char>(name[k]);
      if (IsAttrChar(b)) {
        encoded += static_cast<char>(b);
      } else {
        encoded += '%';
        encoded += kHex[b >> 4];
        encoded += kHex[b & 0xF];
      }
    }
    i += step;
  }
  return "attachment; filename=\"" + fallback + "\"; filename*=UTF-8''" + encoded;
}

std::string NameWithoutExt(std::string_view name) {
  // A name whose only dot comes first, such as ".jpg", gives an empty stem.
  const size_t dot = name.rfind('.');
  return std::string(dot == std::string_view::npos ? name : name.substr(0, dot));
}

SourceOpener JudgedOpener(AccessCheck check) {
  // A user row's platform user never changes: an archive of many files
  // reads it once.
  struct Owners {
    std::mutex mu;
    std::unordered_map<int64_t, uint32_t> nasUids;
  };
  // std::function copies its target, and a mutex cannot be copied. The shared pointer makes all
  // copies of the opener use one table and one lock.
  auto owners = std::make_shared<Owners>();
  return [check, owners](int64_t ownerUserId, const std::string& path) -> int {
    std::optional<uint32_t> nasUid;
    {
      // The lock covers only the lookup, so a slow query does not hold up other downloads. Two
      // threads may both query the same owner; emplace then keeps the first entry.
      std::lock_guard lock(owners->mu);
      if (auto it = owners->nasUids.find(ownerUserId); it != owners->nasUids.end()) nasUid = it->second;
    }
    if (!nasUid) {
      std::optional<entity::User> owner = dao::UserDao.SelectById(ownerUserId);
      if (!owner) {
        // An unknown owner is not remembered, so the next open for that id asks the database
        // again.
        errno = EACCES;
        return -1;
      }
      nasUid = owner->NasUid;
      std::lock_guard lock(owners->mu);
      owners->nasUids.emplace(ownerUserId, *nasUid);
    }
    auto judged = JudgedPath::Judge(*nasUid, path, check, JudgedPath::Last::kFollow);
    if (!judged) {
      hublog::Errorf("download source refused, path: %s, err: %v", path, judged.error());
      // Set after the log call, which could itself change errno. A refusal becomes EACCES; other
      // failures keep their own code for the caller's log line.
      errno = JudgedPath::IsRefusal(judged.error()) ? EACCES : fileutil::ErrnoOf(judged.error());
      return -1;
    }
    return judged->OpenAt(O_RDONLY | O_NONBLOCK);
  };
}

PhotoDownloadService& PhotoDownloadService::Instance() {
  static PhotoDownloadService service(
      [](int64_t photoId) { PhotoService::Instance().ForceGenerateThumbnail(photoId); },
      JudgedOpener(hasFileReadAccess));
  return service;
}

PhotoDownloadService::PhotoDownloadService(ThumbnailMaker forceThumbnail, SourceOpener openSource)
    : forceThumbnail_(std::move(forceThumbnail)), openSource_(std::move(openSource)) {}

int PhotoDownloadService::Open(const std::string& path, std::optional<int64_t> ownerUserId) const {
  // Without an owner the path is opened with no access check. Pass kServiceFile only for paths the
  // service built itself, never for one that comes from a user's row.
  return ownerUserId ? openSource_(*ownerUserId, path) : OpenRead(path);
}

// DownloadOne reads the hook without a lock, so replacing it while requests run would be a data
// race.
void PhotoDownloadService::SetGrantHook(GrantHook hook) { grant_ = std::move(hook); }

void PhotoDownloadService::DownloadOne(hubweb::Context& c, int64_t userId, int64_t userPhotoId,
                                       const std::string& downType) const {
  std::optional<bo::UserPhoto> row = dao::UserPhotoDao.SelectDetailByUserPhotoId(userPhotoId);
  if (!row) {
    hublog::Errorf("DownloadOne photo:%d not found", userPhotoId);
    c.AbortWithStatus(404);
    return;
  }
  if (row->UserId != userId) {
    // With no hook installed this yields an empty permission, which the next test refuses just as
    // it refuses an error from the hook.
    hubmodel::Result<std::string> permission = grant_ ? grant_(userId, userPhotoId) : std::string();
    if (!permission || permission->empty()) {
      hublog::Errorf("DownloadOne userId:%d photo:%d forbidden", userId, userPhotoId);
      c.AbortWithStatus(403);
      return;
    }
  }
  if (row->LiveVideoId > 0) {
    // The archive carries the photo under its row's owner, so a caller with a grant still reads
    // the file with the owner's rights, not with their own.
    downLoadZip(c, {*row}, downType, NameWithoutExt(row->PhotoFileName));
    return;
  }
  std::string path = row->PhotoFilePath;
  std::string name = row->PhotoFileName;
  std::optional<int64_t> owner = row->UserId;
  if (downType == kCompress && hubutils::strings::ToLowerAscii(row->PhotoFileType) != "livp" &&
      row->PhotoCategory == "photo" && row->PhotoHasThumbnail > 0) {
    std::string thumb = common::GetThumbPath(row->PhotoUUID, "m");
    // Path, name and owner change together: the thumbnail is not the user's file and must not be
    // judged as one. When it is missing, the source goes out under its own name and nothing is
    // generated here.
    if (::access(thumb.c_str(), F_OK) == 0) {
      path = std::move(thumb);
      name = NameWithoutExt(row->PhotoFileName) + kCompressedSuffix;
      owner = kServiceFile;
    }
  }
  writeFile(c, path, name, owner);
}

void PhotoDownloadService::downLoadZip(hubweb::Context& c, const std::vector<bo::UserPhoto>& rows,
                                       const std::string& downType, const std::string& name) const {
  const auto videos = LiveVideos(rows);
  std::map<std::string, int> uses;
  auto numbered = [&uses](const std::string& entry) {
    // The counter is raised with each use: "a.jpg" three times gives "a.jpg", "a_1.jpg" and
    // "a_2.jpg". The extension keeps its dot, and a name without one gets the number at its end.
    const int earlier = uses[entry]++;
    if (earlier == 0) return entry;
    const size_t dot = entry.rfind('.');
    const std::string ext = dot == std::string::npos ? "" : entry.substr(dot);
    return NameWithoutExt(entry) + "_" + std::to_string(earlier) + ext;
  };
  auto open = [this](const std::string& path, std::optional<int64_t> owner) { return Open(path, owner); };
  StreamZip(
      c, rows, name + ".zip",
      [&](const bo::UserPhoto& row, std::vector<ZipItem>& items) {
        ZipItem main{row.PhotoFilePath, row.PhotoFileName, row.UserId};
        if (downType == kCompress && row.PhotoCategory == "photo" && row.PhotoHasThumbnail > 0) {
          main.path = common::GetThumbPath(row.PhotoUUID, "m");
          // The row switches to the thumbnail even when it is missing. If the generation leaves no
          // file, the later open fails and the photo is skipped; the source does not take its
          // place.
          if (::access(main.path.c_str(), F_OK) != 0) forceThumbnail_(row.PhotoId);
          main.name = NameWithoutExt(row.PhotoFileName) + kCompressedSuffix;
          main.owner = kServiceFile;
        }
        items.push_back(std::move(main));
        if (const entity::Photo* video = PresentLiveVideo(row, videos)) {
          items.push_back({video->FilePath, video->FileName, row.UserId});
        }
        // `items` holds just this row's photo and perhaps its video, so each name is counted once.
        // The photo comes first and takes the lower number if both share a name.
        for (ZipItem& item : items) item.name = numbered(item.name);
      },
      open);
}

void PhotoDownloadService::downLoadZipWithDirTree(hubweb::Context& c, const std::vector<bo::UserPhoto>& rows,
                                                  const std::string& downType, const std::string& name,
                                                  const std::string& basePath) const {
  const auto videos = LiveVideos(rows);
  const TreeNames names(basePath);
  // Trimming only decides whether the name is blank; a name with text keeps its outer spaces.
  const std::string attachment = hubutils::strings::TrimSpace(name).empty() ? "download" : name;
  auto open = [this](const std::string& path, std::optional<int64_t> owner) { return Open(path, owner); };
  StreamZip(
      c, rows, attachment + ".zip",
      [&](const bo::UserPhoto& row, std::vector<ZipItem>& items) {
        std::string source = row.PhotoFilePath;
        if (downType == kCompress && row.PhotoCategory == "photo" && row.PhotoHasThumbnail > 0 &&
            hubutils::strings::ToLowerAscii(row.PhotoFileType) != "livp") {
          std::string thumb = common::GetThumbPath(row.PhotoUUID, "m");
          struct stat st = {};
          if (::stat(thumb.c_str(), &st) == 0) {
            source = std::move(thumb);
          } else if (errno == ENOENT) {
            // The source stays selected for this archive, and the new thumbnail serves a later
            // one. Other stat errors also fall back to the source, but start no generation.
            forceThumbnail_(row.PhotoId);
          }
        }
        // A changed source means the thumbnail was chosen. Its entry name comes from the photo's
        // own folder, since the thumbnail's path says nothing about the user's tree.
        if (source != row.PhotoFilePath) {
          items.push_back({source,
                           names.InFolderOf(row.PhotoFilePath, NameWithoutExt(row.PhotoFileName) + kCompressedSuffix),
                           kServiceFile});
        } else if (std::optional<std::string> rel = names.Relative(source)) {
          items.push_back({source, *rel, row.UserId});
        }
        if (const entity::Photo* video = PresentLiveVideo(row, videos)) {
          if (std::optional<std::string> rel = names.Relative(video->FilePath)) {
            items.push_back({video->FilePath, *rel, row.UserId});
          }
        }
      },
      open);
}

void PhotoDownloadService::writeFile(hubweb::Context& c, const std::string& path, const std::string& name,
                                     std::optional<int64_t> ownerUserId) const {
  const std::string range(c.Header("Range"));
  if (range.empty()) {
    writeFileWithoutRange(c, path, name, ownerUserId);
    return;
  }
  // The stat is of what was opened: a name looked at twice could lead to
  // two different files.
  const int fd = Open(path, ownerUserId);
  if (fd < 0) {
    hublog::Errorf("fileStat %s error :%v ", path, fileutil::PathError("open", path, errno));
    c.AbortWithStatus(404);
    return;
  }
  SourceFile file(fd);
  struct stat st = {};
  // EISDIR stands here for anything that is not a regular file, so that one variable can tell the
  // 404 case from a failing fstat, which answers 416.
  const int err = ::fstat(fd, &st) != 0 ? errno : S_ISREG(st.st_mode) ? 0 : EISDIR;
  if (err != 0) {
    hublog::Errorf("fileStat %s error :%v ", path, fileutil::PathError("stat", path, err));
    c.AbortWithStatus(err == EISDIR ? 404 : 416);
    return;
  }
  hubmodel::Result<ByteRange> r = ParseRange(range, st.st_size);
  if (!r) {
    hublog::Errorf("ParseRange rangeHeader：%v, fileSize:%d error :%v ", range, static_cast<int64_t>(st.st_size),
                   r.error());
    c.AbortWithStatus(416);
    return;
  }
  // Both ends are included, hence the + 1: 200 to 999 is 800 bytes, and with a file of 1000 bytes
  // the Content-Range reads "bytes 200-999/1000".
  const uint64_t length = static_cast<uint64_t>(r->last - r->first + 1);
  c.SetHeader("Content-Disposition", AttachmentDisposition(name, true));
  c.SetHeader("Content-Type", "application/octet-stream");
  c.SetHeader("Content-Length", std::to_string(length));
  c.SetHeader("Content-Range", "bytes " + std::to_string(r->first) + "-" + std::to_string(r->last) + "/" +
                                   std::to_string(st.st_size));
  c.SetHeader("File-Size", std::to_string(st.st_size));
  c.SetHeader("Accept-Ranges", "bytes");
  c.SetHeader("Last-Modified", HttpDate(st.st_mtime));
  c.WriteHeader(206);
  c.Flush();
  // Moves the offset at which CopyOut starts reading. The 206 is already out by now, so a failure
  // can no longer become an error status.
  if (::lseek(fd, r->first, SEEK_SET) < 0) {
    hublog::Errorf("ParseRange error :%v ", fileutil::PathError("seek", path, errno));
    c.AbortConnection();
    return;
  }
  auto copied = CopyOut(fd, path, length, [&c](std::string_view b) { return c.Write(b); });
  if (!copied) {
    hublog::Errorf("io.CopyN error :%v ", copied.error());
    c.AbortConnection();
  }
}

void PhotoDownloadService::writeFileWithoutRange(hubweb::Context& c, const std::string& path,
                                                 const std::string& name,
                                                 std::optional<int64_t> ownerUserId) const {
  const int fd = Open(path, ownerUserId);
  if (fd < 0) {
    c.AbortWithStatus(404);
    return;
  }
  SourceFile file(fd);
  struct stat st = {};
  // Unlike the range answer, a failing fstat gives 404 here as well.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    c.AbortWithStatus(404);
    return;
  }
  c.SetHeader("Content-Disposition", AttachmentDisposition(name, true));
  c.SetHeader("Content-Type", "application/octet-stream");
  c.SetHeader("Content-Length", std::to_string(st.st_size));
  c.SetHeader("Last-Modified", HttpDate(st.st_mtime));
  c.WriteHeader(200);
  // The limit is the announced Content-Length: a file that has grown since fstat is cut there, and
  // one that has shrunk is an error that ends the connection. An empty file is answered without a
  // read.
  auto copied = CopyOut(fd, path, static_cast<uint64_t>(st.st_size), [&c](std::string_view b) { return c.Write(b); });
  if (!copied) {
    hublog::Errorf("io.Copy error :%v ", copied.error());
    c.AbortConnection();
  }
}

}  // namespace service
