#include "core/service/recycle_bin_service.h"

#include <optional>
#include <unordered_set>
#include <utility>

#include "core/model/converter/recycle_bin_converter.h"
#include "core/model/converter/user_photo_converter.h"
#include "core/storage/dao/photo.h"
#include "core/storage/dao/recycle_bin.h"
#include "hublog/log.h"
#include "hubmodel/bizerror/bizerror.h"

namespace service {

const hubmodel::Error& ErrUserPhotoNotFound() {
  static const hubmodel::Error err(hubmodel::bizerror::NotFound("user photo not found"));
  return err;
}

bool RecycleBinService::isTrashPhoto(int64_t photoId) const {
  auto trash = dao::recycleBin.IsTrashPhoto(photoId);
  if (!trash) {
    hublog::Errorf("isTrashPhoto photo id: %d, err: %v", photoId, trash.error().Text());
    return false;
  }
  return *trash;
}

hubmodel::Result<std::vector<int64_t>> RecycleBinService::GetTrueDeletePhotoIds(
    std::span<const int64_t> photoIds) const {
  auto entries = dao::recycleBin.ListByPhotoOrLiveIds(photoIds);
  if (!entries) return hubmodel::Fail(entries.error());
  std::unordered_set<int64_t> inBin;
  for (const entity::RecycleBin& e : *entries) {
    inBin.insert(e.PhotoId);
    if (e.LiveVideoId != 0) inBin.insert(e.LiveVideoId);
  }
  std::vector<int64_t> ids;
  for (int64_t id : photoIds) {
    if (!inBin.contains(id)) ids.push_back(id);
  }
  return ids;
}

hubmodel::Result<std::vector<entity::UserPhoto>> RecycleBinService::GetUserPhotoEntityByPhotoIds(
    std::span<const int64_t> photoIds) const {
  auto entries = dao::recycleBin.ListByPhotoOrLiveIds(photoIds);
  if (!entries) return hubmodel::Fail(entries.error());
  // An entry holding one photo as still and another as video comes twice.
  std::unordered_set<int64_t> seen;
  std::vector<entity::UserPhoto> kept;
  for (const entity::RecycleBin& e : *entries) {
    if (!seen.insert(e.Id).second) continue;
    auto data = converter::recycleBinConverter::ConvertStr2Data(e.RecoverInfo);
    if (!data) return hubmodel::Fail(data.error());
    kept.push_back(std::move(data->UserPhoto));
  }
  if (kept.empty()) return hubmodel::Fail(ErrUserPhotoNotFound());
  return kept;
}

hubmodel::Result<bo::UserPhoto> RecycleBinService::GetUserPhotoBo(int64_t userPhotoId) const {
  auto entry = dao::recycleBin.SelectById(userPhotoId);
  if (!entry) return hubmodel::Fail(entry.error());
  if (!*entry) return hubmodel::Fail(ErrUserPhotoNotFound());
  auto data = converter::recycleBinConverter::ConvertStr2Data((*entry)->RecoverInfo);
  if (!data) return hubmodel::Fail(data.error());
  std::optional<bo::UserPhoto> photo = dao::PhotoDao.SelectPhotoBoById((*entry)->PhotoId);
  if (!photo) return hubmodel::Fail(ErrUserPhotoNotFound());
  std::optional<bo::UserPhoto> joined = converter::UserPhotoConverter::SupplementBo(&*photo, &data->UserPhoto);
  if (!joined) return hubmodel::Fail(ErrUserPhotoNotFound());
  return std::move(*joined);
}

}  // namespace service
