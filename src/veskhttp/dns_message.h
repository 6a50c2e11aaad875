#pragma once
// DNS messages of the resolver, built and read with c-ares: one query, and
// the check of the reply that came back for it. A reply is outside input:
// it counts only when it answers exactly the query sent (a response, the
// same id, one question with the same name, type and class) and parses.
//
// Pure functions, safe from any thread.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "hubmodel/error.h"

namespace veskhttp {

enum class RecordType : uint16_t { A = 1, AAAA = 28 };

// A recursion-desired query of `type` for `fqdn` (a name ending in ".") with `id`.
// Fails for a name c-ares cannot encode (a label over 63 bytes, say).
hubmodel::Result<std::string> BuildQuery(std::string_view fqdn, RecordType type, uint16_t id);

// Whether `reply` answers the query (`fqdn`, `type`, `id`): header and
// question only.
bool AnswersQuery(std::string_view reply, std::string_view fqdn, RecordType type, uint16_t id);

// The addresses of the reply's records of `type` for the asked name (and the
// names its CNAME records lead to), in answer order, as text. Fails when the
// reply does not answer the query or does not parse; an answer without such
// records gives an empty list.
hubmodel::Result<std::vector<std::string>> ParseReply(std::string_view reply, std::string_view fqdn, RecordType type,
                                                      uint16_t id);

}  // namespace veskhttp
