#pragma once
// The wall clock the service reads where a test must control "now" (ages of
// cached files, for example) without sleeping.
//
// Thread-safe: any thread may read it while a test freezes or releases it.

#include <chrono>
#include <optional>

namespace hubtime {

// The current wall-clock time: std::chrono::system_clock::now(), or the
// instant set by SetNowForTest while one is set.
std::chrono::system_clock::time_point SystemNow();

// Freezes SystemNow at `now` (nanosecond precision); std::nullopt returns it
// to the real clock. The earliest representable instant cannot be frozen
// (it marks "not frozen").
void SetNowForTest(std::optional<std::chrono::system_clock::time_point> now);

}  // namespace hubtime
