/*
 * Serves local user rows from two caches and joins them to platform names. GetUserName chains two
 * lookups: the local id gives a row, and the row's NasUid gives the name through NasUserManager.
 * Each step has its own cache, so a removed account can still be named until its entry expires.
 */
#include "core/manager/user_manager.h"

#include <chrono>

#include "core/storage/dao/user.h"
#include "hubmodel/bizerror/bizerror.h"
#include "veskrpc/api_errors.h"

namespace manager {

namespace {
using std::chrono::minutes;
constexpr auto kStoreLifetime = minutes(5);
}  // namespace

UserManager& UserManager::Instance() {
  // NasUserManager's instance is finished first and so destroyed after this one, which keeps the
  // names_ reference valid.
  static UserManager instance(NasUserManager::Instance());
  return instance;
}

UserManager::UserManager(NasUserManager& names) : names_(names), byId_(minutes(1)), byNasUid_(minutes(1)) {}

std::optional<entity::User> UserManager::GetUserById(int64_t id) {
  std::string key = std::to_string(id);
  if (auto hit = byId_.Get(key)) return hit;
  auto user = dao::UserDao.SelectById(id);
  if (user) byId_.Set(std::move(key), *user, kStoreLifetime);
  return user;
}

// Uses its own cache because "12" may be one user's local id and another's platform uid.
std::optional<entity::User> UserManager::GetUserByNasUId(uint32_t uid) {
  std::string key = std::to_string(uid);
  if (auto hit = byNasUid_.Get(key)) return hit;
  auto user = dao::UserDao.SelectByNasUid(uid);
  if (user) byNasUid_.Set(std::move(key), *user, kStoreLifetime);
  return user;
}

hubmodel::Result<std::string> UserManager::GetUserName(int64_t id) {
  auto user = GetUserById(id);
  // Without a row there is no platform account to name: the same answer as
  // for an account that was removed.
  if (!user) return hubmodel::Fail(hubmodel::bizerror::ErrNasUserNotExist);
  auto name = names_.GetNasUserName(user->NasUid);
  if (name) return name;
  if (name.error().Is(veskrpc::ErrUserNotExists)) return hubmodel::Fail(hubmodel::bizerror::ErrNasUserNotExist);
  return std::string();
}

void UserManager::ResetForTest() {
  byId_.Flush();
  byNasUid_.Flush();
  // Clears the shared NasUserManager too, which affects its other users.
  names_.ResetForTest();
}

}  // namespace manager
