// The file manager's copy task of one large file from /vol1 to /vol2 (two
// tmpfs, so a real cross-volume copy) against `cp` of the same file in the
// same run, the time from a cancel to the end of the cancelled task's
// worker, and the time of a same-volume move task (a rename). The tasks run
// through service::fileTask with photo.db from the schema scripts and the
// bus simulator's access checks; a task is timed from its request to the
// end of its worker.
//
// Prints the medians of --rounds: copy MB/s of ours and of cp with the
// ratio ours/cp (aim: at least 0.8), the cancel latency in ms (the status
// is 3 once the worker ended), and the move time in ms.
//
// Run (as root: the volumes and the simulator's sockets are private):
//   ninja -C build file_copy_bench vesk-bus-sim vesk_sql
//   build/bench/file_copy_bench [--mib=1024] [--rounds=3]

#include <sys/mount.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench_kit.h"
#include "core/service/file_ops.h"
#include "core/service/file_task_service.h"
#include "core/storage/dao/file_task.h"
#include "core/storage/dao/handles.h"
#include "datamigrator/datamigrator.h"
#include "hubconfig/config.h"
#include "hubdb/hubdb.h"
#include "hublog/log.h"
#include "support/bus_sim.h"
#include "support/private_namespace.h"
#include "support/temp_dir.h"
#include "veskrpc/client.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using service::fileTask;

constexpr int64_t kUser = 1;
constexpr uint32_t kUid = 1000;

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

using benchkit::Ms;

// `mib` MiB of pseudo-random bytes, so no layer can shortcut zeros.
void WriteSource(const std::string& path, long mib) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream out(path, std::ios::binary);
  std::mt19937_64 rng(42);
  std::vector<uint64_t> block(1 << 17);  // 1 MiB
  for (long i = 0; i < mib; ++i) {
    for (auto& w : block) w = rng();
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 8));
  }
  if (!out) Die("cannot write " + path);
}

req::CopyFilesReq Folder(const std::string& from, const std::string& name, const std::string& to) {
  req::CopyFilesReq r;
  r.PathFrom = from;
  r.DirNames = {name};
  r.PathTo = to;
  r.Overwrite = "overwrite";
  return r;
}

int64_t Started(const hubmodel::Result<int64_t>& id) {
  if (!id) Die("task refused: " + id.error().Text());
  return *id;
}

int64_t StatusOf(int64_t taskId) {
  auto row = dao::fileTask.GetFileTaskById(taskId);
  return row ? row->Status : -1;
}

// Seconds of one copy task of the folder holding the file.
double CopyTask(const std::string& to) {
  fs::create_directories(to);
  const auto t0 = Clock::now();
  const int64_t id = Started(fileTask.CopyFiles(kUser, kUid, Folder("/vol1/1000", "src", to)));
  fileTask.WaitWorkersForTest();
  const double s = Ms(Clock::now() - t0) / 1000;
  if (StatusOf(id) != dao::kFileTaskFinished) Die("copy task did not finish");
  return s;
}

// Seconds of the file step alone, without the task around it.
double CopyStep(const std::string& src, const std::string& dst) {
  const auto t0 = Clock::now();
  if (auto st = service::CopyFile({}, kUid, src, dst, true); !st) Die("copy step: " + st.error().Text());
  return Ms(Clock::now() - t0) / 1000;
}

double Cp(const std::string& src, const std::string& dst) {
  fs::create_directories(fs::path(dst).parent_path());
  const std::string command = "cp '" + src + "' '" + dst + "'";
  const auto t0 = Clock::now();
  if (std::system(command.c_str()) != 0) Die("cp failed");
  return Ms(Clock::now() - t0) / 1000;
}

// Ms from the cancel, made once the copy has written data, to the end of the
// worker.
double CancelLatency(const std::string& to, uintmax_t size) {
  fs::create_directories(to);
  const int64_t id = Started(fileTask.CopyFiles(kUser, kUid, Folder("/vol1/1000", "src", to)));
  // The copy's temporary file lies beside the target.
  auto written = [&] {
    std::error_code ec;
    for (fs::directory_iterator it(to + "/src", ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code sec;
      const uintmax_t n = fs::file_size(it->path(), sec);
      if (!sec && n > 0 && n < size) return true;
    }
    return false;
  };
  while (!written()) {
    if (StatusOf(id) == dao::kFileTaskFinished) Die("the copy ended before it could be cancelled; use a larger --mib");
    std::this_thread::yield();
  }
  const auto t0 = Clock::now();
  if (!fileTask.CancelTask(kUser, kUid, id)) Die("cancel refused");
  fileTask.WaitWorkersForTest();
  const double ms = Ms(Clock::now() - t0);
  if (StatusOf(id) != dao::kFileTaskCancelled) Die("cancelled task not at status 3");
  if (fs::exists(to + "/src/big.bin")) Die("a cancelled copy left its target");
  return ms;
}

// Ms of one move task of the folder within /vol1.
double MoveTask(const std::string& from, const std::string& to) {
  const auto t0 = Clock::now();
  const int64_t id = Started(fileTask.MoveFiles(kUser, kUid, Folder(from, "src", to)));
  fileTask.WaitWorkersForTest();
  const double ms = Ms(Clock::now() - t0);
  if (StatusOf(id) != dao::kFileTaskFinished) Die("move task did not finish");
  return ms;
}

}  // namespace

int main(int argc, char** argv) {
  const long mib = benchkit::IntFlag(argc, argv, "mib", 1024);
  const int rounds = static_cast<int>(benchkit::IntFlag(argc, argv, "rounds", 3));
  if (mib <= 0 || rounds <= 0) Die("--mib and --rounds must be positive");
  if (!testproc::EnterPrivateNamespace()) return 1;
  // The private volumes are small; these two must hold the file twice.
  const std::string room = "size=" + std::to_string(2 * mib + 64) + "m";
  for (const char* vol : {"/vol1", "/vol2"}) {
    if (::mount("tmpfs", vol, "tmpfs", MS_REMOUNT, room.c_str()) != 0) Die(std::string("remount ") + vol);
  }
  setenv("VESK_BUILD_DIR", VESK_BUILD_DIR_PATH, 0);
  hublog::SetLevel(hublog::Level::Warn);

  testproc::TempDir work("file-copy-bench-");
  auto db = hubdb::OpenSqlite("photo", work / "photo.db", {"mod_spatialite"});
  if (!db) Die("photo.db: " + db.error().Text());
  datamigrator::DbUpgrade(**db, VESK_SOURCE_DIR_PATH "/src/resources/sql/photo", 0);
  (*db)->SetMaxOpenConns(1);
  (*db)->SetMaxIdleConns(1);
  dao::SetHandlesForTest(db->get(), nullptr);
  hubconfig::SetForTest("app.storage.data", work / "data");

  testproc::BusSim sim;
  sim.Start();
  hubconfig::SetForTest("infra.vesk-rpc.disabled", "false");
  hubconfig::SetForTest("infra.vesk-rpc.appid", "com.vesk.photo");
  hubconfig::SetForTest("infra.vesk-rpc.appkey", testproc::BusSim::kAppKey);
  hubconfig::SetForTest("infra.vesk-rpc.service-ids", "com.vesk.filestor");
  veskrpc::defaultInit();

  const std::string src = "/vol1/1000/src/big.bin";
  std::printf("writing %ld MiB to %s...\n", mib, src.c_str());
  WriteSource(src, mib);
  const auto size = fs::file_size(src);
  fs::create_directories("/vol2/1000");

  std::vector<double> ours, step, cp, cancel, move;
  for (int i = 0; i < rounds; ++i) {
    cp.push_back(Cp(src, "/vol2/1000/cp/big.bin"));
    fs::remove_all("/vol2/1000/cp");
    ours.push_back(CopyTask("/vol2/1000/ours"));
    if (fs::file_size("/vol2/1000/ours/src/big.bin") != size) Die("copy has the wrong size");
    fs::remove_all("/vol2/1000/ours");
    step.push_back(CopyStep(src, "/vol2/1000/step/big.bin"));
    fs::remove_all("/vol2/1000/step");
    cancel.push_back(CancelLatency("/vol2/1000/cancel", size));
    fs::remove_all("/vol2/1000/cancel");
    fs::create_directories("/vol1/1000/away");
    move.push_back(MoveTask("/vol1/1000", "/vol1/1000/away"));
    MoveTask("/vol1/1000/away", "/vol1/1000");
  }
  const double mb = static_cast<double>(size) / 1e6;
  const double oursRate = mb / benchkit::Median(ours);
  const double cpRate = mb / benchkit::Median(cp);
  std::printf("copy /vol1 -> /vol2 of %ld MiB: ours %8.1f MB/s   cp %8.1f MB/s   ratio %.2f\n", mib, oursRate, cpRate,
              oursRate / cpRate);
  std::printf("  of which the file step alone (service::CopyFile): %8.1f MB/s\n", mb / benchkit::Median(step));
  std::printf("cancel to status 3: %.2f ms (median of %d)\n", benchkit::Median(cancel), rounds);
  std::printf("same-volume move task: %.2f ms (median of %d)\n", benchkit::Median(move), rounds);

  dao::SetHandlesForTest(nullptr, nullptr);
  return 0;
}
