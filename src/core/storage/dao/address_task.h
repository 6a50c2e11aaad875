#pragma once
// Photos whose place name must be looked up again (photo.db table
// "address_task").
//
// A stateless store with one process-wide constant object, `AddressTaskDao`
// (see file_task.h for the form); safe from any thread. Every operation
// raises (throws the hubmodel::Error) on a database error.

#include <cstdint>
#include <span>
#include <vector>

#include "core/storage/entity/address_task.h"

namespace dao {

class AddressTaskStore {
 public:
  // Inserts `task` (photo id, latitude, longitude); task.Id is the new id.
  void Insert(entity::AddressTask& task) const;
  // Up to `limit` pending rows, in no particular order.
  std::vector<entity::AddressTask> List(int64_t limit) const;
  // Deletes the rows of `ids`, in fragments of 1500 ids. With two or more
  // fragments a failing fragment is logged and the others still run; the
  // failure is raised once all ran.
  void BatchDeleteByIds(std::span<const int64_t> ids) const;

 private:
  void batchDeleteByIds(std::span<const int64_t> ids) const;
};

inline constexpr AddressTaskStore AddressTaskDao{};

}  // namespace dao
