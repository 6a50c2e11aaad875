#include "core/task/jobs.h"

#include "core/storage/dao/user_folder.h"
#include "hublog/log.h"
#include "hubmodel/error.h"

namespace task {

void Init() {
  hublog::Infof("init BatchUpdateUserFolderStatueDone func");
  // This runs before the SQL upgrades: a new library has no folder table
  // yet, and nothing to repair, so a failure must not end start-up.
  try {
    dao::UserFolderDao.BatchUpdateStatusByStatus(dao::kFolderScanRunning, dao::kFolderScanFailed);
  } catch (const hubmodel::Error& e) {
    hublog::Errorf("BatchUpdateUserFolderStatueDone err: %v", e.Text());
  }
}

}  // namespace task
