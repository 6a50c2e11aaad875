#include "core/util/livp/unpack.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <vector>

#include "core/common/file_types.h"
#include "core/util/fileutil/fileutil.h"
#include "hubfmt/printf.h"
#include "hubutils/fd/unique_fd.h"
#include "hubutils/uuid/uuid.h"

namespace livp {
namespace {

using hubmodel::Error;
using hubmodel::Fail;
using hubmodel::Result;
using hubmodel::Status;
using hubutils::fd::UniqueFd;

constexpr std::string_view kPartialPrefix = ".livp-part-";

// One pass over the entries of a ZIP. libarchive's seekable ZIP reader
// takes the entries from the central directory, so a damaged one fails at
// the first header.
class ZipReader {
 public:
  static Result<ZipReader> Open(const ZipSource& source) {
    ZipReader r(source);
    archive* a = r.a_.get();
    if (a == nullptr) return Fail(Error("zip: out of memory"));
    archive_read_support_format_zip_seekable(a);
    int rc = source.path.empty() ? archive_read_open_memory(a, source.bytes.data(), source.bytes.size())
                                 : archive_read_open_filename(a, source.path.c_str(), 64 * 1024);
    if (rc != ARCHIVE_OK) return Fail(r.ArchiveError());
    return r;
  }

  // The next entry, valid until the next call; null after the last.
  Result<archive_entry*> Next() {
    archive_entry* entry = nullptr;
    int rc = archive_read_next_header(a_.get(), &entry);
    if (rc == ARCHIVE_EOF) return nullptr;
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return Fail(ArchiveError());
    return entry;
  }

  // Copies the current entry's content to `fd` (written as `path`): its
  // length, or ErrNotLivePhoto once it would pass `limit` (nothing past
  // the limit is written).
  Result<uint64_t> CopyData(int fd, const std::string& path, uint64_t limit) {
    std::array<char, 64 * 1024> buf;
    uint64_t total = 0;
    for (;;) {
      la_ssize_t n = archive_read_data(a_.get(), buf.data(), buf.size());
      if (n < 0) return Fail(ArchiveError());
      if (n == 0) return total;
      if (static_cast<uint64_t>(n) > limit - total) return Fail(ErrNotLivePhoto());
      total += static_cast<uint64_t>(n);
      if (Status s = fileutil::WriteAll(fd, std::string_view(buf.data(), static_cast<size_t>(n)), path); !s) {
        return Fail(s.error());
      }
    }
  }

 private:
  struct Free {
    void operator()(archive* a) const { archive_read_free(a); }
  };
  explicit ZipReader(const ZipSource& source)
      : a_(archive_read_new()), name_(source.path.empty() ? "<memory>" : source.path) {}

  Error ArchiveError() const {
    const char* text = archive_error_string(a_.get());
    return Error(hubfmt::Sprintf("zip %s: %s", name_, text != nullptr ? text : "unreadable archive"));
  }

  std::unique_ptr<archive, Free> a_;
  std::string name_;
};

Result<int> CountEntries(const ZipSource& source) {
  auto zip = ZipReader::Open(source);
  if (!zip) return Fail(zip.error());
  int n = 0;
  for (;;) {
    auto entry = zip->Next();
    if (!entry) return Fail(entry.error());
    if (*entry == nullptr) return n;
    ++n;
  }
}

bool IsRegularFile(archive_entry* entry) {
  return archive_entry_filetype(entry) == AE_IFREG && archive_entry_hardlink(entry) == nullptr &&
         archive_entry_symlink(entry) == nullptr;
}

// The destination folder, made and opened when the first member is written.
class Folder {
 public:
  explicit Folder(std::string path) : path_(std::move(path)) {}

  const std::string& Path() const { return path_; }

  Result<int> Fd(const std::string& firstMember) {
    if (fd_.Valid()) return fd_.Get();
    if (Status s = fileutil::CreateDirIfNotExist(firstMember); !s) return Fail(s.error());
    fd_ = UniqueFd(::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd_.Valid()) return Fail(fileutil::PathError("open", path_, errno));
    return fd_.Get();
  }

 private:
  std::string path_;
  UniqueFd fd_;
};

// Writes the current entry as `name` inside the folder: into a fresh
// temporary file there (O_EXCL and O_NOFOLLOW: nothing already in the folder
// is opened), renamed over the name once whole, so a concurrent reader never
// sees a partial member. The temporary file goes on every failure.
Result<uint64_t> WriteMember(ZipReader& zip, Folder& folder, const std::string& name, uint64_t limit) {
  const std::string path = folder.Path() + "/" + name;
  auto dirFd = folder.Fd(path);
  if (!dirFd) return Fail(dirFd.error());
  const std::string partial = std::string(kPartialPrefix) + hubutils::uuid::NewV4();
  UniqueFd out(::openat(*dirFd, partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!out.Valid()) return Fail(fileutil::PathError("open", folder.Path() + "/" + partial, errno));
  auto copied = zip.CopyData(out.Get(), path, limit);
  Status done = copied ? Status{} : Fail(copied.error());
  if (done && ::close(out.Release()) != 0) done = Fail(fileutil::PathError("close", path, errno));
  if (done && ::renameat(*dirFd, partial.c_str(), *dirFd, name.c_str()) != 0) {
    done = Fail(fileutil::PathError("rename", path, errno));
  }
  if (!done) {
    ::unlinkat(*dirFd, partial.c_str(), 0);
    return Fail(done.error());
  }
  return *copied;
}

// The members written by one unpacking; those not chosen are removed when
// it ends, whichever way.
class Written {
 public:
  explicit Written(const LivePhoto& chosen) : chosen_(chosen) {}
  Written(const Written&) = delete;
  Written& operator=(const Written&) = delete;
  ~Written() {
    for (const std::string& path : paths_) {
      if (path != chosen_.PhotoFilePath && path != chosen_.VideoFilePath) (void)fileutil::Remove(path, "livp Extract");
    }
  }
  void Add(std::string path) { paths_.push_back(std::move(path)); }

 private:
  const LivePhoto& chosen_;
  std::vector<std::string> paths_;
};

}  // namespace

bool IsMemberName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find_first_of(std::string_view("/\\\0", 3)) ==
                                                                std::string_view::npos;
}

bool IsPartialName(std::string_view name) { return name.starts_with(kPartialPrefix); }

void Choose(LivePhoto& live, const std::string& path, const MemberInfo& info) {
  if (common::PhotoExtensions().contains(info.FileType)) {
    live.PhotoFilePath = path;
    live.PhotoFileType = info.FileType;
  } else if (info.FileType == "mov") {
    live.VideoFilePath = path;
  }
}

Result<LivePhoto> Unpack(const ZipSource& source, const std::string& folderPath, const Caps& caps,
                         const Inspect& inspect) {
  auto count = CountEntries(source);
  if (!count) return Fail(count.error());
  if (*count < 2) return Fail(ErrNotLivePhoto());
  auto zip = ZipReader::Open(source);
  if (!zip) return Fail(zip.error());

  LivePhoto live;
  live.FilePath = source.path;
  Written written(live);
  Folder folder(folderPath);
  std::string reference;
  uint64_t total = 0;
  for (int position = 0;; ++position) {
    auto entry = zip->Next();
    if (!entry) return Fail(entry.error());
    if (*entry == nullptr) break;
    const char* raw = archive_entry_pathname(*entry);
    const std::string name = raw != nullptr ? raw : "";
    if (!IsMemberName(name) || !IsRegularFile(*entry)) continue;

    const uint64_t limit = std::min(caps.member, caps.total - std::min(caps.total, total));
    if (archive_entry_size_is_set(*entry) && static_cast<uint64_t>(archive_entry_size(*entry)) > limit) {
      return Fail(ErrNotLivePhoto());
    }
    auto size = WriteMember(*zip, folder, name, limit);
    if (!size) return Fail(size.error());
    total += *size;
    const std::string path = folderPath + "/" + name;
    written.Add(path);

    auto info = inspect(path);
    if (!info) return Fail(info.error());
    if (info->ContentIdentifier.empty()) return Fail(ErrNotLivePhoto());
    if (position == 0) reference = info->ContentIdentifier;
    if (info->ContentIdentifier != reference) return Fail(ErrNotLivePhoto());

    Choose(live, path, *info);
    if (!live.PhotoFilePath.empty() && !live.VideoFilePath.empty()) break;
  }
  if (live.PhotoFilePath.empty() || live.VideoFilePath.empty()) return Fail(ErrNotLivePhoto());
  // A copy, not a move: `written` still reads the chosen paths when it goes.
  return Result<LivePhoto>(live);
}

}  // namespace livp
