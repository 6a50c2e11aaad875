/*
 * Queues rows in address_task and drains them through the photo database client: inserts go in
 * singly, reads take a bounded batch, and deletes cut their id list into fragments with one
 * statement each.
 */
#include "core/storage/dao/address_task.h"

#include "core/storage/dao/concurrency.h"
#include "core/storage/dao/failure.h"
#include "core/storage/dao/handles.h"
#include "hubdb/common.h"
#include "hubdb/mapper.h"

namespace dao {

using entity::AddressTask;

namespace {
constexpr int kDeleteFragmentSize = 1500;
}  // namespace

void AddressTaskStore::Insert(AddressTask& task) const { panicIfDBError(hubdb::Insert(PhotoClient(), task)); }

std::vector<AddressTask> AddressTaskStore::List(int64_t limit) const {
  std::vector<AddressTask> rows;
  hubdb::QueryRowsWithClient(PhotoClient(), rows, "select *\n\t\t\tfrom address_task\n\t\t\tlimit ?\n\t\t\t", limit);
  return rows;
}

void AddressTaskStore::BatchDeleteByIds(std::span<const int64_t> ids) const {
  concurrencyExecInWithoutError([this](std::span<const int64_t> fragment) { batchDeleteByIds(fragment); }, ids,
                                kDeleteFragmentSize);
}

// Runs once per fragment, so a throw here ends only that fragment's work; the executor decides
// when the caller gets to see the error.
void AddressTaskStore::batchDeleteByIds(std::span<const int64_t> ids) const {
  panicIfDBError(PhotoClient().Exec("DELETE FROM address_task WHERE id in ?", hubdb::MakeArgs(ids)));
}

}  // namespace dao
