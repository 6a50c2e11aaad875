/*
 * Adds photo rows and user entries for files found on disk, and removes them again for files that
 * are gone. A single new path is saved once and then given to the users whose folders contain it.
 * A copied folder is walked for one user, and records below it that the walk did not account for
 * are removed afterwards. Removals by ids, by path and after a walk all end in removeRecords,
 * which clears dependent rows before the photo rows.
 */
#include "core/service/photo_records.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <set>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/common/common.h"
#include "core/common/path_check.h"
#include "core/mq/producer/producer.h"
#include "core/service/photo_dirs.h"
#include "core/service/photo_service.h"
#include "core/service/read_access.h"
#include "core/service/user_photo_service.h"
#include "core/storage/dao/album_user_photo.h"
#include "core/storage/dao/concurrency.h"
#include "core/storage/dao/context.h"
#include "core/storage/dao/face_task_log.h"
#include "core/storage/dao/photo.h"
#include "core/storage/dao/user_folder.h"
#include "core/storage/dao/user_photo.h"
#include "core/storage/dao/user_photo_tag.h"
#include "core/util/fileutil/fileutil.h"
#include "core/util/sdatetime/sdatetime.h"
#include "hublog/log.h"
#include "hubmodel/bizerror/bizerror.h"

namespace service {
namespace {

using hubmodel::Error;
using hubmodel::Fail;
using hubmodel::Status;

// Chunk size for the live-video cleanup in removeRecords; the other deletions there pass their
// whole id list in one call.
constexpr int kRemovalChunk = 1500;

// Folds seconds and nanoseconds into whole milliseconds, cutting off the rest: 12 s and 345678901
// ns give 12345 ms.
sdatetime::StrDateTime ModDate(const struct stat& info) {
  return sdatetime::FromTime(sdatetime::Time{std::chrono::milliseconds(int64_t{info.st_mtim.tv_sec} * 1000 +
                                                                       info.st_mtim.tv_nsec / 1000000)});
}

// An error without a business error attached counts as a real failure, so the scan logs it.
bool IsUnsupported(const Error& err) {
  const hubmodel::bizerror::BizError* biz = err.Biz();
  return biz != nullptr && *biz == hubmodel::bizerror::ErrEditFormatNotSupported;
}

// One step of the removal sequence: a failure (already logged with its stack)
// never stops the steps after it.
void Step(const std::function<void()>& step) {
  try {
    step();
  } catch (...) {
    (void)common::ErrFromRecover(std::current_exception());
  }
}

// Covers failures that come back as a status; Step sees just the thrown ones, so calls returning a
// status need both.
void LogFailure(const Status& st, const char* what) {
  if (!st) hublog::Errorf("%s error: %v", what, st.error());
}

std::vector<int64_t> IdsOf(const std::vector<entity::UserPhoto>& rows) {
  std::vector<int64_t> ids;
  ids.reserve(rows.size());
  for (const auto& r : rows) ids.push_back(r.Id);
  return ids;
}

// The walk of one copied folder for one user.
class CopiedFolderScan {
 public:
  CopiedFolderScan(PhotoService& photos, UserPhotoService& userPhotos, std::stop_token ctx, int64_t userId,
                   uint32_t nasUid, const std::string& dir, std::string root)
      : photos_(photos),
        userPhotos_(userPhotos),
        ctx_(std::move(ctx)),
        userId_(userId),
        dir_(dir),
        root_(std::move(root)),
        access_(nasUid, root_) {}

  // The walk's error; on success the seen photo ids and the record paths
  // whose records must stay though unseen are filled.
  Status Walk() {
    std::vector<std::string> unseen;
    Status walked = fileutil::Walk(
        root_, [this](const std::string& p, const struct stat* i, const Error* e) { return Visit(p, i, e); },
        &unseen);
    // Translated to record paths because Kept compares them with the file paths stored in the
    // database.
    for (const std::string& path : unseen) kept_.push_back(RecordPath(path));
    return walked;
  }

  // Ids of the records at or below the folder that the walk neither met nor
  // left out on purpose.
  std::vector<int64_t> Stale() const {
    // Call this after a successful Walk: before it, seen_ and kept_ are empty and every record of
    // the folder would come out as stale.
    std::vector<int64_t> stale;
    for (const entity::Photo& p : dao::PhotoDao.ListPhotoIdByDir(dir_)) {
      if (!seen_.contains(p.Id) && !Kept(p.FilePath)) stale.push_back(p.Id);
    }
    return stale;
  }

 private:
  // The path the user sees: the given folder in place of the resolved one.
  std::string RecordPath(const std::string& walked) const {
    // With dir_ "/a/link" resolved to root_ "/b/pics", the walked "/b/pics/x.jpg" is recorded as
    // "/a/link/x.jpg". A path the replacement does not apply to is used as walked.
    return common::ReplaceDirPrefix(walked, root_, dir_).value_or(walked);
  }

  // A place the user may not read is left out, and so are its records.
  bool Refused(const std::string& path) {
    // The root is exempt from the check, so a refusal concerns one place below it and does not end
    // the whole walk.
    if (path == root_ || access_.Allowed(path)) return false;
    kept_.push_back(RecordPath(path));
    return true;
  }

  bool Kept(const std::string& filePath) const {
    for (const std::string& k : kept_) {
      if (common::PathWithin(filePath, k)) return true;
    }
    return false;
  }

  Status Visit(const std::string& path, const struct stat* info, const Error* err) {
    // Must come first: the code below dereferences info, which is relied on only when no error was
    // passed.
    if (err != nullptr) {
      hublog::Errorf("Error accessing path %q: %v", path, *err);
      return Fail(*err);
    }
    const bool dir = S_ISDIR(info->st_mode);
    // A matching directory is skipped with its whole subtree and a matching file is passed over,
    // in both cases without an entry in seen_ or kept_.
    if (fileutil::IsApplePhotosLibraryDir(dir ? path + "/" : path)) return dir ? Fail(fileutil::SkipDir) : Status();
    if (dir) return Refused(path) ? Fail(fileutil::SkipDir) : Status();
    // Ordinary files rely on the check made for their directory. A symbolic link can lead out of
    // it, so it is asked about on its own; lstat is needed because stat would describe the target.
    struct stat link;
    if (::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode) && Refused(path)) return {};
    const std::string recordPath = RecordPath(path);
    // Database reads may throw. The exception is turned into an error here, so it reaches the walk
    // as a result instead of unwinding through it.
    try {
      VisitFile(path, recordPath, *info);
    } catch (...) {
      std::optional<Error> e = common::ErrFromRecover(std::current_exception());
      Error cause = e ? *e : Error("unknown panic");
      hublog::WithError(cause.Text()).Errorf("scan folder error: %s, fila path: %s", cause.Text(), recordPath);
      return Fail(cause);
    }
    return {};
  }

  void VisitFile(const std::string& path, const std::string& recordPath, const struct stat& info) {
    // The library tests use the resolved path, while the photo is saved under the path the user
    // sees.
    const bool isCollect = fileutil::IsApplePhotosLibraryOriginalDir(path) && IsAppleFavoritePhoto(path);
    hubmodel::Result<entity::Photo> photo = photos_.Save(recordPath);
    if (!photo) {
      if (!IsUnsupported(photo.error())) hublog::Errorf("scan photo error: %v, path: %q", photo.error(), recordPath);
      return;
    }
    // Marked before the user entry is created: if Create fails, the photo still counts as met and
    // its record is not removed as stale.
    seen_.insert(photo->Id);
    auto up = userPhotos_.Create(dao::WithStop({}, ctx_), userId_, *photo, ModDate(info), "folder", isCollect);
    if (!up) return;
    photos_.GenerateThumbnail(photo->Id);
    if (up->Id == 0) hublog::Errorf("SendPhotoCreatedMsg id 0");
    producer::SendPhotoCreatedMsg(userId_, photo->Id, up->Id);
  }

  PhotoService& photos_;
  UserPhotoService& userPhotos_;
  const std::stop_token ctx_;
  const int64_t userId_;
  // A reference, so the string given to the constructor must outlive the scan.
  const std::string& dir_;
  // Must stay declared before access_, which is built from it; members are initialized in
  // declaration order.
  const std::string root_;
  ReadAccess access_;
  std::unordered_set<int64_t> seen_;
  // Record paths left alone with everything below them: refused places and
  // entries the walk could not examine.
  std::vector<std::string> kept_;
};

}  // namespace

PhotoRecords& PhotoRecords::Instance() {
  static PhotoRecords service(PhotoService::Instance(), UserPhotoService::Instance());
  return service;
}

PhotoRecords::PhotoRecords(PhotoService& photos, UserPhotoService& userPhotos)
    : photos_(photos), userPhotos_(userPhotos) {}

hubmodel::Result<entity::Photo> PhotoRecords::savePhoto(const std::string& path, bool overwrite) const {
  if (std::optional<entity::Photo> existing = dao::PhotoDao.SelectByFilePath(path)) {
    // Without overwrite a known path returns its row unchanged. With it, the old photo is cleaned
    // up first and the file is then prepared afresh.
    if (!overwrite) return *existing;
    photos_.cleanInvalidPhoto(*existing);
  }
  auto prepared = photos_.BuildPreparePhoto(path);
  if (!prepared) return std::unexpected(prepared.error());
  // A non-zero id means the prepared photo already has a row, so saving it again is skipped.
  if (prepared->photo.Id != 0) return prepared->photo;
  if (Status st = photos_.SavePreparePhoto(prepared->photo); !st) return std::unexpected(st.error());
  return prepared->photo;
}

Status PhotoRecords::newPhotoByPath(const std::string& path, bool overwrite) const {
  hubmodel::Result<entity::Photo> photo = savePhoto(path, overwrite);
  if (!photo) return Fail(photo.error());
  struct stat info;
  if (::stat(path.c_str(), &info) != 0) {
    // Copied at once, since the database work in deleteByPhotoDir may change errno before the
    // error is built.
    const int err = errno;
    // The file can vanish between the save and this check; its records, the one just saved
    // included, are then removed. Other stat errors leave the records in place.
    if (err == ENOENT) deleteByPhotoDir(path);
    return Fail(fileutil::PathError("stat", path, err));
  }
  const sdatetime::StrDateTime date = ModDate(info);

  // Users already given the photo. Someone with both "/a" and "/a/b" as folders gets one entry for
  // "/a/b/x.jpg"; after a failed Create the user is not added, so a further matching folder tries
  // again.
  std::set<int64_t> served;
  for (const entity::UserFolder& folder : dao::UserFolderDao.ListAll()) {
    // The added "/" keeps the match on whole components: folder "/a/pics" takes "/a/pics/x.jpg"
    // but not "/a/pics2/x.jpg".
    if (served.contains(folder.UserId) || !path.starts_with(folder.FolderPath + "/")) continue;
    auto up = userPhotos_.Create({}, folder.UserId, *photo, date, "monitor", false);
    if (!up) {
      hublog::Errorf("NewPhotoByPath created error: %s, user id: %d, file: %s", up.error(), folder.UserId, path);
      continue;
    }
    photos_.GenerateThumbnail(photo->Id);
    served.insert(folder.UserId);
    if (up->Id == 0) hublog::Errorf("SendPhotoCreatedMsg id 0");
    producer::SendPhotoCreatedMsg(folder.UserId, photo->Id, up->Id);
  }
  return {};
}

Status PhotoRecords::findNewPhotoByScanDir(std::stop_token ctx, int64_t userId, uint32_t nasUid,
                                           const std::string& dir) const {
  int err = 0;
  std::optional<std::string> root = RealPath(dir, &err);
  if (!root) hublog::Errorf("Error Readlink path %q: %v", dir, fileutil::PathError("lstat", dir, err));
  // An unresolved folder is walked as given: the walk then fails on it.
  CopiedFolderScan scan(photos_, userPhotos_, ctx, userId, nasUid, dir, root.value_or(dir));
  // Returning here is what protects the records after a failed walk: files it had not reached
  // would otherwise look stale and lose their rows.
  if (Status walked = scan.Walk(); !walked) {
    hublog::Errorf("filepath.Walk is fail err:%v userId:%v", walked.error(), userId);
    return walked;
  }
  removeRecords(std::move(ctx), scan.Stale());
  return {};
}

void PhotoRecords::deleteByPhotoIds(std::span<const int64_t> photoIds) const { removeRecords({}, photoIds); }

// The path may name a folder or a single file; newPhotoByPath uses it for a file that has
// disappeared.
void PhotoRecords::deleteByPhotoDir(const std::string& path) const {
  std::vector<int64_t> ids;
  for (const entity::Photo& p : dao::PhotoDao.ListPhotoByDirOrPath(path)) ids.push_back(p.Id);
  removeRecords({}, ids);
}

void PhotoRecords::removeRecords(std::stop_token ctx, std::span<const int64_t> photoIds) const {
  if (photoIds.empty()) return;
  // Read before any deletion, because the messages at the end need the user, photo and entry ids
  // of rows that are gone by then.
  std::vector<entity::UserPhoto> ups;
  Step([&] { ups = dao::UserPhotoDao.ListByPhotoIds(photoIds); });
  const std::vector<int64_t> upIds = IdsOf(ups);
  if (!upIds.empty()) {
    Step([&] {
      LogFailure(dao::faceTaskLogDao.BatchDeleteFaceTaskLogsByUserPhotoID(upIds), "BatchDeleteFaceTaskLogs");
    });
  }
  // Run even when the photos have no entries of their own: a paired video
  // has none, and the stills showing it must not point at a missing row.
  const dao::Context context = dao::WithStop({}, ctx);
  Step([&] {
    LogFailure(dao::concurrencyExecIn(
                   [&](std::span<const int64_t> ids) { return dao::UserPhotoDao.BatchCleanLiveVideoId(context, ids); },
                   photoIds, kRemovalChunk),
               "BatchCleanLiveVideoId");
  });
  // Album and tag links go before the user photos they refer to, and those before the photo rows,
  // so an interruption between steps does not leave links to entries already deleted.
  if (!upIds.empty()) {
    Step([&] { dao::AlbumUserPhotoDao.DeleteByUserPhotoIds(upIds); });
    Step([&] { dao::UserPhotoTagDao.DeleteByUserPhotoIds(upIds); });
    Step([&] { dao::UserPhotoDao.DeleteByIds(upIds); });
  }
  Step([&] { dao::PhotoDao.DeleteByIds(photoIds); });
  for (const entity::UserPhoto& up : ups) producer::SendUserPhotoDeletedMsg(up.UserId, up.PhotoId, up.Id);
}

}  // namespace service
