#pragma once
// The panic handler of an engine: the first middleware of the public engine.

#include "hubweb/context.h"

namespace hubweb {

// Runs the rest of the chain and turns anything it throws into the envelope
// {"code", "msg", "data": null} with status 200, and stops the chain:
//   BizError (value or pointer), or hubmodel::Error that is one: its code and
//     message;
//   std::string / const char*: 1001 with that text;
//   hubmodel::Error or std::exception whose text is a decimal known HTTP
//     status ("404"): that code and its reason phrase ("Not Found");
//   any other error: logged at error level with the field "error", 1001
//     "System busy, please retry later.";
//   any other value: 1001 "System busy, please retry later.", not logged.
// When the handler had begun its answer, the envelope bytes follow it.
void ExceptionHandler(Context& ctx);

}  // namespace hubweb
