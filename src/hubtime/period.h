#pragma once
// The one place where the periods of the system (idle timers, sweeps, retry
// waits, debounce timers, schedules) are read. Each keeps its real default;
// tests shorten them through the environment, never by sleeping through them:
//
//   VESK_PHOTOS_PERIODS="inactivity-monitor=50ms,exif-idle-sweep=20ms"
//       names a period and its value (units ms, s, m; a bare number is ms);
//   VESK_PHOTOS_TIME_SCALE=0.01
//       multiplies every period that is not named (never below 1 ms).
//
// Thread-safe; the environment is read once, on first use.

#include <chrono>
#include <string>
#include <string_view>

namespace hubtime {

using Duration = std::chrono::milliseconds;

// The period called `name` whose real value is `real`.
Duration Period(std::string_view name, Duration real);

// `d` as log lines print a period: hours, minutes and seconds with the
// larger units left out when zero ("30m0s", "1h0m0s", "1.5s"), milliseconds
// below a second ("250ms"), "0s" for zero.
std::string DurationText(Duration d);

// Re-reads the environment (tests that change it in-process).
void ReloadForTest();

}  // namespace hubtime
