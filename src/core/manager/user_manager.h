#pragma once
// Local user rows served from expiring caches (by local id and by platform
// uid; entries live 5 minutes), and the platform name of a local user.
//
// Thread-safe. Missing rows are never cached. Database failures raise (throw
// the hubmodel::Error) to the caller.

#include <cstdint>
#include <optional>
#include <string>

#include "core/manager/lookup_cache.h"
#include "core/manager/nas_user_manager.h"
#include "core/storage/entity/user.h"
#include "hubmodel/error.h"

namespace manager {

class UserManager {
 public:
  // The process-wide instance, asking NasUserManager::Instance() for names.
  static UserManager& Instance();
  // A manager with its own caches. `names` must outlive it.
  explicit UserManager(NasUserManager& names);

  // The user with this local id, only Id and NasUid filled; none when there
  // is no row.
  std::optional<entity::User> GetUserById(int64_t id);
  // The whole row of the user with this platform uid; none when there is no
  // row.
  std::optional<entity::User> GetUserByNasUId(uint32_t uid);
  // The platform name of local user `id`. A local id without a row, and a
  // platform account that no longer exists, give the business error 4035
  // "nas user not exist"; any other failure of the name lookup (logged by
  // NasUserManager) gives "" and no error.
  hubmodel::Result<std::string> GetUserName(int64_t id);

  // Forgets every cached row and name: tests that start each case on a new
  // database and platform must not see the previous case's.
  void ResetForTest();

 private:
  NasUserManager& names_;
  LookupCache<entity::User> byId_;
  LookupCache<entity::User> byNasUid_;
};

}  // namespace manager
