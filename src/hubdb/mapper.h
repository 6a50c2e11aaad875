#pragma once
// The object mapper: inserts and updates written from a record's field
// table, with the record's hooks and the automatic time stamps.
//
// Time stamps: at insert a zero `created_at` or `updated_at` becomes the
// current Unix time in seconds; an update sets `updated_at` to the current
// Unix time in seconds unless it sets `updated_at` itself.
//
// Hooks, when the record declares them: `void BeforeCreate()`,
// `hubmodel::Status AfterCreate(hubdb::Client&)`, `void BeforeUpdate()`,
// `hubmodel::Status AfterUpdate(hubdb::Client&, const T& stored)`. A record
// with an After hook is written inside a savepoint on one connection: a
// failing hook undoes its statement. A member named after a hook but of
// another shape does not compile (it would never be called).

#include <algorithm>
#include <chrono>
#include <concepts>
#include <map>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "hubdb/common.h"
#include "hubdb/db.h"
#include "hubdb/record.h"
#include "hubfmt/printf.h"

namespace hubdb {

// hubtime::SystemNow in Unix seconds.
int64_t NowSeconds();

using Assignments = std::vector<std::pair<std::string, Arg>>;

// The hooks the mapper calls, and whether a record names one at all (a
// member of that name, whatever its shape).
template <class T>
concept BeforeCreateHook = requires(T& rec) {
  { rec.BeforeCreate() } -> std::same_as<void>;
};
template <class T>
concept BeforeUpdateHook = requires(T& rec) {
  { rec.BeforeUpdate() } -> std::same_as<void>;
};
template <class T>
concept AfterCreateHook = requires(T& rec, Client& c) {
  { rec.AfterCreate(c) } -> std::same_as<hubmodel::Status>;
};
template <class T>
concept AfterUpdateHook = requires(T& rec, Client& c, const T& stored) {
  { rec.AfterUpdate(c, stored) } -> std::same_as<hubmodel::Status>;
};
template <class T>
concept NamesAfterCreate = requires { &T::AfterCreate; };
template <class T>
concept NamesAfterUpdate = requires { &T::AfterUpdate; };
template <class T>
concept NamesBeforeCreate = requires { &T::BeforeCreate; };
template <class T>
concept NamesBeforeUpdate = requires { &T::BeforeUpdate; };

namespace internal {

template <class T>
constexpr void CheckHooks() {
  static_assert(!NamesBeforeCreate<T> || BeforeCreateHook<T>, "hubdb mapper: BeforeCreate must be `void BeforeCreate()`");
  static_assert(!NamesBeforeUpdate<T> || BeforeUpdateHook<T>, "hubdb mapper: BeforeUpdate must be `void BeforeUpdate()`");
  static_assert(!NamesAfterCreate<T> || AfterCreateHook<T>,
                "hubdb mapper: AfterCreate must be `hubmodel::Status AfterCreate(hubdb::Client&)`");
  static_assert(!NamesAfterUpdate<T> || AfterUpdateHook<T>,
                "hubdb mapper: AfterUpdate must be `hubmodel::Status AfterUpdate(hubdb::Client&, const T& stored)`");
}

template <class T>
void StampCreate(T& rec) {
  const auto& s = T::Schema();
  int64_t now = NowSeconds();
  for (const char* name : {"created_at", "updated_at"}) {
    const auto* c = s.Find(name);
    if (c && c->get_int && c->get_int(rec) == 0) c->set_int(rec, now);
  }
}

// The insert hook and the time stamps of one record of a batch.
template <class T>
void PrepareCreate(T& rec) {
  if constexpr (BeforeCreateHook<T>) rec.BeforeCreate();
  StampCreate(rec);
}

template <class T>
std::vector<const Column<T>*> ColumnsWithoutId() {
  std::vector<const Column<T>*> cols;
  for (const auto& c : T::Schema().Columns()) {
    if (c.name != "id") cols.push_back(&c);
  }
  return cols;
}

// Runs `fn(pinned client)` inside a savepoint on one connection.
hubmodel::Status InSavepoint(Client& client, const std::function<hubmodel::Status(Client&)>& fn);

// "INSERT INTO table (`a`,`b`) VALUES " and one row's "(?,?)".
template <class T>
std::pair<std::string, std::string> InsertHead(const std::vector<const Column<T>*>& cols) {
  std::string head = "INSERT INTO " + T::Schema().Table() + " (";
  std::string row = "(";
  for (size_t i = 0; i < cols.size(); ++i) {
    head += (i ? ",`" : "`") + cols[i]->name + "`";
    row += i ? ",?" : "?";
  }
  return {head + ") VALUES ", row + ")"};
}

template <class T>
std::vector<const Column<T>*> InsertColumns(const T& rec) {
  std::vector<const Column<T>*> cols;
  for (const auto& c : T::Schema().Columns()) {
    if (c.name == "id" && c.get_int && c.get_int(rec) == 0) continue;
    cols.push_back(&c);
  }
  return cols;
}

// Writes `recs` in multi-row INSERTs of `cols`, at most `max_rows` rows each
// (fewer when the columns would exceed SQLite's variable limit): prepare(rec)
// runs on each record before its values are taken, run(sql, args, records)
// executes one statement and gives its rows. Returns the sum, or the first
// statement's error (the statements after it do not run).
template <class T, class Prepare, class Run>
hubmodel::Result<int64_t> MultiRow(std::span<T> recs, const std::vector<const Column<T>*>& cols, size_t max_rows,
                                   Prepare&& prepare, Run&& run) {
  constexpr size_t kMaxVariables = 32766;
  size_t per = std::max<size_t>(1, std::min(max_rows, kMaxVariables / std::max<size_t>(cols.size(), 1)));
  auto [head, one] = InsertHead<T>(cols);
  int64_t total = 0;
  for (size_t start = 0; start < recs.size(); start += per) {
    std::span<T> part = recs.subspan(start, std::min(per, recs.size() - start));
    std::string sql = head;
    Args args;
    args.reserve(part.size() * cols.size());
    for (size_t k = 0; k < part.size(); ++k) {
      prepare(part[k]);
      sql += k ? "," + one : one;
      for (const auto* c : cols) args.push_back(c->write(part[k]));
    }
    auto r = run(std::move(sql), args, part);
    if (!r) return hubmodel::Fail(r.error());
    total += *r;
  }
  return total;
}

}  // namespace internal

// Inserts `rec`; on success its id is the new row's id.
template <Record T>
hubmodel::Status Insert(Client client, T& rec) {
  internal::CheckHooks<T>();
  if constexpr (BeforeCreateHook<T>) rec.BeforeCreate();
  internal::StampCreate(rec);
  auto cols = internal::InsertColumns(rec);
  auto [head, row] = internal::InsertHead<T>(cols);
  std::string sql = head + row;
  Args args;
  for (const auto* c : cols) args.push_back(c->write(rec));
  auto run = [&](Client& c) -> hubmodel::Status {
    auto r = c.Exec(sql, args);
    if (!r) return hubmodel::Fail(r.error());
    if (const auto* id = T::Schema().Find("id"); id && id->set_int) id->set_int(rec, r->last_insert_id);
    if constexpr (AfterCreateHook<T>) return rec.AfterCreate(c);
    return {};
  };
  if constexpr (AfterCreateHook<T>) {
    return internal::InSavepoint(client, run);
  } else {
    return run(client);
  }
}

// Inserts `recs` in multi-row statements of at most `max_rows` rows (fewer
// when the columns would exceed SQLite's variable limit). Every record holds
// its new id afterwards. Returns the rows inserted. Hooks run per record
// before; records with After hooks are not for batches.
template <Record T>
hubmodel::Result<int64_t> InsertBatch(Client client, std::span<T> recs, size_t max_rows) {
  internal::CheckHooks<T>();
  if (recs.empty()) return 0;
  auto cols = internal::ColumnsWithoutId<T>();
  const auto* id_col = T::Schema().Find("id");
  return internal::MultiRow(
      recs, cols, max_rows, internal::PrepareCreate<T>,
      [&](std::string sql, const Args& args, std::span<T> part) -> hubmodel::Result<int64_t> {
        sql += " RETURNING id";
        size_t k = 0;
        auto st = client.Query(sql, args, [&](const Row& row) {
          if (id_col && id_col->set_int && k < part.size()) id_col->set_int(part[k], row.Int(0));
          ++k;
          return true;
        });
        if (!st) return hubmodel::Fail(st.error());
        return static_cast<int64_t>(k);
      });
}

// As InsertBatch, with ON CONFLICT DO NOTHING: a record that collides with
// a unique key of the table is skipped silently. Ids are not read back (the
// records keep the ids they had). Returns the rows inserted.
template <Record T>
hubmodel::Result<int64_t> InsertBatchSkippingConflicts(Client client, std::span<T> recs, size_t max_rows) {
  internal::CheckHooks<T>();
  if (recs.empty()) return 0;
  return internal::MultiRow(
      recs, internal::ColumnsWithoutId<T>(), max_rows, internal::PrepareCreate<T>,
      [&](std::string sql, const Args& args, std::span<T>) -> hubmodel::Result<int64_t> {
        auto r = client.Exec(sql + " ON CONFLICT DO NOTHING", args);
        if (!r) return hubmodel::Fail(r.error());
        return r->rows_affected;
      });
}

// Saves `recs` under their own ids: a record whose id names no row is
// inserted, one whose id names a row overwrites every column of that row (a
// restore). Multi-row statements of at most `max_rows` rows, as InsertBatch.
// A zero created_at or updated_at becomes now (seconds), as at insert; every
// other value is written as it is. Returns the rows written. A record with id
// 0 is an error and nothing of the call is written; so is a record with an
// After hook (its hook would not run). Another constraint (a second unique
// key) fails its statement with the database's error, and the statements
// before it stay written: run it inside a transaction to have all or
// nothing. With `set`, a colliding row takes only those columns from its
// record (an update of a few columns that inserts the unknown ids whole); a
// name that is not a column of T other than the id is an error and nothing is
// written.
template <Record T>
hubmodel::Result<int64_t> Upsert(Client client, std::span<T> recs, size_t max_rows,
                                 const std::vector<std::string>& set = {}) {
  static_assert(!NamesAfterCreate<T> && !NamesAfterUpdate<T>, "hubdb mapper: Upsert runs no After hooks");
  const auto& schema = T::Schema();
  const auto* id_col = schema.Find("id");
  if (!id_col || !id_col->get_int) {
    return hubmodel::Fail(hubmodel::Error("hubdb upsert: " + schema.Table() + " has no integer id"));
  }
  for (const T& rec : recs) {
    if (id_col->get_int(rec) == 0) {
      return hubmodel::Fail(hubmodel::Error("hubdb upsert: a record of " + schema.Table() + " without id"));
    }
  }
  for (const auto& name : set) {
    if (name == "id" || !schema.Find(name)) {
      return hubmodel::Fail(hubmodel::Error("hubdb upsert: " + schema.Table() + " has no column " + name + " to set"));
    }
  }
  if (recs.empty()) return 0;
  std::vector<const Column<T>*> cols;
  std::string conflict = " ON CONFLICT(`id`) DO UPDATE SET ";
  for (const auto& c : schema.Columns()) {
    cols.push_back(&c);
    if (c.name == "id") continue;
    if (!set.empty() && std::find(set.begin(), set.end(), c.name) == set.end()) continue;
    if (conflict.back() != ' ') conflict += ",";
    conflict += "`" + c.name + "`=excluded.`" + c.name + "`";
  }
  return internal::MultiRow(
      recs, cols, max_rows, [](T& rec) { internal::StampCreate(rec); },
      [&](std::string sql, const Args& args, std::span<T>) -> hubmodel::Result<int64_t> {
        auto r = client.Exec(sql + conflict, args);
        if (!r) return hubmodel::Fail(r.error());
        return r->rows_affected;
      });
}

// UPDATE `table` SET the assignments WHERE `where`, with `where_args` bound
// after the assigned values; with `stamp_updated_at`, `updated_at` (seconds)
// is added unless assigned. The column names come from code, never from
// outside input. Returns the rows changed.
hubmodel::Result<int64_t> UpdateColumns(Client client, std::string_view table, Assignments sets,
                                        std::string_view where, const Args& where_args, bool stamp_updated_at);

// The entries of `values` as assignments to T's table, for maps whose keys
// come from callers (a key becomes SQL). Only the columns of T's field table
// other than "id" are accepted, each with a single value: another key or a
// list value is an error naming the key, and nothing is assigned.
template <Record T>
hubmodel::Result<Assignments> SelectiveAssignments(const std::map<std::string, Arg>& values) {
  Assignments sets;
  sets.reserve(values.size());
  const std::string& table = T::Schema().Table();
  for (const auto& [column, value] : values) {
    if (column == "id" || !T::Schema().Find(column)) {
      return hubmodel::Fail(hubmodel::Error(hubfmt::Sprintf("%s: column %q cannot be updated", table, column)));
    }
    if (std::holds_alternative<std::vector<int64_t>>(value) ||
        std::holds_alternative<std::vector<std::string>>(value)) {
      return hubmodel::Fail(hubmodel::Error(hubfmt::Sprintf("%s: column %q takes a single value", table, column)));
    }
    sets.emplace_back(column, value);
  }
  return sets;
}

// A column update of T's table, stamped like the mapper's updates when the
// record has an `updated_at` column.
template <Record T>
hubmodel::Result<int64_t> Updates(Client client, Assignments sets, std::string_view where, const Args& where_args) {
  return UpdateColumns(client, T::Schema().Table(), std::move(sets), where, where_args,
                       T::Schema().Find("updated_at") != nullptr);
}

// Writes every column of `rec` onto the row with its id, with the record's
// update hooks (AfterUpdate sees the row as it was stored before).
template <Record T>
hubmodel::Status Update(Client client, T& rec) {
  internal::CheckHooks<T>();
  if constexpr (BeforeUpdateHook<T>) rec.BeforeUpdate();
  const auto& schema = T::Schema();
  const auto* id_col = schema.Find("id");
  int64_t id = id_col->get_int(rec);
  Assignments sets;
  for (const auto& c : schema.Columns()) {
    if (c.name == "id") continue;
    if (c.name == "updated_at" && c.set_int) c.set_int(rec, NowSeconds());
    sets.emplace_back(c.name, c.write(rec));
  }
  auto run = [&](Client& c) -> hubmodel::Status {
    if constexpr (AfterUpdateHook<T>) {
      T stored{};
      QueryOneWithClient(c, stored, "SELECT * FROM " + schema.Table() + " WHERE id = ?", id);
      auto r = UpdateColumns(c, schema.Table(), std::move(sets), "id = ?", MakeArgs(id), false);
      if (!r) return hubmodel::Fail(r.error());
      return rec.AfterUpdate(c, stored);
    } else {
      auto r = UpdateColumns(c, schema.Table(), std::move(sets), "id = ?", MakeArgs(id), false);
      if (!r) return hubmodel::Fail(r.error());
      return {};
    }
  };
  if constexpr (AfterUpdateHook<T>) {
    return internal::InSavepoint(client, [&](Client& c) {
      try {
        return run(c);
      } catch (const hubmodel::Error& e) {
        return hubmodel::Status(hubmodel::Fail(e));
      }
    });
  } else {
    return run(client);
  }
}

}  // namespace hubdb
