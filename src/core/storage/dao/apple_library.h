#pragma once
// The favourites of an imported Apple Photos library database (an SQLite
// file that comes from outside, table "ZASSET").
//
// The caller checks that the file lies in a folder the user may read; this
// function only opens what it is given. Thread-safe.

#include <string_view>
#include <vector>

#include "core/storage/entity/zasset.h"
#include "hubmodel/error.h"

namespace dao {

// The assets of the library file at `path` whose ZFAVORITE is 1. `path` is a
// plain file path: a "file:" prefix or a "?" in it is part of the name, never
// a URI or driver parameters. The file is opened read-only, hardened for
// untrusted content (defensive mode, no trusted schema), without extensions,
// and closed before returning. Every failure is logged and returned: one to
// open ("open db :%v failed: %v") or to read the table ("query failed: %v",
// e.g. for a file that is no such library). Never raises.
hubmodel::Result<std::vector<entity::ZASSEST>> GetAllAppleFavoritePhotos(std::string_view path);

}  // namespace dao
