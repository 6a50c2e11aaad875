/*
 * Turns a login token into a local user row and looks up names for local users. The token gives a
 * platform uid, and the uid runs through a lookup, a per-uid lock, a second lookup and an insert.
 * Two adapters tie the service's interfaces to the user cache, the database and the bus, and
 * Instance wires them together.
 */
#include "core/service/user_service.h"

#include <nlohmann/json.hpp>

#include "core/common/common.h"
#include "core/locks/locks.h"
#include "core/manager/nas_user_manager.h"
#include "core/manager/user_manager.h"
#include "core/storage/dao/context.h"
#include "core/storage/dao/user.h"
#include "hublog/log.h"
#include "hubmodel/bizerror/bizerror.h"
#include "hubtime/clock.h"
#include "veskrpc/api_errors.h"
#include "veskrpc/main_api.h"

namespace service {
namespace {

class DbLocalUsers : public LocalUsers {
 public:
  std::optional<entity::User> FindByNasUid(uint32_t uid) override {
    return manager::UserManager::Instance().GetUserByNasUId(uid);
  }
  std::optional<entity::User> FindById(int64_t id) override { return dao::UserDao.SelectById(id); }
  std::vector<entity::User> ListByIds(std::span<const int64_t> ids) override { return dao::UserDao.ListByIds(ids); }
  hubmodel::Status Create(entity::User& user) override {
    dao::Context tx = dao::BeginTx();
    if (auto st = dao::UserDao.Create(tx, user); !st) {
      // A failed rollback is thrown and takes the place of the insert error in st.
      if (auto rb = dao::Rollback(tx); !rb) throw rb.error();
      return st;
    }
    return dao::CommitTx(tx);
  }
};

class BusPlatformUsers : public PlatformUsers {
 public:
  hubmodel::Result<veskrpc::TokenQueryResp> QueryToken(const std::string& token) override {
    auto r = veskrpc::TokenQuery(token);
    // An unknown token becomes an empty answer, which the caller recognises by Uid 0; other errors
    // pass through unchanged.
    if (!r && r.error().Is(veskrpc::ErrTokenUnknown)) return veskrpc::TokenQueryResp{};
    return r;
  }
  hubmodel::Result<std::string> UserName(uint32_t uid) override {
    return manager::NasUserManager::Instance().GetNasUserName(uid);
  }
};

int64_t UnixMillis(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

}  // namespace

UserService& UserService::Instance() {
  // Declared before the service that refers to them: function statics are destroyed in reverse
  // order, so the adapters outlive it.
  static DbLocalUsers users;
  static BusPlatformUsers platform;
  static UserService instance(users, platform, hubtime::SystemNow);
  return instance;
}

UserService::UserService(LocalUsers& users, PlatformUsers& platform, WallClock now)
    : users_(users), platform_(platform), now_(std::move(now)) {}

hubmodel::Result<UserService::TokenUser> UserService::RegisterIfAbsentByNasToken(const std::string& token) const {
  auto nasUser = platform_.QueryToken(token);
  if (!nasUser) {
    // The client only sees a refused token; the log tells a platform fault
    // from a token it does not know (which is not logged).
    hublog::Errorf("token query error: %s", nasUser.error().Text());
    return hubmodel::Fail(nasUser.error());
  }
  // Must come before the registration, which would otherwise create a row for uid 0.
  if (nasUser->Uid == 0) return TokenUser{};
  auto user = registerIfAbsent(nasUser->Uid);
  if (!user) {
    hublog::Errorf("register nas user info:%s error: %s", common::ToJson(*nasUser), user.error().Text());
    return hubmodel::Fail(user.error());
  }
  return TokenUser{user->Id, *nasUser};
}

hubmodel::Result<entity::User> UserService::registerIfAbsent(uint32_t uid) const {
  // Looks without the lock first, so a user who is already registered never waits for it.
  if (auto found = users_.FindByNasUid(uid)) return *found;

  // Held until return, so it covers the insert and its commit; a waiter then finds the finished
  // row in the second lookup.
  locks::Guard creating(locks::UserCreateLock(uid));
  // Another request of the same user may have created it while we waited.
  if (auto found = users_.FindByNasUid(uid)) return *found;

  entity::User user;
  user.NasUid = uid;
  // One clock reading serves both fields, so a new row's stamps are equal.
  user.CreatedAt = user.UpdatedAt = UnixMillis(now_());
  if (auto st = users_.Create(user); !st) return hubmodel::Fail(st.error());
  // The Id in this copy was set by Create.
  return user;
}

hubmodel::Result<vo::User> UserService::GetInfo(int64_t id) const {
  auto row = users_.FindById(id);
  if (!row) return hubmodel::Fail(hubmodel::bizerror::ErrNotFound);
  vo::User out;
  out.Id = row->Id;
  if (auto name = platform_.UserName(row->NasUid)) {
    out.Name = std::move(*name);
  } else {
    hublog::Errorf("get nas user name cache first error: %s, nas uid: %d", name.error().Text(), row->NasUid);
  }
  return out;
}

std::map<int64_t, std::string> UserService::getNasUserNames(std::span<const int64_t> ids) const {
  std::map<int64_t, std::string> names;
  for (const auto& user : users_.ListByIds(ids)) {
    // Ids 1 and 2 with a name only for 1 give a map holding just 1; the failure is not logged.
    if (auto name = platform_.UserName(user.NasUid)) names[user.Id] = *name;
  }
  return names;
}

}  // namespace service
