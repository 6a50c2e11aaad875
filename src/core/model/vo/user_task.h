#pragma once
// The task panel's views: one user task, and the failed items of a task.
// Plain values; their JSON keeps the keys in the order the clients know. The
// task view is written straight to text (hubweb::JsonWriter): the list holds
// thousands of them; the failed items go through nlohmann::ordered_json.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/model/vo/json_object.h"
#include "hubweb/json_writer.h"

namespace vo {

struct UserTask {
  std::string Id;
  std::string Type;  // the task type the task's store is registered under
  std::string Name;
  std::string State;
  int64_t Total = 0;
  int64_t SuccessCount = 0;
  int64_t FailCount = 0;
  bool Done = false;
  bool Canceled = false;
  int64_t CanceledCount = 0;
  int64_t ErrCode = 0;
  std::string ErrMsg;
  bool Cancellable = false;
  bool Retryable = false;
  std::string CreatedAt;  // StrDateTime text
  std::string DoneAt;     // StrDateTime text; empty while running

  bool operator==(const UserTask&) const = default;
};

inline void WriteJson(hubweb::JsonWriter& w, const UserTask& v) {
  w.BeginObject()
      .Member("id", v.Id)
      .Member("type", v.Type)
      .Member("name", v.Name)
      .Member("state", v.State)
      .Member("total", v.Total)
      .Member("successCount", v.SuccessCount)
      .Member("failCount", v.FailCount)
      .Member("done", v.Done)
      .Member("canceled", v.Canceled)
      .Member("canceledCount", v.CanceledCount)
      .Member("errCode", v.ErrCode)
      .Member("errMsg", v.ErrMsg)
      .Member("cancellable", v.Cancellable)
      .Member("retryable", v.Retryable)
      .Member("createdAt", v.CreatedAt)
      .Member("doneAt", v.DoneAt)
      .EndObject();
}

// One failed item with the file it concerns.
struct FailItem {
  int64_t Id = 0;
  std::string FilePath;
  std::string UUID;
  int64_t ErrCode = 0;
  std::string ErrMsg;
  int Category = 0;

  bool operator==(const FailItem&) const = default;
};

inline void to_json(nlohmann::ordered_json& j, const FailItem& v) {
  JsonObject(j, 6)
      .Add("id", v.Id)
      .Add("filePath", v.FilePath)
      .Add("uuid", v.UUID)
      .Add("errCode", v.ErrCode)
      .Add("errMsg", v.ErrMsg)
      .Add("category", v.Category);
}

struct TaskFailItemList {
  // In the task's order; std::nullopt (JSON null) for an item whose user
  // photo no longer exists.
  std::vector<std::optional<FailItem>> List;
};

// Built in place: an initializer list would copy the whole array.
inline void to_json(nlohmann::ordered_json& j, const TaskFailItemList& v) {
  j = nlohmann::ordered_json::object();
  auto& list = j["list"] = nlohmann::ordered_json::array();
  auto& items = list.get_ref<nlohmann::ordered_json::array_t&>();
  items.reserve(v.List.size());
  for (const auto& item : v.List) items.emplace_back(item ? nlohmann::ordered_json(*item) : nlohmann::ordered_json());
}

// {"list": [task views]}.
inline void WriteTaskList(hubweb::JsonWriter& w, const std::vector<UserTask>& tasks) {
  w.BeginObject().Key("list").BeginArray();
  for (const auto& task : tasks) WriteJson(w, task);
  w.EndArray().EndObject();
}

}  // namespace vo
