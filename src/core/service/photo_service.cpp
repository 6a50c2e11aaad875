/*
 * Turns library files into photo rows, makes their thumbnails and clears rows away with what hangs
 * on them. Save runs BuildPreparePhoto, which reads the file without inserting a row, and then
 * SavePreparePhoto, which inserts it; a nonzero Id between the two means the row already exists.
 * The uuid drawn while building names the thumbnail files, which are made in a separate call by
 * row id. has_thumbnail steers that call: 0 means none can be made, 1 means made, other values
 * mean still to do. The free functions send update messages for affected user photos and read livp
 * files.
 */
#include "core/service/photo_service.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/common/data_paths.h"
#include "core/common/errors.h"
#include "core/common/file_types.h"
#include "core/locks/locks.h"
#include "core/model/converter/photo_converter.h"
#include "core/mq/producer/producer.h"
#include "core/service/background_pool.h"
#include "core/service/photo_address_service.h"
#include "core/service/user_photo_service.h"
#include "core/storage/dao/photo.h"
#include "core/storage/dao/user_album.h"
#include "core/storage/dao/user_photo.h"
#include "core/util/fileutil/fileutil.h"
#include "core/util/livp/livp.h"
#include "hubdb/value.h"
#include "hublog/log.h"
#include "hubmodel/bizerror/bizerror.h"
#include "hubtime/clock.h"
#include "hubutils/uuid/uuid.h"

namespace service {
namespace {

namespace fs = std::filesystem;

// generateThumbnail relies on the medium size being first: it makes that one on its own and loops
// from index 1 for the others.
constexpr std::array<std::string_view, 4> kThumbSizes = {image::kSizeM, image::kSizeS, image::kSizeXS,
                                                         image::kSizeXXS};

hubmodel::Error NotLibraryFile() { return hubmodel::Error(hubmodel::bizerror::ErrEditFormatNotSupported); }

// A thumbnail through the generator chain, written beside `dst` under a
// temporary name and renamed over it once whole.
hubmodel::Result<image::ThumbResp> MakeThumb(const std::string& src, const std::string& dst,
                                             const std::string& fileType, std::string_view size) {
  // The uuid keeps two threads making the same thumbnail out of each other's temporary file, and
  // staying in the folder of `dst` keeps the rename within one file system.
  std::string tmp = dst + ".tmp-" + hubutils::uuid::NewV4();
  auto r = image::generateThumbWithMinBorderSize(src, tmp, fileType, *image::ShorterSide(size));
  std::error_code ec;
  if (r) fs::rename(tmp, dst, ec);
  if (!r || ec) fs::remove(tmp, ec);
  if (r && ec) return std::unexpected(hubmodel::Error("rename " + tmp + ": " + ec.message()));
  return r;
}

std::string ErrText(const hubmodel::Result<image::ThumbResp>& r) { return r ? "<nil>" : r.error().Text(); }

}  // namespace

PhotoService& PhotoService::Instance() {
  static PhotoService service(UserPhotoService::Instance());
  return service;
}

PhotoService::PhotoService(UserPhotoService& userPhotos) : userPhotos_(userPhotos) {}

hubmodel::Result<entity::Photo> PhotoService::Save(const std::string& path) const {
  if (auto existing = dao::PhotoDao.SelectByFilePath(path)) return *existing;
  auto prepared = BuildPreparePhoto(path);
  if (!prepared) return std::unexpected(prepared.error());
  // Another thread may have saved the file since the lookup above; BuildPreparePhoto then hands
  // back that row and there is nothing to insert.
  if (prepared->photo.Id != 0) return prepared->photo;
  if (auto st = SavePreparePhoto(prepared->photo); !st) return std::unexpected(st.error());
  return prepared->photo;
}

// Goes from cheap to costly: the extension, then the row lookup, then metadata, hash and motion
// type. An unsupported type or a failed metadata read gives NotLibraryFile, while hash and motion
// failures are passed on as they are.
hubmodel::Result<PhotoService::Prepared> PhotoService::BuildPreparePhoto(const std::string& path) const {
  std::string ext = fileutil::GetExtendType(path);
  if (ext.empty()) {
    hublog::Errorf("get extend type err, file: %s", path);
    return std::unexpected(NotLibraryFile());
  }
  if (!common::SupportedExtensions().contains(ext)) return std::unexpected(NotLibraryFile());
  if (auto existing = dao::PhotoDao.SelectByFilePath(path)) return Prepared{*existing, std::nullopt};

  std::string uuid = hubutils::uuid::NewV4();
  hubmodel::Result<exif::ExIf> meta;
  if (ext == "livp") {
    meta = getLivpExIf(path, uuid);
    if (!meta) {
      if (!meta.error().Is(livp::ErrNotLivePhoto())) {
        hublog::Errorf("get livp exif err, file: %s, err: %v", path, meta.error());
      }
      return std::unexpected(NotLibraryFile());
    }
    // The metadata was read from the still picture inside, not from the livp file. The row needs
    // the outer type, because generateThumbnail picks its livp branch by it.
    meta->FileType = "livp";
  } else {
    meta = exif::GetExIf(path);
    if (!meta) {
      hublog::Errorf("get exif err, file: %s, err: %v", path, meta.error());
      return std::unexpected(NotLibraryFile());
    }
  }
  // The type found in the metadata is checked as well as the name's extension, so a supported
  // extension alone does not let a file in.
  if (!common::SupportedExtensions().contains(meta->FileType)) return std::unexpected(NotLibraryFile());

  auto identity = image::GetFileHashAndModTime(path);
  if (!identity.Hash) {
    hublog::Errorf("get file hash err, file: %s, err: %v", path, identity.Hash.error());
    return std::unexpected(identity.Hash.error());
  }
  entity::Photo photo = converter::PhotoConverter::ToEntity(*meta, path, *identity.Hash, uuid);

  auto motion = image::CheckMotionPhotoType(path, photo.FileType, photo.Make);
  if (!motion) {
    hublog::Errorf("check motion photo type err, file: %s, err: %v", path, motion.error());
    return std::unexpected(motion.error());
  }
  photo.MotionType = motion->Type;
  if (!motion->ContentIdentifier.empty()) photo.ContentIdentifier = motion->ContentIdentifier;
  if (identity.ModTime) {
    photo.ModTime = std::chrono::duration_cast<std::chrono::seconds>(identity.ModTime->time_since_epoch()).count();
  }
  return Prepared{std::move(photo), meta->ModifyDateTime};
}

hubmodel::Status PhotoService::SavePreparePhoto(entity::Photo& photo) const {
  // Keeps the hash the file had when it was saved; a later turn in PhotoRotateService replaces
  // file_hash and leaves this one.
  photo.OriginalHash = photo.FileHash;
  auto st = dao::PhotoDao.Create(photo);
  if (!st) {
    if (!dao::IsUniqueConstraintError(st)) return st;
    // A row already recorded at this path is taken as outdated: it is cleaned away and the insert
    // is tried once more. cleanInvalidPhoto takes the photo or live-photo lock, so the caller must
    // hold neither.
    if (auto stale = dao::PhotoDao.SelectByFilePath(photo.FilePath)) cleanInvalidPhoto(*stale);
    photo.Id = 0;
    if (st = dao::PhotoDao.Create(photo); !st) return st;
  }
  if (!photo.Latitude.empty() && !photo.Longitude.empty()) AsyncPullAddress(photo.Id);
  return {};
}

void PhotoService::UpdateFilePath(int64_t photoId, const std::string& newPath) const {
  // Splits at the last slash: /a/b/c.jpg gives dir /a/b and name c.jpg, /c.jpg gives an empty dir.
  // The file itself is not moved here.
  auto slash = newPath.rfind('/');
  std::string dir = slash == std::string::npos ? "" : newPath.substr(0, slash);
  std::string name = slash == std::string::npos ? newPath : newPath.substr(slash + 1);
  if (auto r = dao::PhotoDao.UpdateFileDirAndNameById(photoId, dir, name, newPath); !r) {
    hublog::Errorf("update file dir and name err, id: %d, err: %v", photoId, r.error());
  }
}

void PhotoService::GenerateThumbnail(int64_t photoId) const {
  auto photo = dao::PhotoDao.SelectById(photoId);
  if (!photo || photo->HasThumbnail == 0 || photo->HasThumbnail == 1) return;
  generateThumbnail(*photo);
}

// Skips the has_thumbnail check, so a set marked as made is built again and a row marked 0 gets
// another try.
void PhotoService::ForceGenerateThumbnail(int64_t photoId) const {
  if (auto photo = dao::PhotoDao.SelectById(photoId)) generateThumbnail(*photo);
}

void PhotoService::ForceGenerateThumbnailByUserPhotoId(int64_t userPhotoId) const {
  if (auto up = dao::UserPhotoDao.SelectById(userPhotoId)) ForceGenerateThumbnail(up->PhotoId);
}

void PhotoService::generateThumbnail(const entity::Photo& photo) const {
  if (!common::IsPreviewable(photo.FileType)) {
    dao::PhotoDao.UpdateHasThumbnailById(photo.Id, 0);
    return;
  }
  auto start = hubtime::SteadyNow();
  std::string mPath = common::GetThumbPath(photo.UUID, image::kSizeM);

  int64_t originalSize = 0;
  int width = 0, height = 0;
  // A gif gets no medium thumbnail: its size is read from the file, and the row's file size goes
  // into original_size. The smaller sizes are made below as for other types.
  if (photo.FileType == "gif") {
    auto size = image::GetGifSize(photo.FilePath);
    if (!size) {
      hublog::Errorf("get gif size err, id: %d, err: %v", photo.Id, size.error());
      dao::PhotoDao.UpdateHasThumbnailById(photo.Id, 0);
      return;
    }
    width = size->Width;
    height = size->Height;
    originalSize = photo.FileSize;
  } else {
    auto m = photo.FileType == "livp" ? generateLivpThumbnail(photo.FilePath, mPath, photo.UUID)
                                      : MakeThumb(photo.FilePath, mPath, photo.FileType, image::kSizeM);
    if (!m) {
      hublog::Errorf("gen thumb err, id: %d, err: %v", photo.Id, m.error());
      // Just this error settles the matter with 0. After another one has_thumbnail keeps its
      // value, so a pending row is tried again by the next GenerateThumbnail.
      if (m.error().Is(common::ErrNotSupportedYet())) dao::PhotoDao.UpdateHasThumbnailById(photo.Id, 0);
      return;
    }
    width = m->OriginalWidth;
    height = m->OriginalHeight;
    originalSize = m->OriginalSize;
  }

  // The smaller sizes first: the row says "made" only once the whole set was
  // tried, so a stop in between leaves it pending and the next call makes
  // all four again.
  std::array<hubmodel::Result<image::ThumbResp>, 3> smaller;
  for (std::size_t i = 1; i < kThumbSizes.size(); ++i) {
    auto source = *image::SourceOf(kThumbSizes[i], photo.FilePath, photo.FileType, photo.UUID);
    smaller[i - 1] = MakeThumb(source.path, common::GetThumbPath(photo.UUID, kThumbSizes[i]), source.fileType,
                               kThumbSizes[i]);
  }

  dao::PhotoColumns values{{"has_thumbnail", hubdb::ToArg(int64_t{1})},
                           {"original_size", hubdb::ToArg(originalSize)}};
  // A width already in the row wins; the sizes measured here fill in when it has none.
  if (photo.Width < 1) {
    values["width"] = hubdb::ToArg(int64_t{width});
    values["height"] = hubdb::ToArg(int64_t{height});
  }
  if (auto st = dao::PhotoDao.UpdateByIdSelective(photo.Id, values); !st) {
    hublog::Errorf("update thumb info err, id: %d, err: %v", photo.Id, st.error());
  }

  auto cost = std::chrono::duration_cast<std::chrono::milliseconds>(hubtime::SteadyNow() - start).count();
  hublog::Debugf("thumb cost: %d(ms)", cost);
  if (!smaller[0] || !smaller[1] || !smaller[2]) {
    hublog::Errorf("gen thumb err, id: %d, sErr: %s, xsErr: %s, xxsErr: %s", photo.Id, ErrText(smaller[0]),
                   ErrText(smaller[1]), ErrText(smaller[2]));
  }
}

// A photo with a content identifier is handed to UserPhotoService under the lock of that
// identifier, and nothing below runs for it. For others the user photos go first, then the
// thumbnails, then the row.
void PhotoService::cleanInvalidPhoto(const entity::Photo& photo) const {
  if (!photo.ContentIdentifier.empty()) {
    locks::Guard live(locks::LivePhotoLock(photo.ContentIdentifier));
    userPhotos_.handleLivePhotoDelete({}, photo);
    return;
  }
  // Listed before the deletion, because the messages at the end need the user and user-photo ids
  // of rows that are gone by then.
  std::vector<entity::UserPhoto> rows = dao::UserPhotoDao.ListByPhotoId(photo.Id);
  userPhotos_.deleteUserPhotos(rows);
  deleteThumbs(photo.UUID);
  dao::PhotoDao.DeleteById(photo.Id);

  if (rows.empty()) return;
  locks::Guard g(locks::PhotoLock(photo.Id));
  // The task owns the moved rows, as this call may have returned before the pool sends the
  // messages.
  MessagePool().Submit([rows = std::move(rows)] {
    for (const auto& r : rows) producer::SendUserPhotoDeletedMsg(r.UserId, 0, r.Id);
  });
}

void PhotoService::deleteThumbs(const std::string& uuid) {
  for (std::string_view size : kThumbSizes) {
    std::string path = common::GetThumbPath(uuid, size);
    std::error_code ec;
    fs::file_status status = fs::symlink_status(path, ec);
    // Tested before `ec`, which can be set for a missing file too; a size that was never made is
    // no error.
    if (status.type() == fs::file_type::not_found) continue;
    if (ec) {
      hublog::Errorf("stat thumb file err, path: %q, err: %v", path, ec.message());
      continue;
    }
    if (auto st = fileutil::Remove(path, "deleteThumbs"); !st) {
      hublog::Errorf("remove thumb file err, path: %q, err: %v", path, st.error());
    }
  }
}

void sendPhotoUpdatedMsgByPhotoId(int64_t photoId, int64_t source) {
  for (const auto& r : dao::UserPhotoDao.ListByPhotoId(photoId)) {
    producer::SendPhotoUpdatedMsgWithSource(r.UserId, photoId, r.Id, source);
  }
}

void sendPhotoUpdatedMsgByFilePath(const std::string& path, int64_t source) {
  std::vector<int64_t> photoIds;
  for (const auto& p : dao::PhotoDao.ListPhotoByDirOrPath(path)) photoIds.push_back(p.Id);
  // Spares a query with an empty id list when no photo matches the path.
  if (photoIds.empty()) return;
  for (const auto& r : dao::UserPhotoDao.ListByPhotoIds(photoIds)) {
    producer::SendPhotoUpdatedMsgWithSource(r.UserId, r.PhotoId, r.Id, source);
  }
}

hubmodel::Result<image::ThumbResp> generateLivpThumbnail(const std::string& path, const std::string& mPath,
                                                         const std::string& uuid) {
  auto live = livp::ReadLivp(path, uuid);
  if (!live) {
    // Translated because generateThumbnail marks the row 0 for ErrNotSupportedYet; under its own
    // error a file that is no live photo would stay pending and be tried again.
    if (live.error().Is(livp::ErrNotLivePhoto())) return std::unexpected(common::ErrNotSupportedYet());
    hublog::Errorf("extract live photo failed: %s", live.error());
    return std::unexpected(live.error());
  }
  return MakeThumb(live->PhotoFilePath, mPath, live->PhotoFileType, image::kSizeM);
}

hubmodel::Result<exif::ExIf> getLivpExIf(const std::string& path, const std::string& uuid) {
  auto live = livp::ReadLivp(path, uuid);
  if (!live) {
    hublog::Errorf("extract live photo failed: %s", live.error());
    // Returned unchanged so that BuildPreparePhoto can tell ErrNotLivePhoto from other failures.
    return std::unexpected(live.error());
  }
  return exif::GetExIf(live->PhotoFilePath);
}

}  // namespace service
