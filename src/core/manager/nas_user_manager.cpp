/*
 * Fetches platform users from the user service, keeping single names in a cache keyed by the
 * decimal uid. The full list bypasses that cache and is sorted here, largest uid first.
 */
#include "core/manager/nas_user_manager.h"

#include <algorithm>
#include <chrono>

#include "hublog/log.h"
#include "veskrpc/usersrv_api.h"

namespace manager {

using std::chrono::minutes;

NasUserManager& NasUserManager::Instance() {
  static NasUserManager instance;
  return instance;
}

NasUserManager::NasUserManager() : cache_(minutes(1)) {}

hubmodel::Result<std::string> NasUserManager::GetNasUserName(uint32_t uid) {
  std::string key = std::to_string(uid);
  if (auto hit = cache_.Get(key)) return *hit;
  auto name = veskrpc::UsersrvApi.GetUserName(uid);
  if (!name) {
    hublog::Errorf("get user name error: %s, nas uid: %d", name.error().Text(), uid);
    return hubmodel::Fail(name.error());
  }
  // Reached only after a successful lookup, so an error is asked again on the next call; the
  // explicit lifetime replaces the constructor's one minute.
  cache_.Set(std::move(key), *name, minutes(5));
  return name;
}

hubmodel::Result<std::vector<veskrpc::User>> NasUserManager::GetAllUser() {
  auto users = veskrpc::UsersrvApi.GetUserList();
  if (!users) return users;
  std::stable_sort(users->begin(), users->end(),
                   [](const veskrpc::User& a, const veskrpc::User& b) { return a.UId > b.UId; });
  return users;
}

}  // namespace manager
