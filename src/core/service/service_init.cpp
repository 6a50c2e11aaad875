#include "core/service/service_init.h"

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "core/mq/events/photo_change.h"
#include "core/service/face_service.h"
#include "core/service/file_task_service.h"
#include "core/service/photo_consumer.h"
#include "core/service/photo_dirs.h"
#include "core/service/user_album_service.h"
#include "core/storage/dao/device.h"
#include "core/storage/dao/user_folder.h"
#include "core/task/temp_files.h"
#include "core/util/image/image.h"
#include "core/util/libraw/libraw.h"
#include "hubconfig/config.h"
#include "hubdb/sqlite.h"
#include "hublog/log.h"
#include "hubmodel/error.h"
#include "hubtime/clock.h"
#include "hubutils/pool/worker_pool.h"
#include "hubutils/process/child.h"
#include "veskrpc/resmon_api.h"

namespace service {
namespace {

constexpr const char* kLibraryPathVar = "LD_LIBRARY_PATH";

enum class Entry { kAbsent, kUnsafe, kSafe };

// What lstat says of `path` as a directory of this process: absent when the
// test fails at all (nothing to release), unsafe for a link, another kind of
// file or another owner, and, with `ownerOnly`, for group or world write.
Entry checkDir(const std::string& path, bool ownerOnly) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return Entry::kAbsent;
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return Entry::kUnsafe;
  if (ownerOnly && (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return Entry::kUnsafe;
  return Entry::kSafe;
}

}  // namespace

void FixChildEnvironment() {
  hubutils::process::SetChildEnvironment({std::string(kLibraryPathVar) + "=" + kChildLibraryPath});
}

void initEnv() {
  const char* started = std::getenv(kLibraryPathVar);
  hublog::Infof("LD_LIBRARY_PATH: %s", started ? started : "");
  hublog::Infof("LD_LIBRARY_PATH: %s", hubutils::process::ChildEnvironmentValue(kLibraryPathVar).value_or(""));
}

void unMountPoint() { unMountPointIn(kMountPointBase); }

void unMountPointIn(const std::string& base) {
  const std::string mountPoint = base + "/mount";
  // Both are in a folder everyone may write to; only our own private
  // directories are unmounted, so nobody can point the unmount elsewhere.
  for (const auto& [path, ownerOnly] : {std::pair{base, true}, std::pair{mountPoint, false}}) {
    switch (checkDir(path, ownerOnly)) {
      case Entry::kAbsent:
        return;
      case Entry::kUnsafe:
        hublog::Errorf("Unmount skipped: %s is not a private directory of this process", path);
        return;
      case Entry::kSafe:
        break;
    }
  }
  if (::umount2(mountPoint.c_str(), UMOUNT_NOFOLLOW) != 0) {
    // With these flags the one meaning: nothing is mounted there.
    if (errno == EINVAL) {
      hublog::Infof("Unmount: nothing mounted on %s", mountPoint);
      return;
    }
    hublog::Errorf("Unmount fail: %s", std::strerror(errno));
    return;
  }
  hublog::Infof("Unmount success");
}

int64_t ProcessParallelism(int64_t cpuThreads) { return cpuThreads > 0 ? cpuThreads / 2 : 0; }

void setProcessParallelism(int64_t cpuThreads) {
  const int64_t parallelism = ProcessParallelism(cpuThreads);
  if (parallelism <= 0) {
    hublog::Infof("process parallelism unchanged, cpu threads: %d", cpuThreads);
    return;
  }
  const int n = static_cast<int>(parallelism);
  libraw::SetPermitCount(n);
  image::SetLibraryConcurrency(n);
  hublog::Infof("process parallelism: %d (cpu threads: %d), raw decoders and image library threads capped", n,
                cpuThreads);
}

void fillFolderCaches() {
  // A new library gets its tables only in the later upgrade step: a missing
  // table is an empty one. Any other failed read leaves its cache empty and
  // start-up goes on.
  try {
    for (const entity::UserFolder& folder : dao::UserFolderDao.ListAllDefaultFolder()) {
      SetDefaultFolderCache(folder.UserId, folder.FolderPath);
    }
  } catch (const hubmodel::Error& e) {
    if (!hubdb::IsMissingTable(e)) hublog::Errorf("Init default folder cache err: %v", e);
  }
  try {
    for (const entity::Device& device : dao::DeviceDao.ListAllBackupFolder()) {
      SetDeviceTmpFolderCache(device.UserId, device.DeviceId, device.BackupPath);
    }
  } catch (const hubmodel::Error& e) {
    if (!hubdb::IsMissingTable(e)) hublog::Errorf("Init device temporary folder cache err: %v", e);
  }
}

void Init() {
  events::PhotoChangeStream* stream = events::Stream();
  if (stream == nullptr) throw std::logic_error("service.Init: no photo change stream");
  fillFolderCaches();
  fileTask.CleanUpFileTask();
  // In the background: nothing waits for it, and a thumbnail written from
  // now on is newer than the cut-off.
  hubutils::pool::DefaultPool().Submit([before = hubtime::SystemNow()] { task::ClearStaleThumbTempFiles(before); });
  if (hubconfig::GetBool("infra.vesk-rpc.disabled")) {
    hublog::Warnf("service.Init: the bus is disabled, the process parallelism stays as it is");
  } else {
    auto cpu = veskrpc::ResMonApi.GetCPU();
    if (!cpu) throw hubmodel::Error::Wrap(cpu.error(), "service.Init: GetCPU");
    setProcessParallelism(cpu->CPU.Thread);
  }
  StartFaceListener(*stream);
  StartPhotoConsumer(*stream);
  std::thread([] { userAlbumService.runFlushWorker(); }).detach();
}

}  // namespace service
