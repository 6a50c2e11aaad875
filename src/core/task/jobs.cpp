/*
 * Repairs interrupted folder scans at start-up, then runs the timed jobs. Init passes the kJobs
 * table to AddJobs and starts the scheduler only once each entry is accepted, so a refused time
 * spec leaves it unstarted. The nightly entry calls OptimizeDb, which sends its statements through
 * Run, where failures end as debug lines.
 */
#include "core/task/jobs.h"

#include <malloc.h>

#include <exception>
#include <memory>

#include "core/service/ai_smart_rec_service.h"
#include "core/service/face_service.h"
#include "core/service/photo_address_service.h"
#include "core/service/recycle_bin_service.h"
#include "core/storage/dao/handles.h"
#include "core/storage/dao/user_folder.h"
#include "hubconfig/config.h"
#include "hubdb/sqlite.h"
#include "hublog/log.h"
#include "hubmodel/error.h"
#include "hubutils/cron/scheduler.h"

namespace task {
namespace {

void DoAddressTaskJob() { service::PhotoAddressService::Instance().PatchAddress(); }

// The heap is trimmed even on nights when OptimizeDb skips its work, because the skip is a plain
// return.
void OptimizeDbJob() {
  OptimizeDb();
  malloc_trim(0);
}

void ClearRecycleBin() { service::recycleBin.CleanUpTask(); }

// Specs have six fields, seconds first: "0 0 4 * * *" is second 0, minute 0, hour 4. Each log line
// needs exactly one %v, since AddJobs passes it one argument.
constexpr Job kJobs[] = {
    {"@every 30s", "cron add DoAddressTaskJob error: %v", DoAddressTaskJob},
    {"0 0 4 * * *", "cron add OptimizeDb error: %v", OptimizeDbJob},
    {"0 0 1 * * *", "cron add ClearRecycleBin error: %v", ClearRecycleBin},
};

// Exec can fail by its result or by throwing; both end here, so a failed VACUUM does not keep
// ANALYZE from running.
void Run(std::string_view sql) {
  try {
    auto r = dao::PhotoClient().Exec(sql);
    if (!r) hublog::Debugf("OptimizeDb %s: %v", sql, r.error().Text());
  } catch (const std::exception& e) {
    hublog::Debugf("OptimizeDb %s: %v", sql, e.what());
  } catch (const hubmodel::Error& e) {
    hublog::Debugf("OptimizeDb %s: %v", sql, e.Text());
  }
}

}  // namespace

std::span<const Job> Jobs() { return kJobs; }

void AddJobs(hubutils::cron::Scheduler& cron, std::span<const Job> jobs) {
  for (const Job& job : jobs) {
    auto added = cron.AddFunc(job.spec, job.run);
    if (!added) {
      hublog::Errorf(job.addErrorLog, added.error().Text());
      throw added.error();
    }
  }
}

void Init() {
  hublog::Infof("init BatchUpdateUserFolderStatueDone func");
  // This runs before the SQL upgrades: a new library has no folder table
  // yet, so nothing to repair and nothing wrong; no failure ends start-up.
  try {
    dao::UserFolderDao.BatchUpdateStatusByStatus(dao::kFolderScanRunning, dao::kFolderScanFailed);
  } catch (const hubmodel::Error& e) {
    if (!hubdb::IsMissingTable(e)) hublog::Errorf("BatchUpdateUserFolderStatueDone err: %v", e.Text());
  }
  // The switch stops only the scheduler; the repair above has already run.
  if (hubconfig::GetBool("app.task.disabled")) return;
  // Never stopped: the jobs run until the process ends.
  static auto* cron = new hubutils::cron::Scheduler();
  AddJobs(*cron, Jobs());
  cron->Start();
}

void OptimizeDb() {
  // VACUUM rebuilds the whole database file and would hold up the writes of a running task, so
  // either kind of task puts it off until the next run.
  if (service::FaceService::Instance().HasRunning() || service::AISmartRecService::Instance().HasRunning()) {
    hublog::Debugf("OptimizeDb skipped: a face or smart recognition task is unfinished");
    return;
  }
  Run("VACUUM");
  Run("ANALYZE");
}

}  // namespace task
