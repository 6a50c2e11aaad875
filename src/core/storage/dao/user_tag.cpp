/*
 * Keeps the users' named tags in user_tag: finding or creating them by name, searching, counting
 * their photos and marking them as used. Single-user queries run as one statement, while most id
 * and name lists go through the fragment helpers. Errors are mostly thrown; CreateIfNotExist is
 * the one that turns them into a returned result. Everything runs on the plain photo handle,
 * outside any context's transaction.
 */
#include "core/storage/dao/user_tag.h"

#include "core/storage/dao/failure.h"
#include "core/storage/dao/handles.h"
#include "hubdb/common.h"
#include "hubdb/mapper.h"
#include "hubdb/sqlite.h"

namespace dao {

using entity::UserTag;

namespace {

// A missing row gives nullopt, while a database error is thrown. CreateIfNotExist relies on this
// difference to decide whether to insert.
std::optional<UserTag> FirstByUserIdAndName(int64_t userId, std::string_view name) {
  UserTag tag;
  if (!hubdb::QueryOneWithClient(PhotoClient(), tag, "select * from user_tag where user_id = ? AND name = ? limit 1",
                                 userId, name)) {
    return std::nullopt;
  }
  return tag;
}

}  // namespace

void UserTagStore::Create(UserTag& tag) const { panicIfDBError(hubdb::Insert(PhotoClient(), tag)); }

hubmodel::Result<UserTag> UserTagStore::CreateIfNotExist(UserTag tag) const {
  // The lookups throw while Insert returns its status, so the catch is what lets callers see both
  // kinds of failure as a result.
  try {
    // An existing row wins as stored; the other fields of the `tag` passed in are dropped.
    if (auto found = FirstByUserIdAndName(tag.UserId, tag.Name)) return *found;
    auto st = hubdb::Insert(PhotoClient(), tag);
    if (st) return tag;
    // Another caller stored the name between our read and our insert.
    if (!hubdb::IsUniqueViolation(st.error())) return hubmodel::Fail(st.error());
    if (auto found = FirstByUserIdAndName(tag.UserId, tag.Name)) return *found;
    // The insert clashed, yet no row has this name, for example because it was deleted again in
    // between. The first error is returned and there is no second attempt.
    return hubmodel::Fail(st.error());
  } catch (const hubmodel::Error& e) {
    return hubmodel::Fail(e);
  }
}

std::optional<UserTag> UserTagStore::SelectByUserIdAndName(int64_t userId, std::string_view name) const {
  return FirstByUserIdAndName(userId, name);
}

std::vector<UserTag> UserTagStore::SearchByUserIdAndName(int64_t userId, std::string_view name, int limit) const {
  std::vector<UserTag> rows;
  if (!name.empty()) {
    // The text is matched anywhere in the name: "sea" is bound as "%sea%" and finds "Overseas".
    // The id as second key keeps the order steady among tags with equal use_time.
    hubdb::QueryRowsWithClient(PhotoClient(), rows,
                               "select * from user_tag where user_id = ? and name LIKE ? "
                               "order by use_time DESC,id limit ?",
                               userId, "%" + std::string(name) + "%", kTagSearchTextLimit);
  } else {
    hubdb::QueryRowsWithClient(PhotoClient(), rows,
                               "select * from user_tag where user_id = ? order by use_time DESC, id limit ?", userId,
                               limit);
  }
  return rows;
}

std::vector<UserTag> UserTagStore::ListByUserId(int64_t userId) const {
  std::vector<UserTag> rows;
  // There is no second sort key, so tags with the same use_time come in no fixed order.
  hubdb::QueryRowsWithClient(PhotoClient(), rows, "select * from user_tag where user_id = ? order by use_time DESC",
                             userId);
  return rows;
}

QueryResult<UserTag> UserTagStore::ListByIds(std::span<const int64_t> ids) const {
  auto fragment = [](std::span<const int64_t> part) {
    QueryResult<UserTag> out;
    hubdb::QueryRowsWithClient(PhotoClient(), out.rows, "select id, name, user_id from user_tag where id in ?", part);
    return out;
  };
  return concurrencyQueryIn(fragment, ids, kDefaultFragmentSize);
}

std::vector<UserTag> UserTagStore::ListByNames(int64_t userId, std::span<const std::string> names) const {
  auto fragment = [](std::span<const std::string> part, int64_t user) {
    std::vector<UserTag> rows;
    // The helper hands over the fragment first and the extra argument second, but the SQL wants
    // the user id first, hence the reversed order here.
    hubdb::QueryRowsWithClient(PhotoClient(), rows,
                               "select id, name, user_id from user_tag where user_id = ? AND name in ?", user, part);
    return rows;
  };
  return ConcurrencyQueryInWithArgsWithoutError(fragment, names, kDefaultFragmentSize, userId);
}

// All ids go into one statement, without fragments. Ids that match no tag are absent from the map,
// so callers must look them up with that in mind; a repeated id gives one entry.
std::map<int64_t, std::string> UserTagStore::MapTagNameByUserIdAndIds(std::span<const int64_t> ids) const {
  std::vector<UserTag> rows;
  hubdb::QueryRowsWithClient(PhotoClient(), rows, "select id, name from user_tag where id in (?)", ids);
  std::map<int64_t, std::string> names;
  for (UserTag& t : rows) names[t.Id] = std::move(t.Name);
  return names;
}

std::vector<bo::UserTagStat> UserTagStore::StatTagUserId(int64_t userId) const {
  std::vector<bo::UserTagStat> rows;
  // The left join keeps a tag without links as one row whose upt.id is null. The case skips that
  // row, giving 0 where count(*) would give 1; a tag with three links has three rows and counts 3.
  // Links are counted without checking that their user photo still exists.
  hubdb::QueryRowsWithClient(PhotoClient(), rows,
                             "select ut.id 'id', ut.name name, "
                             "count(case when upt.id is not null then 1 else null end) item_count "
                             "from user_tag ut left join user_photo_tag upt on upt.tag_id = ut.id "
                             "where ut.user_id =  ? group by 1",
                             userId);
  return rows;
}

int64_t UserTagStore::BatchUpdateUseTimeByIds(std::span<const int64_t> ids,
                                              std::chrono::system_clock::time_point when) const {
  // Converted once, before the list is cut, so every fragment writes the same use_time.
  int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count();
  auto fragment = [](std::span<const int64_t> part, int64_t useTime) -> int64_t {
    auto r = hubdb::Updates<UserTag>(PhotoClient(), {{"use_time", hubdb::ToArg(useTime)}}, "id in ?",
                                     hubdb::MakeArgs(part));
    panicIfDBError(r);
    // panicIfDBError lets a missing-record error pass, so `r` can still hold an error here; it
    // then counts as 0 rows.
    return r ? *r : 0;
  };
  return concurrencyExecInWithArgsWithRows(fragment, ids, kDefaultFragmentSize, ms);
}

void UserTagStore::DeleteByIds(std::span<const int64_t> ids) const {
  concurrencyExecInWithoutError(
      [](std::span<const int64_t> part) {
        panicIfDBError(PhotoClient().Exec("delete from user_tag where id in ?", hubdb::MakeArgs(part)));
      },
      ids, kDefaultFragmentSize);
}

}  // namespace dao
