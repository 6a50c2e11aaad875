#pragma once
// The smart categories that smart recognition files photos under and search
// looks keywords up in, with their display thresholds and search distances.
// The tables are built on first use and never change: thread-safe.

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace common {

struct SmartCategory {
  std::string Name;      // display name, unique
  std::string MainName;  // the group: "scene" or "information"
  // Least number of a user's photos in the category before it is shown;
  // 0 stands for kSmartCategoryDefaultDisplayMinCnt.
  int DisplayMinCnt = 0;
  float SearchDistance768 = 0;   // largest vector distance, 768-dimensional vectors
  float SearchDistance1024 = 0;  // the same with 1024-dimensional vectors
};

inline constexpr int kSmartCategoryDefaultDisplayMinCnt = 10;

// All 162 categories in table order: the "scene" group, then "information".
const std::vector<SmartCategory>& SmartCategories();

// The categories by Name (iteration order is not the table order).
const std::map<std::string, SmartCategory, std::less<>>& SmartCategoryMap();

// The category called exactly `name`; null when there is none. The pointer
// stays valid for the life of the process.
const SmartCategory* FindSmartCategory(std::string_view name);

}  // namespace common
