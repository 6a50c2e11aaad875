#pragma once
// Photo dates as text in the colon layout "2024:03:15 08:05:09" (hour of one
// or two digits, an optional fraction of a second after the seconds), and
// their conversion to and from instants. Unless a function says otherwise the
// text is wall time in the process's local zone (the C library's, so TZ
// applies; after changing TZ call tzset()).
//
// Thread-safe, no state of its own.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "hubmodel/error.h"

namespace sdatetime {

// An instant at millisecond precision.
using Time = std::chrono::sys_time<std::chrono::milliseconds>;

// 0001-01-01 00:00:00 UTC: the instant a text that does not parse stands for.
inline constexpr Time kZeroTime =
    std::chrono::time_point_cast<std::chrono::milliseconds>(std::chrono::sys_days{std::chrono::year{1} / 1 / 1});

// A checked date-time text with its date parts. Made only by Of (directly or
// through the functions below), so Content always parses and Year lies in
// 1970..2100.
struct StrDateTime {
  std::string Content;  // exactly as accepted
  int Year = 0;
  int Month = 0;  // 1..12
  int Day = 0;    // 1..31

  bool operator==(const StrDateTime&) const = default;
};

// The checked text with its date parts; the error "invalid date time" when
// the text does not parse strictly in the colon layout, names a day that does
// not exist, or has a year outside 1970..2100.
hubmodel::Result<StrDateTime> Of(std::string_view text);

// The local time of hubtime::SystemNow (whole seconds).
StrDateTime Now();

// The instant written as local wall time. An instant whose local year is
// outside 1970..2100 logs "invalid date time: %v" at error level and gives
// Now() instead; never fails.
StrDateTime FromTime(Time t);

// Reads the Content as wall time at UTC+`hours` and gives the same instant as
// local wall time (FromTime). 0 turns a time written in UTC into local time.
StrDateTime FixTimeZone(const StrDateTime& dateTime, int hours);

// Whether the text parses in the colon layout (any four-digit year).
bool Validate(std::string_view text);

// The text read as UTC wall time; nullopt when it does not parse.
std::optional<Time> ToTime(std::string_view text);

// The Content read as local wall time.
Time ToTimeWithTimeZone(const StrDateTime& dateTime);

// The text read as local wall time; kZeroTime when it does not parse
// (callers validate first).
Time ToTimeWithTimeZonePoint(std::string_view text);

}  // namespace sdatetime
