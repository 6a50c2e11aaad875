#pragma once
// One day of a timeline with the number of its photos. A plain value.

#include <cstdint>
#include <nlohmann/json.hpp>

#include "core/model/vo/json_object.h"

namespace vo {

// JSON (ordered_json): "year", "month", "day", "itemCount", always written.
struct TimelineStat {
  int64_t Year = 0;
  int64_t Month = 0;
  int64_t Day = 0;
  int64_t ItemCount = 0;

  bool operator==(const TimelineStat&) const = default;
};

inline void to_json(nlohmann::ordered_json& j, const TimelineStat& v) {
  JsonObject(j, 4).Add("year", v.Year).Add("month", v.Month).Add("day", v.Day).Add("itemCount", v.ItemCount);
}

}  // namespace vo
