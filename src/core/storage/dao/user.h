#pragma once
// The local users (photo.db table "user"): the local user id used everywhere
// else and the platform user id it belongs to.
//
// A stateless store with one process-wide constant object, `UserDao` (see
// file_task.h for the form); safe from any thread. The reads raise (throw the
// hubmodel::Error) on a database error; a missing row is never such an error.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/storage/dao/context.h"
#include "core/storage/entity/user.h"
#include "hubmodel/error.h"

namespace dao {

class UserStore {
 public:
  // Inserts `user` through GetDBFromContext(ctx), so inside the caller's
  // transaction when the context carries one. Returns the database error;
  // user.Id is the new row's id on success.
  hubmodel::Status Create(const Context& ctx, entity::User& user) const;
  // The user with this id, only Id and NasUid filled; none when missing.
  std::optional<entity::User> SelectById(int64_t id) const;
  // The whole row of the user with this platform uid; none when missing.
  std::optional<entity::User> SelectByNasUid(uint32_t nasUid) const;
  std::vector<entity::User> ListAll() const;
  // The users among `ids`; an empty list gives none.
  std::vector<entity::User> ListByIds(std::span<const int64_t> ids) const;
};

inline constexpr UserStore UserDao{};

}  // namespace dao
