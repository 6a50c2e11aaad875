#pragma once
// Media files leaving the library as HTTP downloads: one user photo as an
// attachment (with a single byte range), or several as one ZIP archive
// streamed into the answer while the files are read (zip_stream.h), flat
// with numbered repeats or keeping the folder tree below a base path.
//
// Every writing operation answers the request itself: a bare status without
// body on failure before the answer began; once the status and headers are
// out, a failure is logged and the answer is cut (Context::AbortConnection:
// no final chunk), so a client never takes a short archive or file for a
// whole one. The caller writes nothing after them.
//
// ZIP answers are always 200 with the whole archive; a "Range" header is
// not looked at. A source that cannot be opened, is no regular file or
// cannot be stat'ed is skipped (logged) before its header is written; so
// is a user file the source opener refuses (another user's file behind a
// link), and the archive stays valid without it.
// Memory stays flat: one source file open at a time, read in 64 KiB pieces.
//
// "Content-Disposition": a printable-ASCII attachment name without '"' or
// '\' goes out as is; any other name is sent as an ASCII fallback ("_" for
// each refused byte or character) plus filename*=UTF-8'' with the bytes
// percent-encoded, so no control byte ever enters the header.
//
// Safe from several threads once the grant hook is installed (SetGrantHook
// runs at start-up, before requests are served). Database failures raise
// as the data-access layer does.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/model/bo/user_photo.h"
#include "core/service/path_access.h"
#include "hubmodel/error.h"

namespace hubweb {
class Context;
}

namespace service {

// A single byte range, both ends included.
struct ByteRange {
  int64_t first = 0;
  int64_t last = 0;
  bool operator==(const ByteRange&) const = default;
};

// The range of a "Range" header over a file of `fileSize` bytes. The text
// must begin with "bytes=" and hold at most one "-"; an empty or non-numeric
// first piece reads 0 (so "bytes=-100" is bytes 0 to 100, not a suffix), an
// absent or empty second piece is the last byte, a non-numeric one reads 0.
// An error when first < 0, last > fileSize - 1 or last < first (so any
// range of an empty file). Never throws.
hubmodel::Result<ByteRange> ParseRange(std::string_view header, int64_t fileSize);

// The "Content-Disposition" value for `name`: `quoted` puts a plain name
// between double quotes (single-file answers), otherwise it goes bare (ZIP
// answers). See the header comment for the fallback form.
std::string AttachmentDisposition(std::string_view name, bool quoted);

// The name without its last extension (from the last "."); "a.tar.gz"
// gives "a.tar", "README" stays.
std::string NameWithoutExt(std::string_view name);

// Opens the file `path` of library user `ownerUserId` for reading; the
// descriptor (the caller closes it), or -1 with errno set.
using SourceOpener = std::function<int(int64_t ownerUserId, const std::string& path)>;

// The opener of the service: the owner's platform user (its `user` row)
// must be granted `check` on `path` where it really leads (JudgedPath,
// links followed), and the file is then opened through the judged folder
// (O_RDONLY | O_NONBLOCK, so a FIFO never hangs the open). A refusal or an
// unknown user gives EACCES. Thread-safe.
SourceOpener JudgedOpener(AccessCheck check);

class PhotoDownloadService {
 public:
  // The process-wide service (thumbnails through PhotoService, sources
  // through JudgedOpener(hasFileReadAccess)).
  static PhotoDownloadService& Instance();

  // Regenerates every thumbnail of the photo `photoId`.
  using ThumbnailMaker = std::function<void(int64_t photoId)>;
  // The permission text of library user `userId` on another user's user
  // photo `userPhotoId` (empty: none); an error counts as none.
  using GrantHook = std::function<hubmodel::Result<std::string>(int64_t userId, int64_t userPhotoId)>;

  // Every user file (a photo's or video's source) is opened through
  // `openSource` as its user photo's owner; the service's own thumbnails
  // are opened as they are.
  PhotoDownloadService(ThumbnailMaker forceThumbnail, SourceOpener openSource);

  // Installs the album grant check. Until one is installed every caller
  // other than the owner is refused.
  void SetGrantHook(GrantHook hook);

  // Writes user photo `userPhotoId` for library user `userId`: 404 when it
  // does not exist, 403 unless the caller owns it or the grant hook gives a
  // permission. A live photo (live video id above 0) goes out as the ZIP
  // "<file name without extension>.zip" with its video; otherwise the
  // source file under its name, or with "compress" the "m" thumbnail of a
  // photo (not "livp", thumbnail state above 0, file present) as
  // "<name without extension>_compressed.jpeg". Through writeFile.
  void DownloadOne(hubweb::Context& c, int64_t userId, int64_t userPhotoId, const std::string& downType) const;

  // The ZIP "<name>.zip" of `rows`, in order, entries at the top under their
  // file names; a name used before becomes "<stem>_<n><ext>" (n = earlier
  // uses). Each row's live video (found and present on disk) follows it.
  // With "compress" a photo with thumbnail state above 0 goes as its "m"
  // thumbnail "<stem>_compressed.jpeg" (regenerated first when missing).
  // No entry at all gives a valid empty archive.
  void downLoadZip(hubweb::Context& c, const std::vector<bo::UserPhoto>& rows, const std::string& downType,
                   const std::string& name) const;

  // As downLoadZip without the name table, entries named by their path
  // relative to `basePath` (both cleaned): a path not below it, or one that
  // would be absolute or hold "..", goes under its base name. "compress"
  // skips "livp" and sends the source when the thumbnail is missing (it is
  // regenerated for a later download). A `name` that is blank gives
  // "download".
  void downLoadZipWithDirTree(hubweb::Context& c, const std::vector<bo::UserPhoto>& rows,
                              const std::string& downType, const std::string& name,
                              const std::string& basePath) const;

  // The file at `path` as the attachment `name`, opened as a file of
  // library user `ownerUserId` (through the source opener), or as it is
  // without one (a thumbnail of the service's own): with a "Range" header 206 and
  // the range (404 for a file that cannot be opened or is no regular file,
  // 416 for a failing stat or a bad range), else writeFileWithoutRange.
  void writeFile(hubweb::Context& c, const std::string& path, const std::string& name,
                 std::optional<int64_t> ownerUserId) const;
  // The whole file with status 200; 404 when it cannot be opened or is no
  // regular file.
  void writeFileWithoutRange(hubweb::Context& c, const std::string& path, const std::string& name,
                             std::optional<int64_t> ownerUserId) const;

 private:
  // The opened file (-1 with errno on failure), as writeFile takes
  // `ownerUserId`.
  int Open(const std::string& path, std::optional<int64_t> ownerUserId) const;

  ThumbnailMaker forceThumbnail_;
  SourceOpener openSource_;
  GrantHook grant_;
};

}  // namespace service
