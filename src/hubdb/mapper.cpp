/*
 * Holds the mapper's parts that do not depend on the record type: the clock, the savepoint wrapper
 * and the UPDATE builder. The templates prepare columns and values, then call in here.
 */
#include "hubdb/mapper.h"

#include <atomic>

#include "hubtime/clock.h"

namespace hubdb {

int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(hubtime::SystemNow().time_since_epoch()).count();
}

namespace internal {

hubmodel::Status InSavepoint(Client& client, const std::function<hubmodel::Status(Client&)>& fn) {
  return client.WithConn([&](Conn& conn) -> hubmodel::Status {
    // Numbers the savepoints across threads, so nested ones get different names.
    static std::atomic<uint64_t> counter{0};
    Client pinned = Client::Pinned(client.db(), conn);
    Savepoint savepoint(pinned, "mapper_" + std::to_string(counter.fetch_add(1)));
    if (const auto& e = savepoint.BeginError()) return hubmodel::Fail(*e);
    if (auto st = fn(pinned); !st) {
      (void)savepoint.Rollback();
      // Returns the callback's own error; the rollback's result is dropped so it cannot hide the
      // cause.
      return st;
    }
    return savepoint.Release();
  });
}

}  // namespace internal

hubmodel::Result<int64_t> UpdateColumns(Client client, std::string_view table, Assignments sets,
                                        std::string_view where, const Args& where_args, bool stamp_updated_at) {
  bool has_updated_at = false;
  for (const auto& s : sets) has_updated_at = has_updated_at || s.first == "updated_at";
  if (stamp_updated_at && !has_updated_at) sets.emplace_back("updated_at", ToArg(NowSeconds()));
  std::string sql = "UPDATE ";
  sql.append(table).append(" SET ");
  Args args;
  args.reserve(sets.size() + where_args.size());
  // Values are bound in placeholder order, assignments first: setting name with "id = ?" gives
  // "SET `name`=?,`updated_at`=? WHERE id = ?" when stamped.
  for (size_t i = 0; i < sets.size(); ++i) {
    sql += (i ? ",`" : "`") + sets[i].first + "`=?";
    args.push_back(std::move(sets[i].second));
  }
  sql.append(" WHERE ").append(where);
  for (const auto& a : where_args) args.push_back(a);
  auto r = client.Exec(sql, args);
  if (!r) return hubmodel::Fail(r.error());
  return r->rows_affected;
}

}  // namespace hubdb
