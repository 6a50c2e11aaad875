#include "core/service/recycle_bin_service.h"

#include <unordered_set>

#include "core/storage/dao/recycle_bin.h"
#include "hublog/log.h"

namespace service {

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

}  // namespace service
