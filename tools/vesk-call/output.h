#pragma once
// The one line vesk-call prints per operation: {"result": <value>} (null for
// none), or {"error": {"text": <text>, "code": <n>}} with "code" only for a
// business error. Keys sorted, 32-bit floats in their shortest form, the
// line ends in "\n". Pure; safe from any thread.

#include <string>

#include "operation.h"

namespace vesk_call {

std::string OutcomeLine(const Outcome& outcome);
// The error line of a plain error with `text`.
std::string ErrorLine(const std::string& text);
// `value` as one such line (keys sorted, "\n" at the end): for the lines of
// a streaming operation that are no outcome.
std::string JsonLine(const nlohmann::json& value);

}  // namespace vesk_call
