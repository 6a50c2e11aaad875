#include "core/storage/dao/sys_config.h"

#include "core/storage/dao/handles.h"
#include "hubdb/common.h"
#include "hubdb/errors.h"
#include "hubdb/mapper.h"

namespace dao {

using entity::SysConfig;

namespace {

constexpr std::string_view kByKey = "SELECT * FROM sys_config WHERE key = ? ORDER BY id LIMIT 1";

// The row of `key`; none when it is missing.
hubmodel::Result<std::optional<SysConfig>> Find(hubdb::Client client, std::string_view key) {
  return hubdb::QueryOne<SysConfig>(client, kByKey, key);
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
  return hubdb::QueryRows<SysConfig>(PhotoClient(), "SELECT * FROM sys_config");
}

hubmodel::Result<std::string> SysConfigStore::GetByKey(std::string_view key) const {
  auto row = Find(PhotoClient(), key);
  if (!row) return hubmodel::Fail(row.error());
  if (!*row) return hubmodel::Fail(hubdb::ErrRecordNotFound());
  return std::move((*row)->Value);
}

hubmodel::Status SysConfigStore::Set(std::string_view key, std::string_view value) const {
  // A transaction takes the write lock before the read (BEGIN IMMEDIATE), so
  // no other writer can insert the key between this read and this write.
  auto tx = hubdb::Tx::Begin(PhotoDB());
  if (auto st = Write(hubdb::Client(tx), key, value); !st) return st;
  return tx->Commit();
}

}  // namespace dao
