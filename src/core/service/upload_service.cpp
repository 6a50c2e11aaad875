/*
 * Takes files that already lie in a folder on disk into the photo store, along three roads:
 * BatchHandle (road 1) moves them to a target folder, while Upload2FolderNotice and
 * DeviceUpload2FolderNotice (roads 2 and 3) give them their final name inside the folder named in
 * the request. Each road settles its folder before it touches a file, runs the files one by one
 * through RunItem, and then hands the collected user photo ids to AlbumStep. For a new file the
 * order is checks, record, date, move, file times, photo row, user photo row; the rows come after
 * the move because they store the final path. Moves go through MoveToFreeName, whose name lock has
 * to outlive the row writes.
 */
#include "core/service/upload_service.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <exception>
#include <utility>

#include "core/common/path_check.h"
#include "core/locks/locks.h"
#include "core/service/device_service.h"
#include "core/service/path_access.h"
#include "core/service/photo_service.h"
#include "core/service/user_album_service.h"
#include "core/service/user_config_service.h"
#include "core/service/user_photo_service.h"
#include "core/storage/dao/device.h"
#include "core/storage/dao/photo.h"
#include "core/storage/dao/user.h"
#include "core/storage/dao/user_photo.h"
#include "core/util/fileutil/fileutil.h"
#include "core/util/image/image.h"
#include "hublog/log.h"
#include "hubmodel/bizerror/bizerror.h"

namespace service {
namespace {

namespace bizerror = hubmodel::bizerror;
using hubmodel::Fail;
using hubmodel::Result;
using hubmodel::Status;

// Ending of a pending upload's name on road 1. handle() strips it before anything else reads the
// file: "a.jpg.~#0" becomes "a.jpg".
constexpr std::string_view kSuffix = ".~#0";
// Free names a move tries before it gives up: each one lost was taken by
// another writer between the choice and the move.
constexpr int kMoveAttempts = 16;

bizerror::BizError ErrFileNotExist() { return bizerror::NotFound("文件不存在"); }

// The root is a case of its own, since joining "/" and "a.jpg" the plain way would give "//a.jpg",
// which no longer equals the same path written with one slash in comparisons and lock keys.
std::string Join(const std::string& dir, const std::string& name) {
  return dir == "/" ? "/" + name : dir + "/" + name;
}

// Whole milliseconds, the rest cut off: 5 s and 123456789 ns give 5123 ms. A time written back
// with SetFileTimes therefore loses its part below a millisecond.
sdatetime::Time ModTimeOf(const struct stat& st) {
  return sdatetime::Time{std::chrono::milliseconds(int64_t{st.st_mtim.tv_sec} * 1000 + st.st_mtim.tv_nsec / 1000000)};
}

// An upload is taken only as the regular file it is: a link (to another
// user's photo, say) would be followed by the hash, the record builder and
// the move, and a FIFO or device would hang or feed them. Such an item is
// 400 "bad request" and stays where it is. One that cannot be looked at is
// left to the caller's own status read, which answers it as before.
hubmodel::Status TakeableUpload(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return {};
  if (!S_ISREG(st.st_mode)) {
    hublog::Errorf("upload %s refused: not a regular file", path);
    return Fail(bizerror::ErrBadRequest);
  }
  return {};
}

// The file's status; a missing file is 404 "文件不存在".
Result<struct stat> StatUpload(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return st;
  // Saved at once, because later library calls may overwrite errno.
  const int err = errno;
  if (err == ENOENT) return Fail(ErrFileNotExist());
  return Fail(fileutil::PathError("stat", path, err));
}

// Sets the access time and the modification time, both to `t`.
Status SetFileTimes(const std::string& path, sdatetime::Time t) {
  const int64_t ms = t.time_since_epoch().count();
  int64_t sec = ms / 1000;
  int64_t rest = ms % 1000;
  // Division rounds toward zero, but tv_nsec may not be negative, so a time before 1970 borrows a
  // second: -1500 ms splits into -1 s and -500 ms, which becomes -2 s and 500 ms.
  if (rest < 0) {
    rest += 1000;
    --sec;
  }
  const struct timespec times[2] = {{sec, rest * 1000000}, {sec, rest * 1000000}};
  if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) return Fail(fileutil::PathError("chtimes", path, errno));
  return {};
}

// A file moved to its free name, with the lock of that name unless the
// caller holds it already.
struct Placed {
  std::string Path;
  // Empty when the file stayed where it was or the caller already holds the lock. Otherwise it is
  // released with this object, so callers keep the Placed alive until the rows with the new path
  // are written.
  std::optional<locks::Guard> Lock;
};

// Moves `from` to a free name for `wanted` without ever replacing a file. A
// file that is `wanted` already stays where it is. `held` is the path whose
// lock the caller holds (key locks are not reentrant).
Result<Placed> MoveToFreeName(const std::string& from, const std::string& wanted, const std::string& held) {
  if (from == wanted) return Placed{from, std::nullopt};
  for (int attempt = 0; attempt < kMoveAttempts; ++attempt) {
    // The name is chosen first and locked second, so another writer can take it in between. The
    // rename then fails with EEXIST, the lock of this round is released, and the next round
    // chooses again.
    Result<std::string> dest = fileutil::GetNewNameIfPresent(wanted);
    if (!dest) return Fail(dest.error());
    Placed placed{*dest, std::nullopt};
    // Locking the held path a second time would block this thread on itself.
    if (*dest != held) placed.Lock.emplace(locks::FileNameLock(*dest));
    // RENAME_NOREPLACE makes the test for an existing file and the move one atomic step; a plain
    // rename would silently overwrite a file that appeared after the name was chosen.
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, dest->c_str(), RENAME_NOREPLACE) == 0) return placed;
    const int err = errno;
    // Only a taken name is worth another round. Other errors, such as a vanished source or a
    // target on another file system, would come back the same.
    if (err != EEXIST) return Fail(fileutil::PathError("rename", from, err));
  }
  return Fail(fileutil::PathError("rename", from, EEXIST));
}

// Deletes whatever still lies at the source path when a road-1 file is done.
class SourceCleanup {
 public:
  // Keeps a reference, not a copy: the string must outlive this object, and the destructor works
  // on the value it has by then. handle() relies on this when it changes `source` after stripping
  // the suffix.
  explicit SourceCleanup(const std::string& path) : path_(path) {}
  ~SourceCleanup() {
    struct stat st {};
    // A file renamed to another path is no longer found here, so nothing is deleted. The result is
    // dropped because a destructor has no way to return it.
    if (::lstat(path_.c_str(), &st) == 0) (void)fileutil::Remove(path_, "uploadCleanTmp");
  }
  SourceCleanup(const SourceCleanup&) = delete;
  SourceCleanup& operator=(const SourceCleanup&) = delete;

 private:
  const std::string& path_;
};

// Whether the device folder is one GetPhotoTargetDir would join, and safe.
bool DeviceDirUsable(const UploadContext& upload) {
  // With neither a device id nor a device name, the folder name is not looked at.
  if (upload.deviceId.empty() && upload.deviceName.empty()) return true;
  const std::string& dir = upload.deviceDir;
  // Must stay in step with GetPhotoTargetDir. Mode 4 joins the folder whatever it is; mode 3
  // leaves out "DCIM" and what lies below it. So in mode 3 "DCIM/Camera" passes unchecked because
  // it is not used, while "DCIMX" is checked.
  const bool joined =
      upload.folderManageMode == 4 || (upload.folderManageMode == 3 && dir != "DCIM" && !dir.starts_with("DCIM/"));
  return !joined || IsRelativeDownward(dir);
}

// Both names end up as the last part of a path built by Join, so each has to pass by itself. The
// stripped form needs its own check because the suffix can hide a bad name: "...~#0" leaves "..".
bool NamesUsable(const req::File& file) {
  if (!IsUploadFileName(file.FileName) || !IsUploadFileName(file.OriginalName)) return false;
  // The name left after the upload suffix goes must be one as well.
  return !std::string_view(file.FileName).ends_with(kSuffix) ||
         IsUploadFileName(std::string_view(file.FileName).substr(0, file.FileName.size() - kSuffix.size()));
}

// The first of the user's user photos that holds one of `photos`.
std::optional<entity::UserPhoto> FirstUserPhoto(int64_t userId, const std::vector<entity::Photo>& photos) {
  std::vector<int64_t> ids;
  ids.reserve(photos.size());
  for (const entity::Photo& p : photos) ids.push_back(p.Id);
  // No photo with that hash means no user photo either, so the query is skipped instead of being
  // run with an empty id list.
  if (ids.empty()) return std::nullopt;
  std::vector<entity::UserPhoto> ups = dao::UserPhotoDao.ListByUserIdPhotoIdsOrLiveId(userId, ids);
  if (ups.empty()) return std::nullopt;
  ups.front().UserId = userId;
  return ups.front();
}

// Only the exact value "ignore" turns duplicate detection on; with another value the upload is
// stored as a further copy.
bool RepeatIgnored(int64_t userId) { return userConfig.getRepeatStrategyConfig(userId) == "ignore"; }

// One file's item result. A raised database failure counts as a failure of
// that file, so the batch goes on.
template <class Handle, class Log>
vo::UploadItemResult RunItem(const req::File& file, std::vector<int64_t>& ids, Handle&& run, Log&& log) {
  // The lambda is called on the spot to turn a raised error into a failed Result. It catches
  // hubmodel::Error alone; another exception type leaves this function and ends the batch.
  Result<entity::UserPhoto> up = [&]() -> Result<entity::UserPhoto> {
    try {
      return run();
    } catch (const hubmodel::Error& e) {
      return Fail(e);
    }
  }();
  vo::UploadItemResult item;
  if (up) {
    item.Id = up->Id;
    item.FileName = file.FileName;
    // These ids feed the album step and, on road 1, the success count. A duplicate answered with
    // an existing user photo is therefore counted and put into the album as well.
    if (up->Id > 0) ids.push_back(up->Id);
    return item;
  }
  log(up.error());
  // An error without a business part is answered as "system busy", so the client does not see
  // paths or database messages; the full error goes to `log` only. A failed item keeps the default
  // Id and FileName.
  const bizerror::BizError& biz = up.error().Biz() ? *up.error().Biz() : bizerror::ErrSystemBusy;
  item.Error = biz.Message;
  item.ErrorCode = biz.Code;
  return item;
}

// The cleaned absolute folder that `nasUid` may write; 4023 otherwise.
Result<std::string> WritableFolder(uint32_t nasUid, const std::string& folderPath) {
  // A relative path leaves `folder` empty and gets the same answer as a folder without write
  // access. The access check runs on the cleaned path, and that same path is returned, so later
  // joins use exactly what was checked.
  std::optional<std::string> folder;
  if (folderPath.starts_with('/')) folder = common::CleanPath(folderPath);
  if (!folder || !hasFileWriteAccess(nasUid, *folder)) {
    hublog::Errorf("nasUid:%d no permission to upload file to folder %s", nasUid, folderPath);
    return Fail(bizerror::ErrNotExistOrNoPermission);
  }
  return *folder;
}

// road 3's final name of the uploaded file: the date name under strategy 1,
// else the original name, made free.
Result<Placed> renameFile2finalDest(const std::string& folder, const std::string& originalName,
                                    const std::string& uploaded, int64_t renameStrategy, const entity::Photo& record,
                                    const sdatetime::StrDateTime& date) {
  const std::string name = renameStrategy == 1 ? DateName(record, date.Content) : originalName;
  // `uploaded` is passed as the held path because handleDeviceUploadFile2Folder has locked it
  // already.
  return MoveToFreeName(uploaded, Join(folder, name), uploaded);
}

}  // namespace

// Picks the date from the first source that can be read: the record's own date, the client's
// creation time, the metadata date, and last the current time. The second value is the time to
// give the file; `fallbackFileTime` is used only in the last case, so the current time is never
// written to the file as if it were its date. Roads 2 and 3 use the date alone and restore the
// file's own modification time.
UserPhotoDateTime buildUserPhotoDateTime(const entity::Photo& record, std::string_view fileCreateTime,
                                         const std::optional<sdatetime::StrDateTime>& metaDate,
                                         std::optional<sdatetime::Time> fallbackFileTime) {
  if (auto own = sdatetime::Of(record.DateTime)) return {*own, sdatetime::ToTimeWithTimeZone(*own)};
  if (auto created = sdatetime::Of(fileCreateTime)) {
    return {sdatetime::FixTimeZone(*created, 0), sdatetime::ToTime(fileCreateTime)};
  }
  if (metaDate) return {*metaDate, sdatetime::ToTimeWithTimeZone(*metaDate)};
  return {sdatetime::Now(), fallbackFileTime};
}

// Drops colons and turns spaces into underscores; other characters stay. A "2024:05:01 10:20:30"
// photo of type "jpg" becomes "IMG_20240501_102030.jpg". Two photos of the same second get the
// same name, which MoveToFreeName then resolves.
std::string DateName(const entity::Photo& record, std::string_view dateTime) {
  std::string stamp;
  stamp.reserve(dateTime.size());
  for (char c : dateTime) {
    if (c == ':') continue;
    stamp.push_back(c == ' ' ? '_' : c);
  }
  return (record.Category == "video" ? "VID_" : "IMG_") + stamp + "." + record.FileType;
}

bool IsUploadFileName(std::string_view name) {
  return common::IsOneComponent(name) && std::none_of(name.begin(), name.end(), [](char c) {
           // The cast matters where char is signed: a UTF-8 byte such as 0xE6 would be negative,
           // hence below 0x20, and every Chinese file name would be refused.
           const auto b = static_cast<unsigned char>(c);
           return b < 0x20 || b == 0x7f;
         });
}

PhotoUploadService& PhotoUploadService::Instance() {
  static PhotoUploadService service(PhotoService::Instance(), UserPhotoService::Instance(), userAlbumService);
  return service;
}

PhotoUploadService::PhotoUploadService(PhotoService& photos, UserPhotoService& userPhotos, UserAlbumService& albums)
    : photos_(photos), userPhotos_(userPhotos), albums_(albums) {}

namespace {

// The album step of the three roads, for the user photos `ids` (none: no
// step): by album id, else album name, else device album names.
Result<std::optional<bo::AddAlbumUserPhotosResult>> AlbumStep(const UserAlbumService& albums, int64_t userId,
                                                              int64_t albumId, const std::string& albumName,
                                                              const std::vector<std::string>& deviceAlbumNames,
                                                              const std::vector<int64_t>& ids) {
  // An empty optional says that no album step ran, which is not an error: BatchHandle then keeps
  // its own counts.
  if (ids.empty() || (albumId <= 0 && albumName.empty() && deviceAlbumNames.empty())) return std::nullopt;
  Result<bo::AddAlbumUserPhotosResult> added =
      albumId > 0             ? albums.addUserPhotos(userId, albumId, ids)
      : !albumName.empty()    ? albums.AddUserPhotosWithAlbumName(userId, albumName, ids, false)
                              : albums.AddUserPhotosWithDeviceAlbumNames(userId, deviceAlbumNames, ids);
  if (!added) return Fail(added.error());
  return *added;
}

// Road 1's upload folder, checked before any file is touched.
Result<std::string> UploadDirOf(const entity::User& user, const req::UploadNotice& notice) {
  // An explicit folder wins over the device, and the device over the user's default folder. Only
  // the explicit one comes from the client, so only it goes through the ownership and write access
  // checks.
  if (!notice.UploadDir.empty()) {
    std::optional<std::string> dir;
    if (notice.UploadDir.starts_with('/')) dir = common::CleanPath(notice.UploadDir);
    if (!dir) return Fail(bizerror::ErrBadRequest);
    if (common::IsOthersDir(*dir, user.NasUid) || !hasFileWriteAccess(user.NasUid, *dir)) {
      return Fail(bizerror::ErrForbidden);
    }
    return *dir;
  }
  if (!notice.DeviceId.empty()) {
    // Looked up by user id as well, so the device id of another user is not found and is answered
    // as a bad request.
    std::optional<entity::Device> device = dao::DeviceDao.SelectByUserIdDeviceId(user.Id, notice.DeviceId);
    if (!device) return Fail(bizerror::ErrBadRequest);
    Result<std::string> base = DeviceService::BackupFolderOf(*device);
    if (!base) return base;
    return *base + "/Temporary";
  }
  std::optional<std::string> root = GetUserDefaultFolder(user.Id);
  // Without a default folder the upload folder would be "/Temporary".
  if (!root || root->empty()) return Fail(bizerror::ErrBackupPathNotSet);
  return *root + "/Temporary";
}

}  // namespace

Result<vo::BatchUploadResult> PhotoUploadService::BatchHandle(const dao::Context& ctx, int64_t userId,
                                                              const req::UploadNotice& notice) const {
  std::optional<entity::User> user = dao::UserDao.SelectById(userId);
  if (!user) return Fail(bizerror::ErrNotFound);
  Result<std::string> dir = UploadDirOf(*user, notice);
  if (!dir) return Fail(dir.error());

  UploadContext upload;
  upload.deviceId = notice.DeviceId;
  upload.deviceName = notice.DeviceName;
  upload.uploadDir = *dir;
  // 0 counts as not given and means mode 1.
  upload.folderManageMode = notice.FolderManageMode == 0 ? 1 : static_cast<int>(notice.FolderManageMode);
  upload.deviceDir = notice.DeviceDir;
  upload.renameStrategy = static_cast<int>(notice.RenameStrategy);

  vo::BatchUploadResult result;
  result.CurrentUploadDir = *dir;
  std::vector<int64_t> ids;
  int64_t repeats = 0;
  for (const req::File& file : notice.Files) {
    // Fresh for each file, because handle() only ever sets it to true.
    bool repeated = false;
    result.List.push_back(RunItem(
        file, ids, [&] { return handle(ctx, *user, file, upload, &repeated); },
        [](const hubmodel::Error& err) {
          // Business errors reach the client in the item and are not logged on this road; the
          // folder roads log both kinds.
          if (!err.Biz()) hublog::Errorf("handle upload err: %s", err);
        }));
    if (repeated && result.List.back().Id > 0) ++repeats;
  }
  auto album = AlbumStep(albums_, userId, notice.AlbumId, notice.AlbumName, notice.DeviceAlbumNames, ids);
  // The files are moved and their rows written by now. An album error fails the whole answer but
  // undoes none of that.
  if (!album) return Fail(album.error());
  // Counts when no album step ran. Five files of which one fails and two are known duplicates give
  // SuccessCount 4 and RepeatCount 2: duplicates are part of the successes. After an album step,
  // the album's own figures replace both.
  result.SuccessCount = static_cast<int64_t>(ids.size());
  result.RepeatCount = repeats;
  if (*album) {
    result.SuccessCount = (*album)->SuccessCount;
    result.RepeatCount = (*album)->RepeatCount;
    result.AlbumId = (*album)->AlbumId;
    result.AlbumName = (*album)->AlbumName;
  }
  return result;
}

Result<entity::UserPhoto> PhotoUploadService::handle(const dao::Context& ctx, const entity::User& user,
                                                     const req::File& file, const UploadContext& upload,
                                                     bool* repeated) const {
  // Comes before the path is built and before the cleanup exists, so a bad name can never lead to
  // a deletion.
  if (!NamesUsable(file) || !DeviceDirUsable(upload)) return Fail(bizerror::ErrBadRequest);
  std::string source = Join(upload.uploadDir, file.FileName);
  if (hubmodel::Status takeable = TakeableUpload(source); !takeable) return Fail(takeable.error());
  // Created only after the file was accepted, so a refused item stays on disk. From here on, every
  // return, early errors included, removes what is left at `source`.
  const SourceCleanup cleanup(source);

  std::optional<sdatetime::Time> suffixModTime;
  if (source.ends_with(kSuffix)) {
    struct stat st {};
    if (::stat(source.c_str(), &st) != 0) return Fail(fileutil::PathError("stat", source, errno));
    suffixModTime = ModTimeOf(st);
    std::string stripped = source.substr(0, source.size() - kSuffix.size());
    // Another pending upload may hold the short name: it is not replaced.
    if (::renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, stripped.c_str(), RENAME_NOREPLACE) != 0) {
      return Fail(fileutil::PathError("rename", source, errno));
    }
    // Changed only once the rename has succeeded. `cleanup` follows this string, so an earlier
    // change would, after a failed rename, delete the other pending upload that holds the short
    // name.
    source = std::move(stripped);
  }

  // Done before the record is built, which spares that work for a duplicate. Returning the
  // existing user photo also lets `cleanup` delete the uploaded copy.
  if (RepeatIgnored(user.Id)) {
    Result<std::string> hash = image::GetFileHash(source);
    if (!hash) return Fail(hash.error());
    if (std::optional<entity::UserPhoto> existing = getExistUserPhoto(user.Id, *hash)) {
      if (repeated) *repeated = true;
      return *existing;
    }
  }

  Result<PhotoService::Prepared> prepared = photos_.BuildPreparePhoto(source);
  if (!prepared) return Fail(prepared.error());
  entity::Photo& record = prepared->photo;
  const UserPhotoDateTime when =
      buildUserPhotoDateTime(record, file.FileCreateTime, prepared->modDateTime, suffixModTime);

  Result<std::string> target = GetPhotoTargetDir(user.Id, when.Date.Year, when.Date.Month, upload);
  if (!target) return Fail(target.error());
  // Held until the function returns, so it covers the choice of the name, the move and both rows.
  const locks::Guard dirLock(locks::FileDirLock(*target));
  const std::string name = upload.renameStrategy == 1 ? DateName(record, when.Date.Content) : file.OriginalName;
  // No name lock is held here, hence the empty `held`: MoveToFreeName locks the chosen name
  // itself, and `placed` keeps that lock to the end.
  Result<Placed> placed = MoveToFreeName(source, Join(*target, name), "");
  if (!placed) return Fail(placed.error());
  // Without a file time the file keeps the times it has.
  if (when.FileTime) {
    if (Status st = SetFileTimes(placed->Path, *when.FileTime); !st) return Fail(st.error());
  }
  if (Status st = storeRecord(record, placed->Path); !st) return Fail(st.error());
  return createUserPhoto(ctx, user.Id, record, when.Date, file.IsCollect);
}

std::optional<entity::UserPhoto> PhotoUploadService::getExistUserPhoto(int64_t userId, const std::string& hash) const {
  const locks::Guard hashLock(locks::FileHashLock(hash));
  return FirstUserPhoto(userId, dao::PhotoDao.ListByOriginalFileHash(hash));
}

// Narrower than getExistUserPhoto: the same content in a different folder does not count as a
// duplicate, so a user can upload one picture into two folders.
std::optional<entity::UserPhoto> PhotoUploadService::getExistUserPhotoByFileDirAndHash(int64_t userId,
                                                                                       const std::string& dir,
                                                                                       const std::string& hash) const {
  const locks::Guard hashLock(locks::FileHashLock(hash));
  return FirstUserPhoto(userId, dao::PhotoDao.ListByFileDirAndOriginalHash(dir, hash));
}

Result<FolderUploadResult> PhotoUploadService::Upload2FolderNotice(const dao::Context& ctx, int64_t userId,
                                                                   uint32_t nasUid,
                                                                   const req::Upload2FolderReq& request) const {
  Result<std::string> folder = WritableFolder(nasUid, request.FolderPath);
  if (!folder) return Fail(folder.error());
  FolderUploadResult result;
  std::vector<int64_t> ids;
  for (const req::File& file : request.FileList) {
    result.List.push_back(RunItem(
        file, ids, [&] { return handleUploadFile2Folder(ctx, userId, nasUid, *folder, file); },
        [&](const hubmodel::Error& err) {
          hublog::Errorf("handle upload file to folder %s file:%s err: %s", *folder, file.FileName, err);
        }));
  }
  auto album = AlbumStep(albums_, userId, request.AlbumId, request.AlbumName, {}, ids);
  if (!album) {
    hublog::Errorf("add user album user photo err: %s", album.error());
    return Fail(album.error());
  }
  result.AlbumRes = *album;
  return result;
}

Result<std::vector<vo::UploadItemResult>> PhotoUploadService::DeviceUpload2FolderNotice(
    const dao::Context& ctx, int64_t userId, uint32_t nasUid, const req::DeviceUpload2FolderReq& request) const {
  Result<std::string> folder = WritableFolder(nasUid, request.FolderPath);
  if (!folder) return Fail(folder.error());
  std::vector<vo::UploadItemResult> list;
  std::vector<int64_t> ids;
  for (const req::File& file : request.FileList) {
    list.push_back(RunItem(
        file, ids,
        [&] { return handleDeviceUploadFile2Folder(ctx, userId, nasUid, request.RenameStrategy, *folder, file); },
        [&](const hubmodel::Error& err) {
          hublog::Errorf("handle upload file to folder %s file:%s err: %s", *folder, file.FileName, err);
        }));
  }
  // Album id 0 and an empty name leave AlbumStep only the device album names. Its figures are not
  // part of this road's answer; only its error is.
  auto album = AlbumStep(albums_, userId, 0, "", request.DeviceAlbumNames, ids);
  if (!album) return Fail(album.error());
  return list;
}

Result<entity::UserPhoto> PhotoUploadService::handleUploadFile2Folder(const dao::Context& ctx, int64_t userId,
                                                                      uint32_t /*nasUid*/, const std::string& folder,
                                                                      const req::File& file) const {
  if (!IsUploadFileName(file.FileName) || !IsUploadFileName(file.OriginalName)) {
    return Fail(bizerror::ErrBadRequest);
  }
  const std::string wanted = Join(folder, file.OriginalName);
  const std::string uploaded = Join(folder, file.FileName);
  hublog::Debugf("handle upload file to folder %s file:%s", folder, file.FileName);
  // The final name is known from the start here, so its lock is taken before the first look at the
  // file. It is then passed to MoveToFreeName as `held`, which locks only if it has to choose a
  // different name.
  const locks::Guard wantedLock(locks::FileNameLock(wanted));
  if (hubmodel::Status takeable = TakeableUpload(uploaded); !takeable) return Fail(takeable.error());
  Result<struct stat> st = StatUpload(uploaded);
  if (!st) return Fail(st.error());
  // Read before the move and the record building, and written back afterwards, so the stored file
  // keeps the modification time it was uploaded with.
  const sdatetime::Time modTime = ModTimeOf(*st);

  // The file monitor may have indexed the upload under its temporary name:
  // that row follows the file instead of staying behind at a missing path.
  const std::optional<entity::Photo> indexed = dao::PhotoDao.SelectByFilePath(uploaded);
  Result<Placed> placed = MoveToFreeName(uploaded, wanted, wanted);
  if (!placed) return Fail(placed.error());
  if (indexed && placed->Path != uploaded) photos_.UpdateFilePath(indexed->Id, placed->Path);
  Result<PhotoService::Prepared> prepared = photos_.BuildPreparePhoto(placed->Path);
  if (!prepared) return Fail(prepared.error());
  entity::Photo& record = prepared->photo;
  if (RepeatIgnored(userId)) {
    // Unlike road 1, the file stays in the folder under its new name; only the existing user photo
    // is returned, and no rows are written for the upload.
    if (auto existing = getExistUserPhotoByFileDirAndHash(userId, folder, record.FileHash)) return *existing;
  }
  const UserPhotoDateTime when = buildUserPhotoDateTime(record, file.FileCreateTime, prepared->modDateTime);
  if (Status s = SetFileTimes(placed->Path, modTime); !s) return Fail(s.error());
  if (Status s = storeRecord(record, placed->Path); !s) return Fail(s.error());
  return createUserPhoto(ctx, userId, record, when.Date, file.IsCollect);
}

Result<entity::UserPhoto> PhotoUploadService::handleDeviceUploadFile2Folder(const dao::Context& ctx, int64_t userId,
                                                                            uint32_t /*nasUid*/, int64_t renameStrategy,
                                                                            const std::string& folder,
                                                                            const req::File& file) const {
  if (!IsUploadFileName(file.FileName) || !IsUploadFileName(file.OriginalName)) {
    return Fail(bizerror::ErrBadRequest);
  }
  const std::string uploaded = Join(folder, file.FileName);
  // Locks the temporary name, not the final one: under strategy 1 the final name depends on a date
  // known only after the record is built.
  const locks::Guard uploadedLock(locks::FileNameLock(uploaded));
  if (hubmodel::Status takeable = TakeableUpload(uploaded); !takeable) return Fail(takeable.error());
  Result<struct stat> st = StatUpload(uploaded);
  if (!st) return Fail(st.error());
  const sdatetime::Time modTime = ModTimeOf(*st);

  Result<PhotoService::Prepared> prepared = photos_.BuildPreparePhoto(uploaded);
  if (!prepared) return Fail(prepared.error());
  entity::Photo& record = prepared->photo;
  // A non-zero id means the photo row exists already. If this user has a user photo for it, that
  // one is updated; otherwise the file goes the normal way, and storeRecord reuses the row.
  if (record.Id != 0) {
    if (auto up = dao::UserPhotoDao.SelectByUserIdPhotoId(userId, record.Id)) {
      return updateUploadFile2Folder(ctx, userId, record, renameStrategy, modTime, file, *up);
    }
  }
  const UserPhotoDateTime when = buildUserPhotoDateTime(record, file.FileCreateTime, prepared->modDateTime);
  std::optional<entity::UserPhoto> existing;
  // The duplicate is looked up before the rename but answered after it, so a duplicate also gets
  // its final name and its original time.
  if (RepeatIgnored(userId)) existing = getExistUserPhotoByFileDirAndHash(userId, folder, record.FileHash);

  Result<Placed> placed = renameFile2finalDest(folder, file.OriginalName, uploaded, renameStrategy, record, when.Date);
  if (!placed) return Fail(placed.error());
  if (Status s = SetFileTimes(placed->Path, modTime); !s) return Fail(s.error());
  if (existing) return *existing;
  if (Status s = storeRecord(record, placed->Path); !s) return Fail(s.error());
  return createUserPhoto(ctx, userId, record, when.Date, file.IsCollect);
}

Result<entity::UserPhoto> PhotoUploadService::updateUploadFile2Folder(const dao::Context& /*ctx*/, int64_t /*userId*/,
                                                                      entity::Photo& record, int64_t renameStrategy,
                                                                      sdatetime::Time modTime, const req::File& file,
                                                                      const entity::UserPhoto& userPhoto) const {
  sdatetime::Time fileTime = modTime;
  std::optional<sdatetime::StrDateTime> newDate;
  // The client's creation time fills a gap only: a date in the record itself is not overridden,
  // and the file then keeps `modTime`.
  if (!sdatetime::Of(record.DateTime)) {
    if (auto created = sdatetime::Of(file.FileCreateTime)) {
      newDate = sdatetime::FixTimeZone(*created, 0);
      fileTime = *sdatetime::ToTime(file.FileCreateTime);
    }
  }
  // These two are written each time, so a collect mark set earlier is cleared when the request
  // does not carry one. The date columns join only with a new date; otherwise the stored date
  // stays.
  dao::UserPhotoColumns columns{{"is_collect", int64_t{file.IsCollect ? 1 : 0}}, {"source", std::string("upload")}};
  if (newDate) {
    columns["date_time"] = newDate->Content;
    columns["year"] = int64_t{newDate->Year};
    columns["month"] = int64_t{newDate->Month};
    columns["day"] = int64_t{newDate->Day};
  }
  const std::string name =
      renameStrategy == 1 ? DateName(record, newDate ? newDate->Content : userPhoto.DateTime) : file.OriginalName;
  // The caller holds the lock of the record's path.
  Result<Placed> placed = MoveToFreeName(record.FilePath, Join(record.FileDir, name), record.FilePath);
  if (!placed) return Fail(placed.error());
  if (Status s = SetFileTimes(placed->Path, fileTime); !s) return Fail(s.error());
  photos_.UpdateFilePath(record.Id, placed->Path);
  if (auto changed = dao::UserPhotoDao.UpdateDiyMapById(userPhoto.Id, columns); !changed) {
    return Fail(changed.error());
  }
  // Read again so that the answer shows the columns just written; `userPhoto` still has the old
  // values.
  std::optional<entity::UserPhoto> again = dao::UserPhotoDao.SelectById(userPhoto.Id);
  if (!again) return Fail(bizerror::ErrNotFound);
  return *again;
}

// Needs an absolute path. "/a/b.jpg" has its last slash at 2 and gives the folder "/a" and the
// name "b.jpg". For "/b.jpg" the slash is at 0 and the cut would leave an empty folder, hence the
// case for "/".
Status PhotoUploadService::storeRecord(entity::Photo& record, const std::string& finalPath) const {
  const size_t slash = finalPath.rfind('/');
  record.FilePath = finalPath;
  record.FileDir = slash == 0 ? "/" : finalPath.substr(0, slash);
  record.FileName = finalPath.substr(slash + 1);
  if (record.Id != 0) {
    // A row of the path the file had: it follows the file.
    photos_.UpdateFilePath(record.Id, finalPath);
    return {};
  }
  return photos_.SavePreparePhoto(record);
}

Result<entity::UserPhoto> PhotoUploadService::createUserPhoto(const dao::Context& ctx, int64_t userId,
                                                              const entity::Photo& record,
                                                              const sdatetime::StrDateTime& date,
                                                              bool isCollect) const {
  Result<entity::UserPhoto> up = userPhotos_.Create(ctx, userId, record, date, "upload", isCollect);
  if (!up) return up;
  // Runs only once the user photo exists, and reads record.Id, so storeRecord must come before
  // this method.
  photos_.GenerateThumbnail(record.Id);
  return up;
}

}  // namespace service
