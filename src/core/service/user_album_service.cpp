#include "core/service/user_album_service.h"

#include <vector>

#include "core/storage/dao/album_condition.h"
#include "core/storage/dao/user_album.h"

namespace service {

hubmodel::Status UserAlbumService::cleanAlbumConditionByFolderPath(int64_t userId,
                                                                   std::string_view folderPath) const {
  std::vector<int64_t> albumIds;
  try {
    for (const entity::UserAlbum& album : dao::UserAlbumDao.ListByUserId(userId)) albumIds.push_back(album.Id);
  } catch (const hubmodel::Error& e) {
    return hubmodel::Fail(e);
  }
  if (albumIds.empty()) return {};
  return dao::albumCondition.DeleteConditionByAlbumIdsAndDirPrefix(dao::Context(), albumIds, folderPath);
}

}  // namespace service
