#pragma once
// The users' named tags (photo.db table "user_tag"; a name is unique per
// user).
//
// A stateless store with one process-wide constant object, `UserTagDao`
// (see file_task.h for the form); safe from any thread. *Raises* means the
// operation throws the database's hubmodel::Error; a missing row is never
// such an error. Id lists of any length are cut into fragments
// (concurrency.h): with two or more, a failing read fragment is logged and
// adds nothing, a failing write fragment is thrown after every fragment ran.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/model/bo/stat.h"
#include "core/storage/dao/concurrency.h"
#include "core/storage/entity/tag.h"
#include "hubmodel/error.h"

namespace dao {

// Most tags a search with a text returns, whatever limit it is given.
inline constexpr int kTagSearchTextLimit = 20;

class UserTagStore {
 public:
  // Inserts `tag`; tag.Id is the new id. Raises.
  void Create(entity::UserTag& tag) const;
  // The user's tag named tag.Name, inserting `tag` when there is none. Two
  // callers racing for one name both get the one stored row. Returns the
  // database's error.
  hubmodel::Result<entity::UserTag> CreateIfNotExist(entity::UserTag tag) const;
  // The user's tag of that name; none when missing. Raises.
  std::optional<entity::UserTag> SelectByUserIdAndName(int64_t userId, std::string_view name) const;
  // The user's tags whose name contains `name` ("%" and "_" in it act as
  // LIKE wildcards; ASCII case ignored), at most kTagSearchTextLimit; with
  // an empty `name` the user's tags, at most `limit`. Recently used first,
  // then by id. Raises.
  std::vector<entity::UserTag> SearchByUserIdAndName(int64_t userId, std::string_view name, int limit) const;
  // The user's tags, recently used first. Raises.
  std::vector<entity::UserTag> ListByUserId(int64_t userId) const;
  // Id, Name and UserId of those tags. With a single fragment a database
  // error raises; `err` stays empty.
  QueryResult<entity::UserTag> ListByIds(std::span<const int64_t> ids) const;
  // Id, Name and UserId of the user's tags with those names.
  std::vector<entity::UserTag> ListByNames(int64_t userId, std::span<const std::string> names) const;
  // Tag id to name for those ids, of whichever user: shared albums show
  // their owners' tags, and the ids come from stored links. Raises.
  std::map<int64_t, std::string> MapTagNameByUserIdAndIds(std::span<const int64_t> ids) const;
  // Every tag of the user with Id, Name and ItemCount (0 for a tag on no
  // photo). Raises.
  std::vector<bo::UserTagStat> StatTagUserId(int64_t userId) const;
  // Sets use_time of those tags to `when` (Unix ms); updated_at gets the
  // mapper's stamp (seconds). Returns the rows changed over all fragments.
  int64_t BatchUpdateUseTimeByIds(std::span<const int64_t> ids, std::chrono::system_clock::time_point when) const;
  // Deletes those tags (their links stay).
  void DeleteByIds(std::span<const int64_t> ids) const;
};

inline constexpr UserTagStore UserTagDao{};

}  // namespace dao
