/*
 * Reads a filter tree from JSON by two functions that call each other, DecodeList for arrays and
 * DecodeFilter for their elements. Each level extends the place text it was given, so an error
 * names the exact spot, and the first error ends the whole decoding.
 */
#include "core/model/req/search.h"

#include <nlohmann/json.hpp>

#include "hubutils/strings/ascii.h"

namespace req {
namespace {

hubmodel::Error TypeError(std::string_view at, std::string_view expected) {
  return hubmodel::Error(std::string(at) + ": " + std::string(expected) + " is expected");
}

hubmodel::Status DecodeText(const nlohmann::json& j, const std::string& at, std::string& out) {
  if (j.is_null()) return {};
  if (!j.is_string()) return hubmodel::Fail(TypeError(at, "a string"));
  out = j.get<std::string>();
  return {};
}

// Declared ahead because DecodeFilter needs it for sub-filters.
hubmodel::Status DecodeList(const nlohmann::json& j, const std::string& at, std::vector<SearchFilter>& out);

hubmodel::Status DecodeFilter(const nlohmann::json& j, const std::string& at, SearchFilter& out) {
  if (j.is_null()) return {};
  if (!j.is_object()) return hubmodel::Fail(TypeError(at, "an object"));
  // Keys come in sorted order and a later match overwrites an earlier one: with both "FilterName"
  // and "filterName" present, the second wins unless it is null. An unknown key leaves `st` at
  // success.
  for (const auto& [key, value] : j.items()) {
    hubmodel::Status st;
    if (hubutils::strings::EqualFold(key, "filterName")) {
      st = DecodeText(value, at + ".filterName", out.FilterName);
    } else if (hubutils::strings::EqualFold(key, "filterValue")) {
      st = DecodeText(value, at + ".filterValue", out.FilterValue);
    } else if (hubutils::strings::EqualFold(key, "subFilters")) {
      st = DecodeList(value, at + ".subFilters", out.SubFilters);
    }
    if (!st) return st;
  }
  return {};
}

hubmodel::Status DecodeList(const nlohmann::json& j, const std::string& at, std::vector<SearchFilter>& out) {
  if (j.is_null()) return {};
  if (!j.is_array()) return hubmodel::Fail(TypeError(at, "a list"));
  // Sized up front so a null element still takes a slot as an empty filter. The list is built
  // aside and moved at the end, leaving `out` untouched on failure.
  std::vector<SearchFilter> list(j.size());
  for (size_t i = 0; i < j.size(); ++i) {
    if (auto st = DecodeFilter(j[i], at + "[" + std::to_string(i) + "]", list[i]); !st) return st;
  }
  out = std::move(list);
  return {};
}

}  // namespace

hubmodel::Result<std::vector<SearchFilter>> DecodeSearchFilters(const nlohmann::json& j, std::string_view name) {
  std::vector<SearchFilter> out;
  if (auto st = DecodeList(j, std::string(name), out); !st) return hubmodel::Fail(st.error());
  return out;
}

}  // namespace req
