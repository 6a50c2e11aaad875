#pragma once
// Statistics records of the library listings; each field fills from the
// result column of the same name in snake case.
//
// Read-only result records (Schema() names no table). Plain values; Schema()
// is built once and safe to share between threads.

#include <cstdint>

#include "hubdb/record.h"

namespace bo {

// The number of user photos of one day (a timeline's day counts).
struct TimelineStat {
  int64_t Year = 0;
  int64_t Month = 0;
  int64_t Day = 0;
  int64_t Count = 0;

  static const hubdb::Schema<TimelineStat>& Schema();
  bool operator==(const TimelineStat&) const = default;
};

// Defined here: scanning rows belongs to the storage layer (see user_photo.h).
inline const hubdb::Schema<TimelineStat>& TimelineStat::Schema() {
  using hubdb::Field;
  static const hubdb::Schema<TimelineStat> s(
      "", {Field("year", &TimelineStat::Year), Field("month", &TimelineStat::Month), Field("day", &TimelineStat::Day),
           Field("count", &TimelineStat::Count)});
  return s;
}

}  // namespace bo
