// The filter lists of a search request from their JSON.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/model/req/search.h"

namespace {

using req::SearchFilter;

// Absent data is tolerated, wrong types are not: null or a missing key gives an empty value,
// unknown keys are skipped and the case of keys is ignored, but one value of the wrong type fails
// the whole list.
TEST(SearchRequest, FilterListsDecodeStrictly) {
  struct Case {
    const char* json;
    std::vector<SearchFilter> want;
  } decoded[] = {
      {"null", {}},
      {"[]", {}},
      {R"([{"filterName":"photo_date","filterValue":"2023","subFilters":[{"filterName":"2023","filterValue":"5"}]}])",
       {{"photo_date", "2023", {{"2023", "5", {}}}}}},
      {R"([{"FILTERNAME":"photo_tag","filtervalue":"x","other":[1,{"a":2}]}])", {{"photo_tag", "x", {}}}},
      {R"([null,{"filterName":null,"filterValue":null,"subFilters":null}])", {{}, {}}},
  };
  for (const auto& c : decoded) {
    auto got = req::DecodeSearchFilters(nlohmann::json::parse(c.json), "filters");
    ASSERT_TRUE(got.has_value()) << c.json << ": " << got.error().Text();
    // A null element keeps its place as an empty filter, so the last case yields two entries.
    EXPECT_EQ(*got, c.want) << c.json;
  }

  struct Bad {
    const char* json;
    const char* error;
  } refused[] = {
      {R"("photo_tag")", "filters: a list is expected"},
      {R"({"filterName":"x"})", "filters: a list is expected"},
      {"[7]", "filters[0]: an object is expected"},
      {R"([{"filterName":5}])", "filters[0].filterName: a string is expected"},
      {R"([{}, {"filterValue":true}])", "filters[1].filterValue: a string is expected"},
      {R"([{"subFilters":[{"subFilters":{"a":1}}]}])", "filters[0].subFilters[0].subFilters: a list is expected"},
  };
  for (const auto& c : refused) {
    auto got = req::DecodeSearchFilters(nlohmann::json::parse(c.json), "filters");
    ASSERT_FALSE(got.has_value()) << c.json;
    // The error starts with the name passed in and adds an index or key per level, as in
    // filters[0].subFilters[0].subFilters, so it points at the offending value.
    EXPECT_EQ(got.error().Text(), c.error) << c.json;
  }
}

}  // namespace
