#pragma once
// The recycle bin's entries counted by whole days since their deletion.
//
// Read-only result record (Schema() names no table; fields fill from the
// result columns of the same name). A plain value; Schema() is built once and
// safe to share between threads.

#include <cstdint>

#include "hubdb/record.h"

namespace bo {

struct RecycleBinTimelineStat {
  int64_t DaysAgo = 0;
  int64_t Count = 0;

  static const hubdb::Schema<RecycleBinTimelineStat>& Schema();
  bool operator==(const RecycleBinTimelineStat&) const = default;
};

// Defined here: scanning rows belongs to the storage layer (see user_photo.h).
inline const hubdb::Schema<RecycleBinTimelineStat>& RecycleBinTimelineStat::Schema() {
  using hubdb::Field;
  static const hubdb::Schema<RecycleBinTimelineStat> s(
      "", {Field("days_ago", &RecycleBinTimelineStat::DaysAgo), Field("count", &RecycleBinTimelineStat::Count)});
  return s;
}

}  // namespace bo
