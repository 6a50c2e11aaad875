#pragma once
// The stack trace that follows an entry with an `error` field.
//
// Frames are written as pairs of lines, the function and then, indented by a
// tab, the module and the offset of the return address in it:
//
//   Handler::Run(int)
//   	/usr/bin/vesk-photos+0x1a2b3c
//
// Names come from each module's own symbol table, local functions included,
// so no -rdynamic is needed; a stripped binary keeps only its exported names
// (the others read "??").

#include <string>
#include <string_view>

namespace hublog {

// The calling thread's stack, starting at the first frame after the logging
// library's own (the whole stack when none of them or nothing after them is
// found). Safe from any thread.
std::string CurrentStackTrace();

// Whether a demangled function name belongs to the logging library.
bool IsLoggingFrame(std::string_view function);

}  // namespace hublog
