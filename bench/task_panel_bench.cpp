// The task panel's failed-item list and task list against bare programs doing
// the same work, in one run.
//
// Failed items: a finished task with --items failed items (one per user
// photo of a generated library of as many photos, every tenth id naming a
// user photo that does not exist). Ours is UserTaskConverter::GetFailList
// and the JSON text of its view. The bare side copies the items under the
// task's lock, cuts their ids into nearly equal fragments of at most 1500,
// steps the store's own detail statement (caught as the store's connection
// prepares it, prepared once on a bare sqlite3 connection to the same file),
// copies every column as the store's scan does, and writes the same JSON.
//
// Task list: --tasks tasks of one user and a tenth as many system tasks in
// the stores of two task types, half of them done (some cancelled, some
// failed). Ours is TaskPanelService::ListTask and the list's JSON as the
// route answers it; the bare side reads the same stores and tasks and writes
// the same JSON.
//
// The bare side writes its JSON twice over: with nlohmann::ordered_json, the
// JSON library of the service ("lib"), and by hand with plain string appends
// ("hand"), so that the cost of the JSON library shows apart from that of the
// service's layers. All three texts are compared once. The sides alternate,
// --rounds runs each; the medians are printed with the ratios bare/ours (aim:
// at least 0.8).
//
// Run (Release):
//   BUILD_TYPE=Release BUILD_DIR=build-release scripts/build task_panel_bench vesk_sql
//   build-release/bench/task_panel_bench [--items=10000] [--tasks=1000] [--rounds=15]

#include <sqlite3.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "bench_kit.h"
#include "core/common/user_task_storager.h"
#include "core/model/converter/user_task_converter.h"
#include "core/service/task_panel_service.h"
#include "core/storage/dao/handles.h"
#include "core/storage/dao/user_photo.h"
#include "hublog/log.h"
#include "hubmodel/bizerror/bizerror.h"
#include "library_gen.h"

namespace {

using namespace benchgen;
using benchkit::Median;

void AppendEscaped(std::string& out, std::string_view s) {
  out += '"';
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

// ---- failed items ----

// The bare side's statements, one per fragment length.
struct BareFailList {
  BareConn bare;
  std::map<size_t, sqlite3_stmt*> byLength;

  BareFailList(const std::string& path, hubdb::Db& db, std::span<const int64_t> ids) : bare(path) {
    for (size_t n : Lengths(ids.size())) {
      if (byLength.contains(n)) continue;
      byLength[n] =
          bare.Prepare(CaughtStatement(db, [&] { dao::UserPhotoDao.ListDetailByUserPhotoIds(ids.first(n)); }));
    }
  }

  // Nearly equal fragments of at most 1500.
  static std::vector<size_t> Lengths(size_t total) {
    const size_t count = (total + 1499) / 1500;
    std::vector<size_t> lengths;
    for (size_t i = 0; i < count; ++i) lengths.push_back(total / count + (i < total % count ? 1 : 0));
    return lengths;
  }

  // The items with the photo of each (null where there is none), read as
  // the bare program reads them.
  using Rows = std::vector<std::pair<bo::FailItem, const bo::UserPhoto*>>;
  Rows Read(bo::UserTask& task, std::vector<bo::UserPhoto>& photos) {
    const std::vector<bo::FailItem> items = task.FailItems();
    std::vector<int64_t> ids;
    ids.reserve(items.size());
    for (const auto& item : items) ids.push_back(item.Id);
    photos.clear();
    photos.reserve(ids.size());
    size_t at = 0;
    for (size_t n : Lengths(ids.size())) {
      std::vector<int64_t> fragment(ids.begin() + static_cast<std::ptrdiff_t>(at),
                                    ids.begin() + static_cast<std::ptrdiff_t>(at + n));
      auto rows = BareDetail(byLength.at(n), fragment);
      photos.insert(photos.end(), std::make_move_iterator(rows.begin()), std::make_move_iterator(rows.end()));
      at += n;
    }
    std::unordered_map<int64_t, const bo::UserPhoto*> byId;
    byId.reserve(photos.size());
    for (const auto& p : photos) byId.emplace(p.Id, &p);
    Rows out;
    out.reserve(items.size());
    for (const auto& item : items) {
      auto it = byId.find(item.Id);
      out.emplace_back(item, it == byId.end() ? nullptr : it->second);
    }
    return out;
  }

  // The JSON written by hand.
  std::string Hand(bo::UserTask& task) {
    std::vector<bo::UserPhoto> photos;
    std::string out = R"({"list":[)";
    bool first = true;
    for (const auto& [item, photo] : Read(task, photos)) {
      if (!first) out += ',';
      first = false;
      if (!photo) {
        out += "null";
        continue;
      }
      out += R"({"id":)" + std::to_string(item.Id) + R"(,"filePath":)";
      AppendEscaped(out, photo->PhotoFilePath);
      out += R"(,"uuid":)";
      AppendEscaped(out, photo->PhotoUUID);
      out += R"(,"errCode":)" + std::to_string(item.ErrCode) + R"(,"errMsg":)";
      AppendEscaped(out, item.ErrMsg);
      out += R"(,"category":)" + std::to_string(item.Category) + "}";
    }
    out += "]}";
    return out;
  }

  // The JSON written with the service's JSON library.
  std::string Library(bo::UserTask& task) {
    std::vector<bo::UserPhoto> photos;
    const Rows rows = Read(task, photos);
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    auto& a = list.get_ref<nlohmann::ordered_json::array_t&>();
    a.reserve(rows.size());
    for (const auto& [item, photo] : rows) {
      if (!photo) {
        a.emplace_back(nullptr);
        continue;
      }
      a.emplace_back(nlohmann::ordered_json{{"id", item.Id},           {"filePath", photo->PhotoFilePath},
                                            {"uuid", photo->PhotoUUID}, {"errCode", item.ErrCode},
                                            {"errMsg", item.ErrMsg},    {"category", item.Category}});
    }
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["list"] = std::move(list);
    return j.dump();
  }
};

std::string OursFailList(bo::UserTask& task) {
  return nlohmann::ordered_json(converter::UserTaskConverter::GetFailList(task)).dump();
}

// ---- task list ----

std::string LocalText(std::chrono::system_clock::time_point t) {
  const time_t secs = std::chrono::system_clock::to_time_t(t);
  struct tm local {};
  localtime_r(&secs, &local);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y:%m:%d %H:%M:%S", &local);
  return buf;
}

// The derived figures of a task's view, from one reading of each counter.
struct TaskFields {
  bo::UserTask::Snapshot now;
  int64_t total = 0, success = 0, fail = 0, canceled = 0, code = 0;
  std::string msg;
};

TaskFields Fields(const bo::UserTask& task) {
  TaskFields f;
  const int64_t t = task.Total.load();
  f.success = task.SuccessCount.load();
  f.fail = task.FailCount.load();
  f.now = task.Read();
  f.total = std::max(t, f.success + f.fail);
  if (f.now.Canceled) {
    f.canceled = f.total - (f.success + f.fail);
  } else if (f.now.Err) {
    f.fail = f.total - f.success;
  }
  if (f.now.Err) {
    const auto* biz = f.now.Err->Biz();
    f.code = biz ? biz->Code : -1;
    f.msg = biz ? biz->Message : f.now.Err->Text();
  }
  return f;
}

void AppendTask(std::string& out, std::string_view type, const bo::UserTask& task) {
  const TaskFields f = Fields(task);
  const auto& now = f.now;
  const int64_t total = f.total, s = f.success, fail = f.fail, canceled = f.canceled, code = f.code;
  const std::string& msg = f.msg;
  out += R"({"id":)";
  AppendEscaped(out, task.Id);
  out += R"(,"type":)";
  AppendEscaped(out, type);
  out += R"(,"name":)";
  AppendEscaped(out, task.Name);
  out += R"(,"state":)";
  AppendEscaped(out, now.State);
  out += R"(,"total":)" + std::to_string(total) + R"(,"successCount":)" + std::to_string(s) + R"(,"failCount":)" +
         std::to_string(fail) + R"(,"done":)" + (now.Done ? "true" : "false") + R"(,"canceled":)" +
         (now.Canceled ? "true" : "false") + R"(,"canceledCount":)" + std::to_string(canceled) + R"(,"errCode":)" +
         std::to_string(code) + R"(,"errMsg":)";
  AppendEscaped(out, msg);
  out += R"(,"cancellable":)" + std::string(task.Cancellable ? "true" : "false") + R"(,"retryable":)" +
         (task.Retryable ? "true" : "false") + R"(,"createdAt":)";
  AppendEscaped(out, LocalText(task.CreatedAt));
  out += R"(,"doneAt":)";
  AppendEscaped(out, now.Done && now.DoneAt ? LocalText(*now.DoneAt) : "");
  out += '}';
}

struct TaskType {
  std::string key;
  std::shared_ptr<common::UserTaskMemoryStorager> store;
};

using Listed = std::vector<std::pair<std::string_view, common::UserTaskPtr>>;

// The user's and the system's tasks of every type, unfinished ones first.
Listed BareTasks(const std::vector<TaskType>& types, int64_t userId) {
  Listed running, done;
  for (const auto& type : types) {
    for (int64_t owner : {userId, service::kSystemUserId}) {
      const auto listed = type.store->List(owner);
      for (const auto& task : *listed) (task->Done() ? done : running).emplace_back(type.key, task);
    }
  }
  running.insert(running.end(), done.begin(), done.end());
  return running;
}

std::string HandList(const std::vector<TaskType>& types, int64_t userId) {
  std::string out = R"({"list":[)";
  bool first = true;
  for (const auto& [key, task] : BareTasks(types, userId)) {
    if (!first) out += ',';
    first = false;
    AppendTask(out, key, *task);
  }
  out += "]}";
  return out;
}

std::string LibraryList(const std::vector<TaskType>& types, int64_t userId) {
  const Listed tasks = BareTasks(types, userId);
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  auto& a = list.get_ref<nlohmann::ordered_json::array_t&>();
  a.reserve(tasks.size());
  for (const auto& [key, task] : tasks) {
    const TaskFields f = Fields(*task);
    a.emplace_back(nlohmann::ordered_json{{"id", task->Id},
                                          {"type", key},
                                          {"name", task->Name},
                                          {"state", f.now.State},
                                          {"total", f.total},
                                          {"successCount", f.success},
                                          {"failCount", f.fail},
                                          {"done", f.now.Done},
                                          {"canceled", f.now.Canceled},
                                          {"canceledCount", f.canceled},
                                          {"errCode", f.code},
                                          {"errMsg", f.msg},
                                          {"cancellable", task->Cancellable},
                                          {"retryable", task->Retryable},
                                          {"createdAt", LocalText(task->CreatedAt)},
                                          {"doneAt", f.now.Done && f.now.DoneAt ? LocalText(*f.now.DoneAt) : ""}});
  }
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["list"] = std::move(list);
  return j.dump();
}

std::string OursList(const service::TaskPanelService& panel, int64_t userId) {
  std::string out;
  hubweb::JsonWriter w(out);
  vo::WriteTaskList(w, *panel.ListTask(userId));
  return out;
}

common::UserTaskPtr MakeTask(int i) {
  bo::UserTask::RetryFunc retry;
  if (i % 3 == 0) retry = [] { return hubmodel::Status(); };
  auto task = bo::NewUserTask(i % 2 ? "人脸识别" : "folder-scan", i % 4 == 0, std::move(retry));
  task->Total = 1000 + i;
  task->SuccessCount = i;
  task->FailCount = i % 7;
  if (i % 2 == 0) {
    task->UpgradeState("scanning");
  } else if (i % 10 == 1) {
    task->HandleError(std::optional<hubmodel::Error>(bo::ErrManualCancel));
  } else if (i % 10 == 3) {
    task->Error(hubmodel::bizerror::ErrNoFace);
  } else if (i % 10 == 5) {
    task->Error(hubmodel::Error("disk \"gone\""));
  } else {
    task->UpgradeAsDone();
  }
  return task;
}

// ---- timing ----

struct Case {
  const char* name;
  std::function<std::string()> ours;
  std::function<std::string()> library;  // bare, writing JSON with nlohmann::ordered_json
  std::function<std::string()> hand;     // bare, writing JSON by hand
};

size_t sink = 0;  // keeps each answer's text observable

double TimeMs(const std::function<std::string()>& f) {
  auto start = Clock::now();
  sink += f().size();
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int items = static_cast<int>(benchkit::IntFlag(argc, argv, "items", 10000));
  const int tasks = static_cast<int>(benchkit::IntFlag(argc, argv, "tasks", 1000));
  const int rounds = static_cast<int>(benchkit::IntFlag(argc, argv, "rounds", 15));
  hublog::SetLevel(hublog::Level::Fatal);  // AddError logs every failed item it records
  const std::string dir = (fs::temp_directory_path() / ("task-panel-bench-" + std::to_string(getpid()))).string();
  fs::create_directories(dir);
  const std::string path = FreshDatabase(dir, "photo.db", VESK_SQL_DIR "/photo");
  auto opened = hubdb::OpenSqlite("photo", path, {"mod_spatialite"});
  if (!opened) return 1;
  hubdb::Db& db = **opened;
  db.SetMaxOpenConns(1);
  std::vector<entity::Photo> src;
  src.reserve(static_cast<size_t>(items));
  for (int i = 0; i < items; ++i) {
    src.push_back(MakePhoto(i));
    Geotag(src.back(), i);
  }
  InsertLibrary(db, src);
  SetMapPoints(db);
  dao::SetHandlesForTest(&db, nullptr);

  // User photo ids are 1..items; every tenth failed item names one past them.
  auto failed = bo::NewUserTask("人脸识别", true);
  std::vector<int64_t> ids;
  for (int i = 0; i < items; ++i) {
    const int64_t id = i % 10 == 9 ? items + i + 1 : i + 1;
    ids.push_back(id);
    failed->AddError(id, "IMG.jpg", i % 2 ? hubmodel::Error(hubmodel::bizerror::ErrNoFace) : hubmodel::Error("timeout"),
                     1);
  }
  failed->UpgradeAsDone();
  BareFailList bareFail(path, db, ids);

  service::TaskPanelService panel;
  std::vector<TaskType> types = {{"folder-scan", common::NewUserTaskMemoryStorager()},
                                 {"fix-data", common::NewUserTaskMemoryStorager()}};
  for (const auto& t : types) panel.registerTaskSrv(t.key, t.store);
  for (int i = 0; i < tasks; ++i) types[static_cast<size_t>(i % 2)].store->Add(1, MakeTask(i));
  for (int i = 0; i < tasks / 10; ++i) types[0].store->Add(service::kSystemUserId, MakeTask(i));

  const std::vector<Case> cases = {
      {"failed items", [&] { return OursFailList(*failed); }, [&] { return bareFail.Library(*failed); },
       [&] { return bareFail.Hand(*failed); }},
      {"task list", [&] { return OursList(panel, 1); }, [&] { return LibraryList(types, 1); },
       [&] { return HandList(types, 1); }},
  };
  std::printf("%d failed items over %d photos, %d tasks and %d system tasks; median of %d rounds\n", items, items,
              tasks, tasks / 10, rounds);
  std::printf("bare: sqlite3 and the same JSON written with nlohmann::ordered_json (lib) or by hand (hand)\n");
  int status = 0;
  for (const auto& c : cases) {
    const std::string ours = c.ours();
    if (ours != c.library() || ours != c.hand()) {
      std::fprintf(stderr, "%s: the texts differ\n", c.name);
      status = 1;
      continue;
    }
    std::vector<double> oursMs, libMs, handMs;
    for (int r = 0; r < rounds; ++r) {
      libMs.push_back(TimeMs(c.library));
      handMs.push_back(TimeMs(c.hand));
      oursMs.push_back(TimeMs(c.ours));
    }
    std::printf("%-13s %8zu bytes  ours %8.3f ms  lib %8.3f ms  hand %8.3f ms  ratio lib/ours %.2f  hand/ours %.2f\n",
                c.name, ours.size(), Median(oursMs), Median(libMs), Median(handMs), Median(libMs) / Median(oursMs),
                Median(handMs) / Median(oursMs));
  }
  dao::SetHandlesForTest(nullptr, nullptr);
  opened->reset();
  fs::remove_all(dir);
  return status;
}
