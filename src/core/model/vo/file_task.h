#pragma once
// A file-manager task (copy, move, ...) as the client lists it. A plain
// value.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace vo {

// One file the task failed on.
struct FileTaskErrItem {
  std::string ErrFile;
  int64_t ErrCode = 0;
  std::string ErrMsg;

  bool operator==(const FileTaskErrItem&) const = default;
};

inline void to_json(nlohmann::ordered_json& j, const FileTaskErrItem& v) {
  j = nlohmann::ordered_json{{"errFile", v.ErrFile}, {"errCode", v.ErrCode}, {"errMsg", v.ErrMsg}};
}

struct FileTask {
  int64_t Id = 0;
  uint32_t FileCount = 0;
  uint32_t DoneCount = 0;
  std::optional<std::vector<FileTaskErrItem>> ErrItems;  // null for a task without failed items
  std::string TargetDir;
  std::string Action;
  int64_t Status = 0;
  std::string CreatedAt;  // StrDateTime text

  bool operator==(const FileTask&) const = default;
};

inline void to_json(nlohmann::ordered_json& j, const FileTask& v) {
  using J = nlohmann::ordered_json;
  j = J{{"id", v.Id},
        {"fileCount", v.FileCount},
        {"doneCount", v.DoneCount},
        {"errItems", v.ErrItems ? J(*v.ErrItems) : J()},
        {"targetDir", v.TargetDir},
        {"action", v.Action},
        {"status", v.Status},
        {"createdAt", v.CreatedAt}};
}

}  // namespace vo
