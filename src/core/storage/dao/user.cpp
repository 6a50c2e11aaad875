/*
 * Adds users and reads them back by id or platform uid, or as lists. The insert takes its handle
 * from the context and so can join a caller's transaction, while the four reads use the plain
 * photo handle whatever the caller has open.
 */
#include "core/storage/dao/user.h"

#include "core/storage/dao/handles.h"
#include "hubdb/common.h"
#include "hubdb/mapper.h"

namespace dao {

using entity::User;

hubmodel::Status UserStore::Create(const Context& ctx, User& user) const {
  return hubdb::Insert(GetDBFromContext(ctx), user);
}

std::optional<User> UserStore::SelectById(int64_t id) const {
  User user;
  // Only two columns are selected, so the result must not be written back as a whole row.
  if (!hubdb::QueryOneWithClient(PhotoClient(), user, "select id, nas_uid \n\t\t\tfrom user\n\t\t\twhere id = ?\n\t\t\t",
                                 id)) {
    return std::nullopt;
  }
  return user;
}

std::optional<User> UserStore::SelectByNasUid(uint32_t nasUid) const {
  User user;
  if (!hubdb::QueryOneWithClient(PhotoClient(), user, "select *\n\t\t\tfrom user\n\t\t\twhere nas_uid = ?\n\t\t\t", nasUid)) {
    return std::nullopt;
  }
  return user;
}

std::vector<User> UserStore::ListAll() const {
  std::vector<User> rows;
  hubdb::QueryRowsWithClient(PhotoClient(), rows, "SELECT * FROM user");
  return rows;
}

std::vector<User> UserStore::ListByIds(std::span<const int64_t> ids) const {
  std::vector<User> rows;
  hubdb::QueryRowsWithClient(PhotoClient(), rows, "SELECT * FROM user WHERE id in ?", ids);
  return rows;
}

}  // namespace dao
