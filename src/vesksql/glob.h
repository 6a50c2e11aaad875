#pragma once
// GLOB patterns built from folder paths. Thread-safe, stateless.

#include <string>
#include <string_view>

namespace vesksql {

// The GLOB pattern matching every text that begins with `text`: each of
// * ? [ ] is written in brackets ([*] [?] [[] []]) and one * is appended, so
// "/vol1/a[1]/" gives "/vol1/a[[]1[]]/*" and "" gives "*".
std::string EscapeForGLOB(std::string_view text);

}  // namespace vesksql
