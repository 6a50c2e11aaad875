#pragma once
// Time specs of the cron scheduler: six fields, second minute hour
// day-of-month month day-of-week, each "*" or "?", a value, a range "a-b", a
// list "a,b", with an optional step "/n" ("*/n", "a-b/n", "a/n" meaning a to
// the field's end). Months may be named JAN..DEC, days of the week SUN..SAT
// (any case); days of the week count 0 (Sunday) to 6. When both day fields
// are restricted, a day matching either one matches; when one of them is "*"
// or "?", the other alone decides.
//
// Descriptors: "@yearly" (or "@annually"), "@monthly", "@weekly", "@daily"
// (or "@midnight"), "@hourly", and "@every <duration>" with a duration such as
// "30s", "1m30s", "1.5h", "250ms" (units ns, us, ms, s, m, h). An "@every"
// period is the kit period "cron-every" (hubtime::Period), so tests can
// shorten it.
//
// Field times are the process's local time (localtime_r/mktime). A local
// time that does not exist (skipped by a daylight-saving change) never
// matches; one that occurs twice matches once.
//
// Schedules are immutable and safe from any thread.

#include <chrono>
#include <memory>
#include <optional>
#include <string_view>

#include "hubmodel/error.h"

namespace hubutils::cron {

using TimePoint = std::chrono::system_clock::time_point;

class Schedule {
 public:
  virtual ~Schedule() = default;
  // The first activation strictly after `after`; none when the spec names no
  // time within the next five years (a "31 2" day, for example).
  virtual std::optional<TimePoint> Next(TimePoint after) const = 0;
};

// The schedule of `spec` (surrounding blanks ignored). Errors name the spec
// and what is wrong with it: an empty spec, a field count other than six, an
// unknown descriptor, a value out of its field's range or unreadable, a
// range running backwards, a step below 1, a duration that is unreadable or
// not positive.
hubmodel::Result<std::shared_ptr<const Schedule>> Parse(std::string_view spec);

}  // namespace hubutils::cron
