#pragma once
// Helpers for tests that walk a route table row by row.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <string_view>

#include "core/web/no_route.h"
#include "kit/hubweb_test_client.h"

namespace webtest {

// A request path for a route pattern: every ":param" becomes `param`, a
// trailing "*rest" becomes "seg/file.m3u8".
inline std::string ConcretePath(std::string_view pattern, const std::string& param = "7") {
  std::string path = std::regex_replace(std::string(pattern), std::regex(":[A-Za-z]+"), param);
  return std::regex_replace(path, std::regex("\\*[A-Za-z]+"), "seg/file.m3u8");
}

// Expects the answer to a request that matches no route: 501 with the
// not-found message for an API path, else the client's page `page` (200).
inline void ExpectUnknownPath(const hubweb_test::Response& r, std::string_view path, std::string_view page) {
  if (web::IsApiPath(path)) {
    EXPECT_EQ(r.status, 501);
    EXPECT_EQ(nlohmann::json::parse(r.body, nullptr, false),
              nlohmann::json::parse(R"({"message":"The route you are looking for is not found."})"));
  } else {
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, page);
  }
}

}  // namespace webtest
