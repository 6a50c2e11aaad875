#pragma once
// The AI manager's answer body: the JSON envelope {"code", "msg", "data"}.
// Internal to the AI-manager client (and its fuzz target).

#include <string_view>

#include "inferclient/aimanager.h"

namespace aimanager {

// The data of the calls whose result nobody reads: any JSON value.
struct AnyData {};

// Decodes `body` (of a 200 answer): std::nullopt for a body of null, or
// null or absent "data"; the BizError {code, msg} for a non-zero "code"
// (one beyond 32 bits is a decoding error);
// otherwise "data" as T, each present member of its type (a null list item
// included) and a missing one zero. A body that is not JSON, nests deeper
// than 64 levels or holds a mistyped member fails with an error whose text
// begins "json: " (for a mistyped member: `json: cannot decode <JSON type>
// into field "<key>" of type <type>`). Stateless; safe from any thread.
// Defined for the reply types of aimanager.h, std::string and AnyData.
template <class T>
Reply<T> DecodeEnvelope(std::string_view body);

}  // namespace aimanager
