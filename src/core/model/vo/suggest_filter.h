#pragma once
// Ready-made filter choices of the search page: the filter bar under a
// result list and the suggestions while a keyword is typed. Plain values.

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace vo {

// One clickable choice. A first-level choice has no sub-filters; a
// second-level one (a year's month, a country's city, a make's model) has
// exactly one, named after the first-level value.
// JSON (ordered_json): "filterName", "filterValue", "filterBindingValue",
// "subFilters", always all four; no sub-filters is null.
struct SuggestFilter {
  std::string FilterName{};
  std::string FilterValue{};
  std::string FilterBindingValue{};  // the id behind the value (a person's), else ""
  std::vector<SuggestFilter> SubFilters{};

  bool operator==(const SuggestFilter&) const = default;
};

// JSON: {"keywords": the choices, null when there are none}.
struct SuggestFilterResp {
  std::vector<vo::SuggestFilter> SuggestFilter{};  // "keywords"

  bool operator==(const SuggestFilterResp&) const = default;
};

// A list of choices as the views write it: null when empty.
inline nlohmann::ordered_json SuggestFilterList(const std::vector<SuggestFilter>& list);

inline void to_json(nlohmann::ordered_json& j, const SuggestFilter& v) {
  j = nlohmann::ordered_json::object();
  j["filterName"] = v.FilterName;
  j["filterValue"] = v.FilterValue;
  j["filterBindingValue"] = v.FilterBindingValue;
  j["subFilters"] = SuggestFilterList(v.SubFilters);
}

inline nlohmann::ordered_json SuggestFilterList(const std::vector<SuggestFilter>& list) {
  if (list.empty()) return nullptr;
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const SuggestFilter& item : list) out.push_back(item);
  return out;
}

inline void to_json(nlohmann::ordered_json& j, const SuggestFilterResp& v) {
  j = nlohmann::ordered_json{{"keywords", SuggestFilterList(v.SuggestFilter)}};
}

}  // namespace vo
