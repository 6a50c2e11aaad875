/*
 * Merges per-day photo counts into one sorted timeline, adding up the entries that share a day.
 */
#include "core/model/converter/timeline_converter.h"

#include <functional>
#include <map>
#include <tuple>

namespace converter {

std::vector<vo::TimelineStat> BuildTimeline(std::span<const bo::TimelineStat> counts) {
  // Keyed newest first, so the merge also orders the days.
  std::map<std::tuple<int64_t, int64_t, int64_t>, int64_t, std::greater<>> days;
  // A new day starts at 0: 3 and then 2 for the same day give one entry of 5.
  for (const auto& c : counts) days[{c.Year, c.Month, c.Day}] += c.Count;
  std::vector<vo::TimelineStat> out;
  out.reserve(days.size());
  for (const auto& [day, count] : days) {
    out.push_back(vo::TimelineStat{std::get<0>(day), std::get<1>(day), std::get<2>(day), count});
  }
  return out;
}

}  // namespace converter
