#pragma once
// A client's search by meaning (POST "/p/api/v1/magic-search/do"; JSON keys
// in the comments). Plain values.

#include <string>
#include <vector>

#include "core/model/req/search.h"

namespace req {

struct MagicSearch {
  std::string Keyword;                    // "keyword"; may end in ":<threshold>"
  std::string ViewMode;                   // "viewMode"; "simple": ids only
  std::vector<SearchFilter> AntiFilters;  // "antiFilters"; only "anti_album_id" is read
};

}  // namespace req
