#pragma once
// The text form of a log line: space-separated key=value pairs, `time`,
// `level`, `msg` (left out when empty), then the fields in ascending key
// order. Pure functions; safe from any thread.

#include <chrono>
#include <string>
#include <string_view>

#include "hublog/log.h"

namespace hublog {

class CustomFormatter {
 public:
  // The line for one entry, ending in "\n". Of fields with the same key the
  // last one is written.
  static std::string Format(Level level, const Fields& fields, std::string_view message,
                            std::chrono::system_clock::time_point when);

  // Appends `value` bare when it consists only of letters, digits and
  // - . _ / @ ^ +, else double-quoted with Go-style escapes. "" is bare.
  static void AppendValue(std::string* out, std::string_view value);

  // Local time in RFC 3339 form with seconds and zone offset ("Z" for UTC).
  static std::string FormatTime(std::chrono::system_clock::time_point when);
};

}  // namespace hublog
