#pragma once
// A client's search (POST "/p/api/v1/search/results"; JSON keys in the
// comments): a keyword, the filters chosen from the filter lists, the
// exclusions, and the view options. Plain values.

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "hubmodel/error.h"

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

// A filter list from its JSON as strict binding reads it: null gives no
// filters; keys match exactly or ignoring ASCII case, unknown keys are
// ignored, a null value or element keeps the field's zero value. A value of
// another type is an error naming its place under `name`
// ("filters[1].subFilters[0].filterValue: a string is expected").
hubmodel::Result<std::vector<SearchFilter>> DecodeSearchFilters(const nlohmann::json& j, std::string_view name);

}  // namespace req
