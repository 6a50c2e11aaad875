/*
 * Reads and writes the file_task table of photo.db, with a new photo client for each statement.
 * All updates pass through UpdateTask, and the one that takes column names from its caller first
 * has each name and value checked against a fixed table. Errors come back as values, while the
 * number of rows touched is dropped, so a write that matches no task still succeeds.
 */
#include "core/storage/dao/file_task.h"

#include <array>
#include <limits>
#include <string_view>
#include <variant>

#include "core/storage/dao/handles.h"
#include "hubdb/common.h"
#include "hubdb/errors.h"
#include "hubdb/mapper.h"
#include "hubfmt/printf.h"

namespace dao {

namespace {

using entity::FileTask;
using hubdb::MakeArgs;


// `where` is statement text with placeholders: pass a fixed condition and bind its values through
// `args`. No caller puts updated_at into `sets`; the stamp is left to hubdb::Updates.
hubmodel::Status UpdateTask(hubdb::Assignments sets, std::string_view where, const hubdb::Args& args) {
  auto r = hubdb::Updates<FileTask>(PhotoClient(), std::move(sets), where, args);
  if (!r) return hubmodel::Fail(r.error());
  return {};
}

// Count is an integer limited to the unsigned 32-bit range, Integer takes the whole int64_t range,
// and Text takes a string of any length.
enum class Kind { Count, Integer, Text };

struct Settable {
  std::string_view column;
  Kind kind;
};

// The columns of file_task a caller may set; never its id or owner, and the
// time stamps belong to the store.
constexpr std::array<Settable, 7> kSettable{{
    {"file_count", Kind::Count},
    {"done_count", Kind::Count},
    {"time_used", Kind::Count},
    {"status", Kind::Integer},
    {"err_msg", Kind::Text},
    {"target_dir", Kind::Text},
    {"action", Kind::Text},
}};

// Names must match a listed column exactly, case included. For a Count, 4294967295 passes while -1
// and 4294967296 fail.
hubmodel::Status CheckSettable(const std::string& column, const hubdb::Arg& value) {
  for (const auto& s : kSettable) {
    if (s.column != column) continue;
    bool ok = false;
    switch (s.kind) {
      case Kind::Count:
        // The type test has to come first, because std::get throws when the variant holds another
        // type.
        ok = std::holds_alternative<int64_t>(value) && std::get<int64_t>(value) >= 0 &&
             std::get<int64_t>(value) <= std::numeric_limits<uint32_t>::max();
        break;
      case Kind::Integer:
        ok = std::holds_alternative<int64_t>(value);
        break;
      case Kind::Text:
        ok = std::holds_alternative<std::string>(value);
        break;
    }
    if (ok) return {};
    return hubmodel::Fail(hubmodel::Error(hubfmt::Sprintf("file task: invalid value for column %s", column)));
  }
  return hubmodel::Fail(hubmodel::Error(hubfmt::Sprintf("file task: column %q cannot be updated", column)));
}

}  // namespace

hubmodel::Status FileTaskStore::CreateTask(FileTask& task) const { return hubdb::Insert(PhotoClient(), task); }

hubmodel::Result<std::vector<FileTask>> FileTaskStore::GetFileTaskList(int64_t userId) const {
  return hubdb::QueryRows<FileTask>(PhotoClient(), "SELECT * FROM file_task WHERE user_id = ?", userId);
}

hubmodel::Result<FileTask> FileTaskStore::GetFileTaskById(int64_t taskId) const {
  auto row = hubdb::QueryOne<FileTask>(PhotoClient(), "SELECT * FROM file_task WHERE id = ? ORDER BY id LIMIT 1", taskId);
  if (!row) return hubmodel::Fail(row.error());
  // The outer result fails on a database error; the inner one is empty when no row matched, which
  // becomes the not-found error here.
  if (!*row) return hubmodel::Fail(hubdb::ErrRecordNotFound());
  return std::move(**row);
}

hubmodel::Result<std::vector<FileTask>> FileTaskStore::ListFileTaskByIds(std::span<const int64_t> taskIds) const {
  return hubdb::QueryRows<FileTask>(PhotoClient(), "SELECT * FROM file_task WHERE id in ?", taskIds);
}

hubmodel::Status FileTaskStore::UpdateFileTaskStatus(int64_t taskId, int64_t status) const {
  return UpdateTask({{"status", hubdb::ToArg(status)}}, "id = ?", MakeArgs(taskId));
}

hubmodel::Status FileTaskStore::UpdateFileTask(int64_t taskId, const std::map<std::string, hubdb::Arg>& values) const {
  hubdb::Assignments sets;
  for (const auto& [column, value] : values) {
    // A bad entry returns before UpdateTask runs, so valid entries ahead of it are not written
    // either.
    if (auto st = CheckSettable(column, value); !st) return st;
    sets.emplace_back(column, value);
  }
  if (sets.empty()) return {};
  return UpdateTask(std::move(sets), "id = ?", MakeArgs(taskId));
}

hubmodel::Status FileTaskStore::UpdateDoneCount(int64_t taskId, uint32_t doneCount) const {
  return UpdateTask({{"done_count", hubdb::ToArg(doneCount)}}, "id = ?", MakeArgs(taskId));
}

hubmodel::Status FileTaskStore::DeleteFileTask(int64_t userId, int64_t taskId) const {
  // The owner is part of the condition, so one user's id paired with another user's task matches
  // no row.
  auto r = PhotoClient().Exec("DELETE FROM file_task WHERE id = ? AND user_id = ? ", MakeArgs(taskId, userId));
  if (!r) return hubmodel::Fail(r.error());
  return {};
}

hubmodel::Status FileTaskStore::CancelTask(int64_t userId, int64_t taskId) const {
  return UpdateTask({{"status", hubdb::ToArg(kFileTaskCancelled)}}, "id = ? AND user_id = ? ",
                    MakeArgs(taskId, userId));
}

hubmodel::Status FileTaskStore::CancelAllUndoneTask() const {
  // This relies on the order of the status values: `<= 1` takes created (0) and running (1) and
  // leaves finished (2) and cancelled (3). A new unfinished status must stay within that bound.
  return UpdateTask({{"status", hubdb::ToArg(kFileTaskCancelled)}}, "status <= ? ", MakeArgs(kFileTaskRunning));
}

}  // namespace dao
