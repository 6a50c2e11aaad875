#pragma once
// A client's search (POST "/p/api/v1/search/results"; JSON keys in the
// comments): a keyword, the filters chosen from the filter lists, the
// exclusions, and the view options. Plain values.

#include <cstdint>
#include <string>
#include <vector>

namespace req {

// One chosen filter. A two-level choice (a year and its month, a country and
// its city, a make and its model) carries one sub-filter whose name is the
// first-level value.
struct SearchFilter {
  std::string FilterName;               // "filterName"
  std::string FilterValue;              // "filterValue"
  std::vector<SearchFilter> SubFilters;  // "subFilters"

  bool operator==(const SearchFilter&) const = default;
};

struct SearchResultsReq {
  std::string Keyword;                   // "keyword"; empty: none
  std::vector<SearchFilter> Filters;     // "filters"
  std::vector<SearchFilter> AntiFilters;  // "antiFilters"
  bool ShowFilterBar = false;            // "showFilterBar"
  int64_t Limit = 0;                     // "limit"; 0: 10000
  std::string ViewMode;                  // "viewMode"; "simple": ids only
};

}  // namespace req
