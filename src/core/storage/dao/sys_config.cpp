#include "core/storage/dao/sys_config.h"

#include "core/storage/dao/utils.h"
#include "hubdb/common.h"
#include "hubdb/errors.h"
#include "hubdb/mapper.h"

namespace dao {

using entity::SysConfig;

namespace {

constexpr std::string_view kByKey = "SELECT * FROM sys_config WHERE key = ? ORDER BY id LIMIT 1";

// The row of `key`; none when it is missing.
hubmodel::Result<std::optional<SysConfig>> Find(hubdb::Client client, std::string_view key) {
  SysConfig row;
  try {
    if (!hubdb::QueryOneWithClient(client, row, kByKey, key)) return std::nullopt;
  } catch (const hubmodel::Error& e) {
    return hubmodel::Fail(e);
  }
  return row;
}

hubmodel::Status Write(hubdb::Client client, std::string_view key, std::string_view value) {
  auto row = Find(client, key);
  if (!row) return hubmodel::Fail(row.error());
  if (!*row) {
    SysConfig rec;
    rec.Key = std::string(key);
    rec.Value = std::string(value);
    return hubdb::Insert(client, rec);
  }
  auto r = hubdb::Updates<SysConfig>(client, {{"value", hubdb::ToArg(value)}}, "id = ?", hubdb::MakeArgs((*row)->Id));
  if (!r) return hubmodel::Fail(r.error());
  return {};
}

}  // namespace

hubmodel::Result<std::vector<SysConfig>> SysConfigStore::List() const {
  std::vector<SysConfig> rows;
  try {
    hubdb::QueryRowsWithClient(hubdb::Client(PhotoDB()), rows, "SELECT * FROM sys_config");
  } catch (const hubmodel::Error& e) {
    return hubmodel::Fail(e);
  }
  return rows;
}

hubmodel::Result<std::string> SysConfigStore::GetByKey(std::string_view key) const {
  auto row = Find(hubdb::Client(PhotoDB()), key);
  if (!row) return hubmodel::Fail(row.error());
  if (!*row) return hubmodel::Fail(hubdb::ErrRecordNotFound());
  return std::move((*row)->Value);
}

hubmodel::Status SysConfigStore::Set(std::string_view key, std::string_view value) const {
  hubdb::Db& db = PhotoDB();
  return hubdb::Client(db).WithConn([&](hubdb::Conn& conn) -> hubmodel::Status {
    // IMMEDIATE takes the write lock before the read, so no other writer can
    // insert the key between this read and this write.
    if (auto st = conn.ExecBatch("BEGIN IMMEDIATE"); !st) return st;
    auto st = Write(hubdb::Client::Pinned(db, conn), key, value);
    if (st) st = conn.ExecBatch("COMMIT");
    if (!st && conn.InTransaction()) (void)conn.ExecBatch("ROLLBACK");
    return st;
  });
}

}  // namespace dao
