#include "core/storage/dao/address_task.h"

#include "core/storage/dao/concurrency.h"
#include "core/storage/dao/utils.h"
#include "hubdb/common.h"
#include "hubdb/mapper.h"

namespace dao {

using entity::AddressTask;

namespace {
constexpr int kDeleteFragmentSize = 1500;
hubdb::Client Photo() { return hubdb::Client(PhotoDB()); }
}  // namespace

void AddressTaskStore::Insert(AddressTask& task) const { panicIfDBError(hubdb::Insert(Photo(), task)); }

std::vector<AddressTask> AddressTaskStore::List(int64_t limit) const {
  std::vector<AddressTask> rows;
  hubdb::QueryRowsWithClient(Photo(), rows, "select *\n\t\t\tfrom address_task\n\t\t\tlimit ?\n\t\t\t", limit);
  return rows;
}

void AddressTaskStore::BatchDeleteByIds(std::span<const int64_t> ids) const {
  concurrencyExecInWithoutError([this](std::span<const int64_t> fragment) { batchDeleteByIds(fragment); }, ids,
                                kDeleteFragmentSize);
}

void AddressTaskStore::batchDeleteByIds(std::span<const int64_t> ids) const {
  panicIfDBError(Photo().Exec("DELETE FROM address_task WHERE id in ?", hubdb::MakeArgs(ids)));
}

}  // namespace dao
