/*
 * Upgrades and repairs stored photo data: positions are read again from the files and converted to
 * GCJ-02 map coordinates, doubled user photos are merged, and motion types are checked again. A
 * start method registers a user task and hands the work to the pool or to a thread, so it returns
 * before the work is done. The workers walk ids in pages, each page continuing from the last id of
 * the one before, and count progress on the task. A failure on one photo is logged and the walk
 * goes on, while a failed page read ends it with the task's error. The version 3 run also
 * publishes its outcome in a shared future, which WaitForVersion3 blocks on.
 */
#include "core/service/fix_service.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <exception>
#include <future>
#include <map>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "core/common/coord.h"
#include "core/model/bo/user_photo.h"
#include "core/model/bo/user_task.h"
#include "core/mq/producer/producer.h"
#include "core/service/file_event_service.h"
#include "core/service/photo_address_service.h"
#include "core/service/photo_service.h"
#include "core/service/repeat_photo_service.h"
#include "core/service/task_panel_service.h"
#include "core/service/user_photo_service.h"
#include "core/storage/dao/photo.h"
#include "core/storage/dao/user_album.h"
#include "core/storage/dao/user_photo.h"
#include "core/storage/dao/version.h"
#include "core/util/exif/exif.h"
#include "core/util/image/image.h"
#include "core/util/livp/livp.h"
#include "hubfmt/printf.h"
#include "hublog/log.h"
#include "hublog/stack_trace.h"
#include "hubmodel/bizerror/bizerror.h"
#include "hubmodel/failure.h"
#include "hubutils/parallel/for_each_index.h"

namespace service {

namespace {

using hubmodel::Fail;

constexpr int64_t kPhotoPage = 1000;
// Also the number of items a single ForEachIndex call gets in recheckUserPhotos.
constexpr int64_t kUserPhotoPage = 100;
constexpr size_t kMaxStackBytes = 2048;
constexpr const char* kUpgradeTaskName = "数据升级";
constexpr const char* kRepairTaskName = "数据修复";

hubmodel::Error TaskIsRunning() { return hubmodel::bizerror::Of(4028, "task is running"); }

// A finite decimal number filling the whole text.
std::optional<double> ParseDecimal(std::string_view text) {
  double v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The end check refuses trailing text: "12.5" gives 12.5, but "12.5N" stops at the N and gives
  // none. from_chars also accepts "inf" and "nan", which is why isfinite is needed.
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

// The ids of a group's text ("7,9,12"); the error names the first part that
// is no decimal integer.
hubmodel::Result<std::vector<int64_t>> ParseIds(std::string_view text) {
  std::vector<int64_t> ids;
  // For "7,9,12" the parts start at 0, 2 and 4; the last one finds no comma and returns {7, 9,
  // 12}.
  for (size_t start = 0;;) {
    size_t comma = text.find(',', start);
    std::string_view part = text.substr(start, comma == std::string_view::npos ? text.npos : comma - start);
    int64_t id = 0;
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), id);
    // An empty text or a trailing comma ("7,") yields an empty part and fails. So does "7, 9",
    // because from_chars skips no blanks, and a number too large for int64_t.
    if (part.empty() || ec != std::errc() || end != part.data() + part.size()) {
      return Fail(hubmodel::Error(hubfmt::Sprintf("parsing %q: invalid syntax", part)));
    }
    ids.push_back(id);
    if (comma == std::string_view::npos) return ids;
    start = comma + 1;
  }
}

// For the log only: {7, 9} becomes "[7 9]" and an empty list "[]".
std::string IdListText(const std::vector<int64_t>& ids) {
  std::string out = "[";
  for (size_t i = 0; i < ids.size(); ++i) out += (i ? " " : "") + std::to_string(ids[i]);
  return out + "]";
}

std::string CaughtText(const std::exception_ptr& caught) { return hubmodel::DescribeFailure(caught).error.Text(); }

// The caught failure and the stack, in `format`'s two %v/%s places.
void LogWithStack(const char* format, const std::exception_ptr& caught) {
  std::string stack = hublog::CurrentStackTrace();
  // The size check matters: resize on a shorter stack would pad it with zero bytes.
  if (stack.size() > kMaxStackBytes) stack.resize(kMaxStackBytes);
  hublog::Errorf(format, CaughtText(caught), stack);
}

int64_t UnixSeconds(std::chrono::system_clock::time_point t) {
  // The cast drops the fraction, so 1.9 seconds after the epoch gives 1.
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace

FixService& FixService::Instance() {
  // Built on the first call, once even when threads race for it. The address service is looked up
  // only when the worker lambda runs, not here.
  static FixService service(
      hubutils::pool::DefaultPool(), [] { PhotoAddressService::Instance().PatchAddressForDataUpdate(); },
      PhotoFileEventService::Instance(), UserPhotoService::Instance(), RepeatPhotoService::Instance());
  return service;
}

// The pool and the three services are kept by reference and queued jobs capture `this`, so all of
// them must outlive the last job.
FixService::FixService(hubutils::pool::WorkerPool& pool, std::function<void()> addressWorker,
                       PhotoFileEventService& files, UserPhotoService& userPhotos, RepeatPhotoService& repeats)
    : pool_(pool), addressWorker_(std::move(addressWorker)), files_(files), userPhotos_(userPhotos), repeats_(repeats) {}

// ---- Version 3 ----

hubmodel::Status FixService::FixAllPhotoGPSAndGeoLocation() {
  // Takes whole pages rather than single photos, because the file positions are read in batches.
  return startVersion3([this](const common::UserTaskPtr& task) {
    walkPages(task, [&](std::span<const int64_t> ids) { fixPhotoGPSByPhotoIds(ids, task); });
  });
}

hubmodel::Status FixService::FixAllPhotoGeoLocation() {
  // Reads no file and changes no position; it only queues an event for each photo that a user
  // holds.
  return startVersion3([this](const common::UserTaskPtr& task) { walkPhotos(task, &FixService::pushPhotoEvent); });
}

// The shared start of both version 3 upgrades, which differ only in `walk`. Success means that the
// walk was queued or that the library was empty; the outcome of a queued run comes from
// WaitForVersion3.
hubmodel::Status FixService::startVersion3(std::function<void(const common::UserTaskPtr&)> walk) {
  // Held until the task is added, so two starts cannot both pass the running check below.
  std::unique_lock run(runLock_);
  if (tasks_->UserHasRunning(kSystemUserId)) return Fail(TaskIsRunning());
  auto count = dao::PhotoDao.CountTotal();
  if (!count) {
    hublog::Errorf("fixAllPhotoData error: %s", count.error().Text());
    return Fail(count.error());
  }
  // Without photos the version is stored right here, with no task and no job.
  if (*count == 0) {
    if (auto st = dao::DataVersionDao.SetCurrentDataVersion(3); !st) {
      hublog::Errorf("Upgrade data to version 3 error: %s", st.error().Text());
      return st;
    }
    std::lock_guard lock(version3Mu_);
    version3_ = {};  // stored: nothing to wait for
    return {};
  }
  auto task = bo::NewUserTask(kUpgradeTaskName, false);
  task->Total.fetch_add(static_cast<int32_t>(*count));
  tasks_->Add(kSystemUserId, task);
  // Shared because either the pool job or the catch block below settles it.
  auto stored = std::make_shared<std::promise<hubmodel::Status>>();
  {
    // Published before the job is queued, so a waiter that comes after this start gets this run's
    // result and not that of an earlier one.
    std::lock_guard lock(version3Mu_);
    version3_ = stored->get_future().share();
  }
  try {
    pool_.Submit([this, task, walk = std::move(walk), stored] {
      walk(task);
      // However the walk ended: a walk that stopped at a page stays stopped,
      // and the next start must not walk again.
      auto st = dao::DataVersionDao.SetCurrentDataVersion(3);
      if (!st) {
        hublog::Errorf("Upgrade data to version 3 error: %s", st.error().Text());
        stored->set_value(st);
        return;
      }
      hublog::Infof("Upgrade data to version 3 Done");
      try {
        // Queued only once the version is stored. If it cannot be queued, that is logged and the
        // upgrade still counts as successful.
        pool_.Submit(addressWorker_);
      } catch (...) {
        hublog::Errorf("start address worker error: %s", CaughtText(std::current_exception()));
      }
      // Comes last, so waiters wake only after the version is stored and the address worker has
      // had its start.
      stored->set_value({});
    });
  } catch (...) {
    // The task is already registered and the future already published, so both get the error. An
    // unsettled promise would make a waiter's get() throw instead of returning a Status.
    hubmodel::Error err(CaughtText(std::current_exception()));
    task->HandleError(err);
    stored->set_value(Fail(err));
    return Fail(err);
  }
  return {};
}

hubmodel::Status FixService::WaitForVersion3() const {
  std::shared_future<hubmodel::Status> stored;
  {
    // Only the copy is made under the lock. Waiting while holding it would block a start that
    // wants to publish its future.
    std::lock_guard lock(version3Mu_);
    stored = version3_;
  }
  // No future means that no run was started or that the library was empty, and both count as
  // success.
  if (!stored.valid()) return {};
  return stored.get();
}

// SuccessCount rises after each action whatever came of it, so it measures photos handled. Actions
// must catch their own exceptions, as pushPhotoEvent and fixPhotoDataByPhotoId do; one that
// escaped would end the walk with the task unfinished.
void FixService::walkPhotos(const common::UserTaskPtr& task, PhotoAction action) const {
  walkPages(task, [&](std::span<const int64_t> ids) {
    for (int64_t id : ids) {
      (this->*action)(id);
      task->SuccessCount.fetch_add(1);
    }
  });
}

// Relies on ScanPhoto returning ids beyond the cursor in ascending order. With ids 1 to 2500 the
// pages end at 1000, 2000 and 2500, and a fourth, empty read finishes the task.
void FixService::walkPages(const common::UserTaskPtr& task, const PageAction& page) const {
  int64_t cursor = 0;
  for (;;) {
    auto ids = dao::PhotoDao.ScanPhoto(cursor, kPhotoPage);
    if (!ids) {
      // The error goes to the task and not to the caller, which carries on after the walk as
      // usual.
      task->HandleError(ids.error());
      return;
    }
    // Only an empty page ends the walk; a short one is followed by one more read.
    if (ids->empty()) {
      task->UpgradeAsDone();
      return;
    }
    page(*ids);
    cursor = ids->back();
  }
}

namespace {

// Steps 3 to 7 of the position repair of `photo`, whose file's position was
// read as `position`; true when the repaired position was stored.
bool RepairPosition(const entity::Photo& photo, const hubmodel::Result<exif::GPSPosition>& position) {
  if (!position) {
    hublog::Errorf("fixPhotoGPSByPhotoId GetFileGPSPosition file:%s error: %s", photo.FilePath,
                   position.error().Text());
    return false;
  }
  // A file without a position is an ordinary case and is not logged.
  if (position->latitude.empty() || position->longitude.empty()) return false;
  auto latitude = ParseDecimal(position->latitude);
  auto longitude = ParseDecimal(position->longitude);
  if (!latitude || !longitude) return false;
  // A OnePlus photo counts as GCJ-02 unless its datum says WGS-84, so an empty datum is taken as
  // GCJ-02 there and as WGS-84 for any other make.
  bool gcj = position->mapDatum == "GCJ-02" || (position->mapDatum != "WGS-84" && photo.Make == "OnePlus");
  common::LatLon map{*latitude, *longitude};
  if (!gcj) map = common::Wgs84ToGcj02(*latitude, *longitude);
  // The limits themselves pass: a latitude of 90 is stored, 90.01 is refused. NaN cannot come from
  // the file texts, since ParseDecimal refuses it.
  if (map.latitude < -90 || map.latitude > 90 || map.longitude < -180 || map.longitude > 180) return false;
  // Stores the pair as read from the file next to the map pair; the flag is 1 when the file's pair
  // was already GCJ-02, and then both pairs are equal.
  if (auto st = dao::PhotoDao.UpdateGeomById(photo.Id, gcj ? 1 : 0, *latitude, *longitude, map.latitude,
                                             map.longitude);
      !st) {
    hublog::Errorf("fixPhotoGPSByPhotoId UpdateGeomById id:%d error: %s", photo.Id, st.error().Text());
    return false;
  }
  return true;
}

}  // namespace

namespace {

// The rows and file positions of some photos of a page; a row that is gone
// or did not read is none and has no position.
struct PositionChunk {
  // A view into the page owned by walkPages, which must stay alive until the chunk has been used.
  std::span<const int64_t> ids;
  std::vector<std::optional<entity::Photo>> photos;
  // Indexed by present rows, not by ids: for ids 5, 6, 7 with 6 gone there are two positions, and
  // positions[1] belongs to 7.
  std::vector<hubmodel::Result<exif::GPSPosition>> positions;  // one per row
};

PositionChunk ReadPositions(std::span<const int64_t> ids) {
  PositionChunk c{ids, std::vector<std::optional<entity::Photo>>(ids.size()), {}};
  std::vector<std::string> paths;
  for (size_t i = 0; i < ids.size(); ++i) {
    // A raising read leaves this slot empty and the rest of the chunk goes on.
    try {
      c.photos[i] = dao::PhotoDao.SelectById(ids[i]);
    } catch (...) {
      hublog::Errorf("fixPhotoGPSByPhotoId id:%d error: %s", ids[i], CaughtText(std::current_exception()));
    }
    // Paths keep the order of the present rows, which the reader of `positions` depends on.
    if (c.photos[i]) paths.push_back(c.photos[i]->FilePath);
  }
  // ExifTool is waited for with no statement or transaction open.
  c.positions = exif::GetFilesGPSPositions(paths);
  return c;
}

// ReadPositions on a thread of its own; in the caller's, when it waits,
// should no thread start.
std::future<PositionChunk> StartReadPositions(std::span<const int64_t> ids) {
  try {
    // Such a future waits for its thread when destroyed, so the ids behind the span are not left
    // in use by a running read.
    return std::async(std::launch::async, ReadPositions, ids);
  } catch (const std::system_error&) {
    return std::async(std::launch::deferred, ReadPositions, ids);
  }
}

}  // namespace

// A two-stage pipeline: one chunk is stored by this thread while the following one is read by
// another.
void FixService::fixPhotoGPSByPhotoIds(std::span<const int64_t> photoIds, const common::UserTaskPtr& task) const {
  // The last chunk takes what is left: with a chunk size of 10, 25 ids would give 10, 10 and 5.
  auto chunkAt = [&](size_t at) { return photoIds.subspan(at, std::min(kPositionReads, photoIds.size() - at)); };
  // The next chunk is read while this one is stored, so ExifTool does not
  // wait for the database.
  std::future<PositionChunk> next = StartReadPositions(chunkAt(0));
  for (size_t at = 0; at < photoIds.size(); at += kPositionReads) {
    // Taking the result before starting another read keeps it to one read at a time.
    PositionChunk c = next.get();
    if (at + kPositionReads < photoIds.size()) {
      next = StartReadPositions(chunkAt(at + kPositionReads));
    }
    size_t k = 0;
    for (size_t i = 0; i < c.ids.size(); ++i) {
      if (c.photos[i]) {
        bool stored = false;
        try {
          stored = RepairPosition(*c.photos[i], c.positions[k]);
        } catch (...) {
          hublog::Errorf("fixPhotoGPSByPhotoId id:%d error: %s", c.ids[i], CaughtText(std::current_exception()));
        }
        // Advances for every present row, even when the repair failed or raised. Otherwise the
        // later photos of the chunk would be given a neighbour's position.
        ++k;
        // Only a position that was really stored calls for an event.
        if (stored) pushPhotoEvent(c.ids[i]);
      }
      // Missing rows count too, as the total was taken before the walk.
      task->SuccessCount.fetch_add(1);
    }
  }
}

// Lets no exception out, since both walks call it with no handler of their own around it.
void FixService::pushPhotoEvent(int64_t photoId) const {
  try {
    const int64_t ids[] = {photoId};
    // A photo that no user holds gets no event.
    if (dao::UserPhotoDao.ListByPhotoIds(ids).empty()) return;
    if (auto st = producer::PushPhotoEvent(photoId); !st) {
      hublog::Errorf("fixPhotoGPSByPhotoId PushPhotoEvent id:%d error: %s", photoId, st.error().Text());
    }
  } catch (...) {
    hublog::Errorf("fixPhotoGPSByPhotoId PushPhotoEvent id:%d error: %s", photoId,
                   CaughtText(std::current_exception()));
  }
}

// ---- Version 4 ----

hubmodel::Status FixService::FixUserAlbumCategory() {
  try {
    dao::UserAlbumDao.UpdateNullCategoryToZero();
  } catch (const hubmodel::Error& err) {
    // Returns before the version is written, so version 4 is stored only after the categories were
    // updated.
    return Fail(err);
  }
  if (auto st = dao::DataVersionDao.SetCurrentDataVersion(4); !st) {
    hublog::Errorf("Upgrade data to version 4 error: %s", st.error().Text());
    return st;
  }
  hublog::Infof("Upgrade data to version 4 Done");
  return {};
}

// ---- Version 6 ----

hubmodel::Status FixService::FixAllPhotoData() {
  std::unique_lock run(runLock_);
  auto count = dao::PhotoDao.CountTotal();
  if (!count) {
    hublog::Errorf("fixAllPhotoData error: %s", count.error().Text());
    return Fail(count.error());
  }
  auto groups = dao::UserPhotoDao.ListRepeatUserPhoto();
  if (!groups) {
    hublog::Errorf("fixAllPhotoData error: %s", groups.error().Text());
    return Fail(groups.error());
  }
  // One step per group and one per photo: 2000 photos and 3 groups make 2003, matching the counts
  // of the merge loop and of the final walk.
  const int64_t total = *count + static_cast<int64_t>(groups->size());
  if (total == 0) return {};
  auto task = bo::NewUserTask(kRepairTaskName, false);
  task->Total.fetch_add(static_cast<int32_t>(total));
  tasks_->Add(kSystemUserId, task);
  try {
    // The groups move into the job because this frame is gone by the time it runs.
    pool_.Submit([this, task, groups = std::move(*groups)] { fixAllPhotoDataWork(task, groups); });
  } catch (...) {
    hubmodel::Error err(CaughtText(std::current_exception()));
    task->HandleError(err);
    return Fail(err);
  }
  return {};
}

void FixService::fixAllPhotoDataWork(const common::UserTaskPtr& task,
                                     const std::vector<bo::RepeatUserPhoto>& groups) const {
  try {
    // 1. One user photo per user and photo.
    std::vector<std::vector<int64_t>> groupIds;
    std::vector<int64_t> all;
    // All groups are parsed before the first merge, so a malformed id list ends the task with no
    // row changed.
    for (const auto& g : groups) {
      auto ids = ParseIds(g.IDs);
      if (!ids) {
        hublog::Errorf("parse id error: %s", ids.error().Text());
        task->HandleError(ids.error());
        return;
      }
      // Must come before the move below, which empties `ids`.
      all.insert(all.end(), ids->begin(), ids->end());
      groupIds.push_back(std::move(*ids));
    }
    std::map<int64_t, entity::UserPhoto> details;
    if (!all.empty()) {
      for (auto& d : dao::UserPhotoDao.ListDetailByIds(all)) details.emplace(d.Id, std::move(d));
    }
    for (size_t i = 0; i < groups.size(); ++i) {
      const auto& ids = groupIds[i];
      if (ids.size() > 1) {
        hublog::Debugf("mergeBizData: %v", IdListText(ids));
        // The first id stays: for "7,9,12" the data of 9 and 12 is merged into 7, then 9 and 12
        // are deleted.
        std::vector<int64_t> others(ids.begin() + 1, ids.end());
        auto st = repeats_.mergeBizData(groups[i].UserID, ids.front(), others, details);
        // Deleting only after a successful merge keeps the other rows when their data could not be
        // taken over.
        if (st) st = repeats_.deleteMergedUserPhotos(others);
        if (!st) {
          hublog::Errorf("mergeBizData error: %s", st.error().Text());
          // A failed group is left out of SuccessCount, but the task goes on with the next group.
          continue;
        }
      }
      task->SuccessCount.fetch_add(1);
    }

    // 2. The fixed identifier pairs unrelated photos: they become plain
    // motion photos before the re-check reads their files.
    const std::string fixed[] = {std::string(image::kFixedMotionIdentifier)};
    auto photoIds = dao::PhotoDao.ListByContentIdentifiers(fixed);
    if (photoIds.empty()) {
      hublog::Infof("No photos with VIVO identifier found");
    } else {
      hublog::Infof("Found %d photos with VIVO identifier to fix", photoIds.size());
      // The user rows are reset while the photos still carry the identifier. Should the next
      // update fail, another run finds the same photos again; in the reverse order a failed reset
      // would leave them unfindable.
      auto reset = dao::UserPhotoDao.BatchResetLiveFieldsByPhotoIds(dao::Context{}, photoIds);
      if (!reset) {
        hublog::Errorf("Failed to update user_photo is_live and live_video_id: %s", reset.error().Text());
        task->HandleError(reset.error());
        return;
      }
      hublog::Infof("Updated %d user_photo records, reset is_live and live_video_id", *reset);
      if (auto st = dao::PhotoDao.UpdateMotionTypeAndClearIdentifier(dao::Context{}, image::kFixedMotionIdentifier,
                                                                     image::kMotionMp42);
          !st) {
        hublog::Errorf("update photo type error: %s", st.error().Text());
        task->HandleError(st.error());
        return;
      }
      hublog::Infof("Updated photo motion_type and cleared content_identifier");
    }
  } catch (...) {
    // A raising read; the task must not stay unfinished.
    task->HandleError(hubmodel::Error(CaughtText(std::current_exception())));
    return;
  }

  // 3. Every photo's type again.
  walkPhotos(task, &FixService::fixPhotoDataByPhotoId);
}

// ---- Type re-checks ----

hubmodel::Status FixService::FixAllUserPhotoTypeByUserId(int64_t userId) {
  std::unique_lock run(runLock_);
  // The check is per user, so different users' re-checks may run side by side. The lock above
  // makes the check and Add a single step.
  if (tasks_->UserHasRunning(userId)) return Fail(TaskIsRunning());
  auto task = bo::NewUserTask(kRepairTaskName, false);
  tasks_->Add(userId, task);
  try {
    // The thread is detached and uses `this`, so the service must outlive it. The task is captured
    // by value and stays alive with the thread.
    std::thread([this, task, userId] { recheckUserPhotos(task, userId); }).detach();
  } catch (...) {
    hubmodel::Error err(CaughtText(std::current_exception()));
    task->HandleError(err);
    return Fail(err);
  }
  return {};
}

void FixService::recheckUserPhotos(const common::UserTaskPtr& task, int64_t userId) const {
  // Set on both ways that reach the end of the method, a failed page and an exception; success
  // returns from inside the loop.
  std::optional<hubmodel::Error> failed;
  try {
    // Counted here rather than in the start method, so a raising count becomes the task's failure.
    task->Total.fetch_add(static_cast<int32_t>(dao::UserPhotoDao.CountByUserId(userId)));
    for (int64_t cursor = 0;;) {
      hublog::Debugf("fixAllUserPhotoTypeTask lastId:%d ,limit :%d", cursor, kUserPhotoPage);
      auto page = dao::BatchGetUserPhotoIdsByUserId(userId, cursor, kUserPhotoPage);
      if (!page) {
        hublog::Errorf("batch get user photo id error: %s", page.error().Text());
        failed = page.error();
        break;
      }
      hublog::Debugf("fixAllUserPhotoTypeTask idList len:%d", page->size());
      if (page->empty()) {
        task->UpgradeAsDone();
        return;
      }
      const std::vector<int64_t>& ids = *page;
      // The body may run on several threads at once: the count is atomic, and recheckPhotoTypeById
      // catches its own exceptions.
      hubutils::parallel::ForEachIndex(ids.size(), ids.size(), [&](size_t i) {
        recheckPhotoTypeById(ids[i]);
        task->SuccessCount.fetch_add(1);
      });
      cursor = ids.back();
    }
  } catch (...) {
    failed = hubmodel::Error(CaughtText(std::current_exception()));
  }
  hublog::Errorf("rebuild index error: %s", failed->Text());
  task->HandleError(*failed);
}

// Checks the file once, then notifies every user who holds the photo. A photo whose row is gone is
// passed over.
void FixService::fixPhotoDataByPhotoId(int64_t photoId) const {
  try {
    auto photo = dao::PhotoDao.SelectById(photoId);
    if (!photo) return;
    if (!recheckFile(photoId, photo->FilePath, photo->FileType, photo->Make, photo->UUID)) return;
    const int64_t ids[] = {photoId};
    for (const auto& up : dao::UserPhotoDao.ListByPhotoIds(ids)) {
      producer::SendPhotoUpdatedMsg(up.UserId, photoId, up.Id);
    }
  } catch (...) {
    LogWithStack("fixPhotoDataByPhotoId error : %v\nStack trace:\n%s", std::current_exception());
  }
}

// Starts from a single user photo, so only its owner is notified, although recheckFile may change
// the rows of other holders as well.
void FixService::recheckPhotoTypeById(int64_t userPhotoId) const {
  try {
    auto up = dao::UserPhotoDao.SelectPhotoTypeByUpId(userPhotoId);
    if (!up) return;
    if (!recheckFile(up->PhotoId, up->PhotoFilePath, up->PhotoFileType, up->PhotoMake, up->PhotoUUID)) return;
    producer::SendPhotoUpdatedMsg(up->UserId, up->PhotoId, up->Id);
  } catch (...) {
    LogWithStack("handle msg error : %v\nStack trace:\n%s", std::current_exception());
  }
}

// True only when the updates for the detected type went through, which is the callers' signal to
// send messages. The type decides which columns change.
bool FixService::recheckFile(int64_t photoId, const std::string& path, const std::string& fileType,
                             const std::string& make, const std::string& uuid) const {
  auto motion = image::CheckMotionPhotoType(path, fileType, make);
  if (!motion) {
    hublog::Errorf("check photo type error: %s", motion.error().Text());
    const int64_t ids[] = {photoId};
    // The check may have failed because the file is gone, so the photo is handed on to the
    // existence check. The result is false either way.
    if (auto r = files_.CheckPhotosExistsAndDelete(ids); !r) {
      hublog::Errorf("CheckPhotosExistsAndDelete error: %s", r.error().Text());
    }
    return false;
  }
  // Read before any write, so a failure here leaves the rows as they were.
  auto modTime = image::GetModTime(path);
  if (!modTime) {
    hublog::Errorf("get mod time error: %s", modTime.error().Text());
    return false;
  }
  const int64_t mod = UnixSeconds(*modTime);
  auto updatePhoto = [&](dao::PhotoColumns values) {
    auto st = dao::PhotoDao.UpdateByIdSelective(photoId, values);
    if (!st) hublog::Errorf("update photo type error: %s", st.error().Text());
    return static_cast<bool>(st);
  };
  auto updateUserPhotos = [&](dao::UserPhotoColumns values) {
    // Selects by photo id, so the rows of all users who hold the photo change together.
    auto st = dao::UserPhotoDao.UpdateByPhotoIdSelective(photoId, values);
    if (!st) hublog::Errorf("update user photo type error: %s", st.error().Text());
    return static_cast<bool>(st);
  };
  using hubdb::ToArg;
  const int type = motion->Type;
  // An ordinary photo only gets a new mod_time; its stored motion type and identifier stay.
  if (type <= image::kMotionNone) return updatePhoto({{"mod_time", ToArg(mod)}});
  if (type == image::kMotionTail) {
    if (!updatePhoto({{"motion_type", ToArg(type)},
                      {"mod_time", ToArg(mod)},
                      {"content_identifier", ToArg(motion->ContentIdentifier)}})) {
      return false;
    }
    // Runs only after the identifier has been stored in the photo's row.
    userPhotos_.handleNewLivePhotoByExistPhotoId(dao::Context{}, photoId);
    return true;
  }
  if (type == image::kMotionLivp) {
    auto meta = getLivpExIf(path, uuid);
    if (!meta) {
      // A container that holds no live photo is an expected answer and is not logged; the rows
      // stay unchanged.
      if (!meta.error().Is(livp::ErrNotLivePhoto())) {
        hublog::Errorf("get livp exif err, file: %s, err: %v", path, meta.error().Text());
      }
      return false;
    }
    // The user rows change only if the photo row did. If they fail, the photo row stays updated
    // and the result is false.
    return updatePhoto({{"motion_type", ToArg(type)},
                        {"mod_time", ToArg(mod)},
                        {"content_identifier", ToArg(meta->ContentIdentifier)}}) &&
           updateUserPhotos({{"is_live", ToArg(type)}});
  }
  // The remaining types carry no paired video: the identifier is emptied and live_video_id becomes
  // 0, so no earlier pairing survives.
  return updatePhoto({{"motion_type", ToArg(type)}, {"mod_time", ToArg(mod)}, {"content_identifier", ToArg(std::string())}}) &&
         updateUserPhotos({{"is_live", ToArg(type)}, {"live_video_id", ToArg(0)}});
}

}  // namespace service
