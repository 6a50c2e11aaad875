#pragma once
// GLOB patterns built from folder paths. Thread-safe, stateless.

#include <string>
#include <string_view>

namespace vesksql {

// The GLOB pattern matching every text that begins with `text`: each of
// * ? [ ] is written in brackets ([*] [?] [[] []]) and one * is appended, so
// "/vol1/a[1]/" gives "/vol1/a[[]1[]]/*" and "" gives "*".
std::string EscapeForGLOB(std::string_view text);

// A folder path as folders are stored and compared: one trailing "/"
// dropped, so "/vol1/a/" is the folder "/vol1/a".
std::string_view Folder(std::string_view path);

// The pattern of every path below the folder `path` (given with or without
// its trailing "/"): whole components only, so /vol1/ab is not below
// /vol1/a.
std::string BelowFolder(std::string_view path);

}  // namespace vesksql
