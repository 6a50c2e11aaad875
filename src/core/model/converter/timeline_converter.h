#pragma once
// The timeline of a photo list from its per-day counts.
//
// Thread-safe, no state of its own.

#include <span>
#include <vector>

#include "core/model/bo/stat.h"
#include "core/model/vo/timeline.h"

namespace converter {

// One entry per distinct (Year, Month, Day) of `counts`, its ItemCount the
// sum of that day's Counts (a day may come once per id fragment), ordered
// newest first: year, then month, then day, all descending. [] for no counts.
std::vector<vo::TimelineStat> BuildTimeline(std::span<const bo::TimelineStat> counts);

}  // namespace converter
