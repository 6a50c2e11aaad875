#pragma once
// JSON request bodies as the AI manager reads them: object keys in sorted
// order at every depth, and every floating-point number a 32-bit value in
// its shortest form (0.65f is written 0.65, 1.0f is written 1; below 1e-6 or
// from 1e21 on in exponent form, 1e-7). Invalid UTF-8 in a text is replaced
// by U+FFFD. Pure; safe from any thread.

#include <nlohmann/json_fwd.hpp>
#include <string>

#include "hubmodel/error.h"

namespace aimanager {

// The body text of `value`; a NaN or an infinity is an error
// ("json: unsupported value: NaN").
hubmodel::Result<std::string> MarshalBody(const nlohmann::json& value);

}  // namespace aimanager
