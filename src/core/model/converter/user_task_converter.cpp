/*
 * Builds what the task panel shows from a task that may still be running. ToVO combines separately
 * read counters with one snapshot of the changing state, then derives the failed and cancelled
 * counts from them. GetFailList copies the failed items first, looks up their photos in one call
 * and joins the two by id.
 */
#include "core/model/converter/user_task_converter.h"

#include <algorithm>
#include <chrono>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/storage/dao/user_photo.h"
#include "core/util/sdatetime/sdatetime.h"

namespace converter {
namespace {

// The clock may tick finer than milliseconds, and that conversion loses precision, so it has to be
// an explicit cast.
std::string LocalText(std::chrono::system_clock::time_point t) {
  return sdatetime::FromTime(std::chrono::time_point_cast<std::chrono::milliseconds>(t)).Content;
}

}  // namespace

std::optional<vo::UserTask> UserTaskConverter::ToVO(std::string_view type, const std::shared_ptr<bo::UserTask>& task) {
  if (!task) return std::nullopt;
  const int64_t t = task->Total.load();
  const int64_t s = task->SuccessCount.load();
  const int64_t f = task->FailCount.load();
  bo::UserTask::Snapshot now = task->Read();

  vo::UserTask v;
  v.Id = task->Id;
  v.Type = std::string(type);
  v.Name = task->Name;
  v.State = std::move(now.State);
  // The three loads are not one atomic read, so the parts may exceed the total: T 10, S 7, F 4
  // gives 11. This keeps the remainders below from going negative.
  v.Total = std::max(t, s + f);
  v.SuccessCount = s;
  v.Done = now.Done;
  v.Canceled = now.Canceled;
  // Cancellation is tested before the error and wins when both are set. With total 10, S 6, F 1, a
  // cancelled task shows 1 failed and 3 cancelled; one ended by an error shows 4 failed.
  if (now.Canceled) {
    v.FailCount = f;
    v.CanceledCount = v.Total - (s + f);
  } else if (now.Err) {
    v.FailCount = v.Total - s;
  } else {
    v.FailCount = f;
  }
  if (now.Err) {
    if (const auto* biz = now.Err->Biz()) {
      v.ErrCode = biz->Code;
      v.ErrMsg = biz->Message;
    } else {
      v.ErrCode = -1;
      v.ErrMsg = now.Err->Text();
    }
  }
  v.Cancellable = task->Cancellable;
  v.Retryable = task->Retryable;
  v.CreatedAt = LocalText(task->CreatedAt);
  if (now.Done && now.DoneAt) v.DoneAt = LocalText(*now.DoneAt);
  return v;
}

vo::TaskFailItemList UserTaskConverter::GetFailList(bo::UserTask& task) {
  const std::vector<bo::FailItem> items = task.FailItems();
  std::vector<int64_t> ids;
  ids.reserve(items.size());
  for (const auto& item : items) ids.push_back(item.Id);

  vo::TaskFailItemList out;
  if (items.empty()) return out;
  std::vector<bo::UserPhoto> photos = dao::UserPhotoDao.ListDetailByUserPhotoIds(ids);
  // The map points into `photos`, which must stay alive and unresized until the loop below ends.
  std::unordered_map<int64_t, const bo::UserPhoto*> byId;
  byId.reserve(photos.size());
  for (const auto& p : photos) byId.emplace(p.Id, &p);

  out.List.reserve(items.size());
  // Walking the items rather than the photos keeps their order and repeats: ids 5, 9, 5 with 9
  // gone give an entry, a null and an entry.
  for (const auto& item : items) {
    auto it = byId.find(item.Id);
    if (it == byId.end()) {
      out.List.emplace_back(std::nullopt);
      continue;
    }
    out.List.emplace_back(vo::FailItem{item.Id, it->second->PhotoFilePath, it->second->PhotoUUID, item.ErrCode,
                                       item.ErrMsg, item.Category});
  }
  return out;
}

}  // namespace converter
