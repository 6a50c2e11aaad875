#include "core/service/user_service.h"

#include <nlohmann/json.hpp>

#include "core/common/common.h"
#include "core/locks/locks.h"
#include "core/manager/nas_user_manager.h"
#include "core/manager/user_manager.h"
#include "core/storage/dao/user.h"
#include "core/storage/dao/utils.h"
#include "hublog/log.h"
#include "veskrpc/main_api.h"

namespace service {

hubmodel::Result<UserService::TokenUser> UserService::RegisterIfAbsentByNasToken(const std::string& token) const {
  auto nasUser = veskrpc::TokenQuery(token);
  if (!nasUser) return hubmodel::Fail(nasUser.error());
  if (nasUser->Uid == 0) return TokenUser{};
  auto user = registerIfAbsent(nasUser->Uid);
  if (!user) {
    hublog::Errorf("register nas user info:%s error: %s", common::ToJson(*nasUser), user.error().Text());
    return hubmodel::Fail(user.error());
  }
  return TokenUser{user->Id, *nasUser};
}

hubmodel::Result<entity::User> UserService::registerIfAbsent(uint32_t uid) const {
  auto& users = manager::UserManager::Instance();
  if (auto found = users.GetUserByNasUId(uid)) return *found;

  locks::Guard creating(locks::UserCreateLock(uid));
  // Another request of the same user may have created it while we waited.
  if (auto found = users.GetUserByNasUId(uid)) return *found;

  entity::User user;
  user.NasUid = uid;
  user.CreatedAt = user.UpdatedAt = dao::currentTime();
  dao::Context tx = dao::BeginTx();
  if (auto st = dao::UserDao.Create(tx, user); !st) {
    if (auto rb = dao::Rollback(tx); !rb) throw rb.error();
    return hubmodel::Fail(st.error());
  }
  if (auto st = dao::CommitTx(tx); !st) return hubmodel::Fail(st.error());
  return user;
}

hubmodel::Result<vo::User> UserService::GetInfo(int64_t id) const {
  auto row = dao::UserDao.SelectById(id);
  if (!row) return hubmodel::Fail(hubmodel::bizerror::ErrNotFound);
  vo::User out;
  out.Id = row->Id;
  if (auto name = manager::NasUserManager::Instance().GetNasUserName(row->NasUid)) {
    out.Name = std::move(*name);
  } else {
    hublog::Errorf("get nas user name cache first error: %s, nas uid: %d", name.error().Text(), row->NasUid);
  }
  return out;
}

std::map<int64_t, std::string> UserService::getNasUserNames(std::span<const int64_t> ids) const {
  std::map<int64_t, std::string> names;
  for (const auto& user : dao::UserDao.ListByIds(ids)) {
    if (auto name = manager::NasUserManager::Instance().GetNasUserName(user.NasUid)) names[user.Id] = *name;
  }
  return names;
}

}  // namespace service
