#pragma once
// The task panel's views of a user task (bo::UserTask): the task itself, and
// its failed items with the files they concern.
//
// Thread-safe: a task may be read while its worker updates it.

#include <memory>
#include <optional>
#include <string_view>

#include "core/model/bo/user_task.h"
#include "core/model/vo/user_task.h"

namespace converter {

class UserTaskConverter {
 public:
  // The view of `task` under the task type `type`; std::nullopt for a null
  // task. Each counter is read once (total T, successes S, failures F):
  //   total         = T, or S + F when that is larger;
  //   a cancelled task: failCount F, canceledCount total - (S + F);
  //   else one that ended with an error: failCount total - S, canceledCount 0;
  //   else failCount F, canceledCount 0.
  // errCode/errMsg: a business error's code and message, -1 and the text of
  // any other error, 0 and "" without one. createdAt, and doneAt once done,
  // are local StrDateTime texts.
  static std::optional<vo::UserTask> ToVO(std::string_view type, const std::shared_ptr<bo::UserTask>& task);

  // The failed items of `task`, one entry each in the task's order: the
  // item's id, code, message and category with the file path and UUID of
  // the user photo of that id; null for an item whose user photo (or its
  // photo) no longer exists. The items are copied under the task's
  // OperateLock, the user photos read afterwards through
  // dao::UserPhotoDao.ListDetailByUserPhotoIds (fragments of 1500; a
  // failing fragment is logged and its items come out null). Raises the
  // database error when every id fits one fragment, as that read does.
  static vo::TaskFailItemList GetFailList(bo::UserTask& task);
};

}  // namespace converter
