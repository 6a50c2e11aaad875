#pragma once
// Reading an operation and its arguments, from the command line or from a
// line of the line mode. An argument is plain text, or a JSON value when it
// begins with '"', '[' or '{' (a JSON text keeps its spaces in the line
// mode: LocationSuggestion "west lake" 30.2 120.1). Arguments come in the
// parameters' order; instead, one JSON object may name them all
// ({"lat": "31.2", ...}). A list is a JSON array or comma-separated text; a
// request record is a JSON object naming its fields (see Shape). Pure,
// except that a relative path is made absolute against the current
// directory; safe from any thread.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "hubmodel/error.h"
#include "operation.h"

namespace vesk_call {

struct Invocation {
  const Operation* op;
  Args args;
};

// `words[0]` is the operation's name. A usage error (no such operation, the
// wrong number of arguments, an argument that does not read as its kind)
// gives an error whose text says which and what was wanted.
hubmodel::Result<Invocation> ParseInvocation(std::span<const std::string> words);
// The same for the arguments alone (`args`, after the name) of `op`, which
// need not be a row of the table.
hubmodel::Result<Args> ParseArguments(const Operation& op, std::span<const std::string> args);

// The words of one line: separated by blanks; a JSON value is one word,
// taken whole with its quotes or brackets. An unterminated JSON value, or one
// followed by something other than a blank, is an error.
hubmodel::Result<std::vector<std::string>> SplitLine(std::string_view line);

// "name(param kind, ...)" of `op`, a record parameter with its fields
// ("request {name text, ...}"), for usage messages.
std::string Signature(const Operation& op);

}  // namespace vesk_call
