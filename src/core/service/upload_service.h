#pragma once
// Uploads: the platform's upload route leaves each file under a temporary
// name, then the client's notice names the files and this service puts each
// in its final place, recognises content the user already has (repeat
// strategy "ignore"), makes its photo row, the user photo (source "upload")
// and the thumbnails, and on request adds the new user photos to albums.
// Three roads:
//   - BatchHandle: files in an upload folder (by default "<default
//     folder>/Temporary" or a device's "<backup folder>/Temporary"), moved to
//     the target folder of their date and device (GetPhotoTargetDir);
//   - Upload2FolderNotice: files uploaded into a chosen folder, renamed to
//     their original names there;
//   - DeviceUpload2FolderNotice: the same from a mobile device, with a rename
//     strategy and device album names.
//
// Client names: file_name and original_name must each be one path component
// (not empty, "." or "..", no "/", NUL or control byte, at most 255 bytes),
// and a device_dir that folder modes 3 and 4 use a relative path without "."
// or ".." components; a file with another name fails with 400 "bad request"
// before anything touches the disk. Folders (upload_dir, folder_path) are
// cleaned once; the cleaned path is checked, joined and stored.
//
// Per-file failures become that file's item result ({error, errorCode}; an
// error that is no business error: logged, 500 "system busy") and the batch
// goes on; nothing is rolled back. Road 1 deletes what is still at the source
// path on every way out of a file (tag "uploadCleanTmp").
//
// Moves never replace a file: a free name is chosen (GetNewNameIfPresent)
// and taken with renameat2(RENAME_NOREPLACE); when another writer took it
// first, the next free name is tried.
//
// Locks, in this order: locks::FileDirLock of road 1's target folder, the
// FileNameLock of the wanted or uploaded path, then that of the free name,
// each held until the file is done; locks::FileHashLock only around a
// duplicate lookup. UserPhotoService::Create sends its own created message
// under these path locks, as the other new-file roads do; the album steps
// send in the background after the files' locks are gone.
//
// Stateless; safe from any thread. Database failures raise (throw the
// hubmodel::Error), as the data-access layer does.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/model/bo/album_add.h"
#include "core/model/req/upload.h"
#include "core/model/vo/upload.h"
#include "core/service/photo_dirs.h"
#include "core/storage/dao/context.h"
#include "core/storage/entity/photo.h"
#include "core/storage/entity/user.h"
#include "core/storage/entity/user_photo.h"
#include "core/util/sdatetime/sdatetime.h"
#include "hubmodel/error.h"

namespace service {

class PhotoService;
class UserAlbumService;
class UserPhotoService;

// The date of a new user photo and the time its file gets.
struct UserPhotoDateTime {
  sdatetime::StrDateTime Date;
  std::optional<sdatetime::Time> FileTime;  // none: the file's times stay
};

// The date rule: the record's own date-time (file time: it as local time);
// else `fileCreateTime` read as UTC, given in local time (file time: that
// instant); else the metadata date the record builder returned (file time:
// it as local time); else now (file time: `fallbackFileTime`).
UserPhotoDateTime buildUserPhotoDateTime(const entity::Photo& record, std::string_view fileCreateTime,
                                         const std::optional<sdatetime::StrDateTime>& metaDate,
                                         std::optional<sdatetime::Time> fallbackFileTime = std::nullopt);

// "IMG_<date>.<file type>" ("VID_" for a video record), the date text with
// " " as "_" and ":" removed: 2024:01:02 03:04:05 of a jpeg gives
// "IMG_20240102_030405.jpeg".
std::string DateName(const entity::Photo& record, std::string_view dateTime);

// True for one path component a client may name: not empty, "." or "..",
// without "/", NUL or control bytes, at most 255 bytes.
bool IsUploadFileName(std::string_view name);

// The folder-upload answer: item results in request order and the album
// result when an album step ran.
struct FolderUploadResult {
  std::vector<vo::UploadItemResult> List;
  std::optional<bo::AddAlbumUserPhotosResult> AlbumRes;
};

class PhotoUploadService {
 public:
  // The process-wide service.
  static PhotoUploadService& Instance();
  // The collaborators must outlive the service.
  PhotoUploadService(PhotoService& photos, UserPhotoService& userPhotos, UserAlbumService& albums);

  // Road 1. Errors before any file: 404 "not found" (no user row), 400 "bad
  // request" (an upload_dir that does not clean to an absolute path, or a
  // device_id the user has no device of), 403 "forbidden" (upload_dir in
  // another user's space or not writable by the user), 4034 "未设置备份路径"
  // (no upload_dir and device: a user without default folder); after the
  // files, the album step's error (the files stay where they were put).
  // The counts are the album step's when it ran; otherwise the files':
  // successCount those with an id (placed, or found among the user's
  // content), repeatCount those of them found.
  hubmodel::Result<vo::BatchUploadResult> BatchHandle(const dao::Context& ctx, int64_t userId,
                                                      const req::UploadNotice& notice) const;
  // Road 2. 4023 "不存在或无权限" (logged "nasUid:%d no permission to upload
  // file to folder %s") when `nasUid` may not write the folder (or it does
  // not clean to an absolute path); the album step's error (logged "add
  // user album user photo err: %s"). Album step by album_id, else
  // album_name.
  hubmodel::Result<FolderUploadResult> Upload2FolderNotice(const dao::Context& ctx, int64_t userId, uint32_t nasUid,
                                                           const req::Upload2FolderReq& request) const;
  // Road 3. Errors as road 2; the album step by device_album_names.
  hubmodel::Result<std::vector<vo::UploadItemResult>> DeviceUpload2FolderNotice(
      const dao::Context& ctx, int64_t userId, uint32_t nasUid, const req::DeviceUpload2FolderReq& request) const;

  // One file of road 1: the new user photo, or the user's existing one for
  // the same content under "ignore" (the upload is then deleted; `repeated`,
  // when given, is set true).
  hubmodel::Result<entity::UserPhoto> handle(const dao::Context& ctx, const entity::User& user,
                                             const req::File& file, const UploadContext& upload,
                                             bool* repeated = nullptr) const;
  // The user's first user photo holding a photo (as still or live video)
  // whose original_hash is `hash`; in the second form only photos in `dir`.
  // Under FileHashLock(hash).
  std::optional<entity::UserPhoto> getExistUserPhoto(int64_t userId, const std::string& hash) const;
  std::optional<entity::UserPhoto> getExistUserPhotoByFileDirAndHash(int64_t userId, const std::string& dir,
                                                                     const std::string& hash) const;
  // One file of road 2 in the cleaned `folder`: 404 "文件不存在" for a
  // missing upload. Under "ignore" a duplicate stays in the folder, renamed,
  // without a record, and the existing user photo is answered.
  hubmodel::Result<entity::UserPhoto> handleUploadFile2Folder(const dao::Context& ctx, int64_t userId,
                                                              uint32_t nasUid, const std::string& folder,
                                                              const req::File& file) const;
  // One file of road 3; a file indexed there already for the user is renamed
  // by the strategy (updateUploadFile2Folder).
  hubmodel::Result<entity::UserPhoto> handleDeviceUploadFile2Folder(const dao::Context& ctx, int64_t userId,
                                                                    uint32_t nasUid, int64_t renameStrategy,
                                                                    const std::string& folder,
                                                                    const req::File& file) const;

 private:
  hubmodel::Result<entity::UserPhoto> updateUploadFile2Folder(const dao::Context& ctx, int64_t userId,
                                                              entity::Photo& record, int64_t renameStrategy,
                                                              sdatetime::Time modTime, const req::File& file,
                                                              const entity::UserPhoto& userPhoto) const;
  // Stores the record at `finalPath`: a new row inserted, an existing one
  // moved there.
  hubmodel::Status storeRecord(entity::Photo& record, const std::string& finalPath) const;
  // Create (source "upload") and the thumbnails.
  hubmodel::Result<entity::UserPhoto> createUserPhoto(const dao::Context& ctx, int64_t userId,
                                                      const entity::Photo& record, const sdatetime::StrDateTime& date,
                                                      bool isCollect) const;

  PhotoService& photos_;
  UserPhotoService& userPhotos_;
  UserAlbumService& albums_;
};

}  // namespace service
