/*
 * Removes a user's tags whose usage count is zero, turning errors thrown by the dao into a
 * returned status.
 */
#include "core/service/user_tag_service.h"

#include <vector>

#include "core/storage/dao/album_condition.h"
#include "core/storage/dao/user_tag.h"

namespace service {

UserTagService& UserTagService::Instance() {
  static UserTagService service;
  return service;
}

hubmodel::Status UserTagService::clearUnrefTags(int64_t userId) const {
  std::vector<int64_t> unused;
  try {
    for (const auto& tag : dao::UserTagDao.StatTagUserId(userId)) {
      // Tags with counts 3, 0 and 0 leave the last two in the list.
      if (tag.ItemCount == 0) unused.push_back(tag.Id);
    }
  } catch (const hubmodel::Error& err) {
    return std::unexpected(err);
  }
  // Neither delete is ever called with an empty id list.
  if (unused.empty()) return {};
  if (auto st = dao::albumCondition.DeleteConditionByTagIds({}, unused); !st) return st;
  try {
    dao::UserTagDao.DeleteByIds(unused);
  } catch (const hubmodel::Error& err) {
    return std::unexpected(err);
  }
  return {};
}

}  // namespace service
