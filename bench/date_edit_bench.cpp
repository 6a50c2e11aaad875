// Capture-date edits of the whole process: --files JPEGs in a watched
// library folder of user 1000, each given a new date through POST
// "/p/api/v1/preview/update/dateTime", one request after another (the write,
// the hash, the read-back, the rows, the messages; the file monitor's echo
// of each write is handled meanwhile). Beside it, in the same run, a bare
// stay-open exiftool on copies of the same files, sent the three requests an
// edit makes, one after another: the read of the date tags that chooses what
// to write, the write of DateTimeOriginal (where the file has it), and the
// read of the date tags back. Prints edits per second of both, the ratio
// ours/bare (aim: at least 0.8) and the CPU per edit of either side's
// exiftool and of the service.
//
// Run (as root: the process's sockets and volumes live in a private mount
// namespace):
//   ninja -C build date_edit_bench   (builds the service and simulators too)
//   build/bench/date_edit_bench [--files=500]

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_kit.h"
#include "tagged_jpegs.h"
#include "hubutils/process/child.h"
#include "integration/db_file.h"
#include "integration/http_client.h"
#include "integration/service_process.h"
#include "support/private_namespace.h"

namespace {

namespace fs = std::filesystem;
namespace proc = hubutils::process;
using benchkit::Fail;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr const char* kSalt = "Dt8eD1tBeNcH5sT9lI4sT6nR8wQ1xZ";
constexpr const char* kApiKey = "7c9e1a3b-5d7f-4b9d-8e0a-4c6e8a0b2d4f";
constexpr const char* kFolder = "/vol1/1000/dates";

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The date of edit `i`: a different second each, so every edit writes.
std::string DateOf(int i) {
  char text[32];
  std::snprintf(text, sizeof text, "2023:07:14 %02d:%02d:%02d", 10 + i / 3600 % 10, i / 60 % 60, i % 60);
  return text;
}

// The first three figures of /proc/loadavg: the machine may be shared.
std::string LoadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

// User and system CPU seconds of process `pid` (0 when it is gone), and
// its parent's id.
struct ProcCpu {
  double seconds = 0;
  pid_t parent = 0;
  std::string name;
};
ProcCpu CpuOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t open = text.find('('), close = text.rfind(')');
  if (open == std::string::npos || close == std::string::npos) return {};
  std::istringstream rest(text.substr(close + 2));
  std::string state;
  long parent = 0, skip = 0;
  unsigned long long utime = 0, stime = 0;
  rest >> state >> parent;
  for (int i = 0; i < 9; ++i) rest >> skip;
  rest >> utime >> stime;
  return {static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK)), static_cast<pid_t>(parent),
          text.substr(open + 1, close - open - 1)};
}

// CPU seconds of the exiftool children of `parent`: the machine may be
// shared, and these figures do not grow with its load as times do.
double ExiftoolCpu(pid_t parent) {
  double sum = 0;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    ProcCpu c = CpuOf(static_cast<pid_t>(std::stol(name)));
    if (c.parent == parent && c.name == "exiftool") sum += c.seconds;
  }
  return sum;
}

// `n` JPEGs of a few drawn pictures under distinct names in `dir`.
std::vector<std::string> Generate(const std::string& dir, int n) {
  fs::create_directories(dir);
  std::vector<std::string> bases;
  for (int i = 0; i < 4; ++i) {
    bases.push_back(dir + "/base" + std::to_string(i) + ".jpg");
    benchgen::RunOrDie({"vips", "xyz", bases.back(), std::to_string(1024 + 64 * i), "768"});
    benchgen::RunOrDie({"exiftool", "-q", "-overwrite_original", "-Make=Bench", "-DateTimeOriginal=2020:01:01 00:00:00",
              bases.back()});
  }
  std::vector<std::string> files;
  for (int i = 0; i < n; ++i) {
    files.push_back(dir + "/p" + std::to_string(i) + ".jpg");
    fs::copy_file(bases[static_cast<size_t>(i) % bases.size()], files.back());
  }
  for (const std::string& b : bases) fs::remove(b);
  return files;
}

class Service {
 public:
  Service() {
    p_ = std::make_unique<itest::ServiceProcess>(itest::ServiceProcess::Env{
        {"INFRA_WEB_FRONTEND__SALT", kSalt}, {"INFRA_WEB_FRONTEND__API__KEY", kApiKey}});
    p_->Start();
    if (!p_->WaitForSockets()) Fail("vesk-photos did not start: " + p_->Stderr());
  }
  ~Service() {
    p_->Signal(SIGTERM);
    p_->WaitExit(std::chrono::seconds(60));
  }

  json Post(const std::string& target, const json& body) {
    auto r = itest::Send(itest::kPublicSock, itest::SignedJsonRequest({kSalt, kApiKey}, testproc::BusSim::kAliceToken,
                                                                      "POST", target, body.dump()));
    json envelope = json::parse(r.body, nullptr, false);
    if (!envelope.is_object() || envelope["code"] != 0) Fail(target + ": " + r.body);
    return envelope;
  }
  // Adds the folder, waits for its scan and for the monitor to watch it.
  void AddWatched(const std::string& dir) {
    json added = Post("/p/api/v1/photo/folder/add", json{{"folder_path", dir}});
    const std::string id = std::to_string(added["data"].value("folderId", int64_t{0}));
    while (Query("SELECT status FROM user_folder WHERE id = " + id) != "1") {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!p_->Fmonitor()->WaitForLog("command id=2 mask=0x400007c8 path=" + dir + "\n", std::chrono::seconds(20))) {
      Fail("the folder was not watched: " + p_->Fmonitor()->Log());
    }
  }
  std::string Query(const std::string& sql) { return itest::QueryText(p_->WorkDir() + "/db/photo.db", sql); }
  pid_t Pid() const { return p_->Pid(); }
  std::vector<int64_t> UserPhotoIds() {
    std::vector<int64_t> ids;
    std::istringstream in(Query("SELECT group_concat(id, char(10)) FROM (SELECT id FROM user_photo ORDER BY id)"));
    for (std::string line; std::getline(in, line);) ids.push_back(std::stoll(line));
    return ids;
  }

 private:
  std::unique_ptr<itest::ServiceProcess> p_;
};

// The date tags an edit reads before its write and after it, as requested
// lines.
const std::string kDateTagLines =
    "-DateTimeOriginal\n-CreationDate\n-CreateDate\n-OffsetTime\n-OffsetTimeOriginal\n-OffsetTimeDigitized\n"
    "-FileType\n-Warning\n-Error\n";

// One stay-open exiftool: commands on its input, answers up to "{ready}".
class StayOpen {
 public:
  StayOpen() {
    auto child = proc::Child::Spawn({"exiftool", "-stay_open", "True", "-@", "-"},
                                    {.pipe_stdin = true, .output = proc::Output::kSeparate, .die_with_parent = true});
    if (!child) Fail(child.error().Text());
    child_.emplace(std::move(*child));
  }
  ~StayOpen() {
    (void)proc::WriteAll(child_->In().Get(), "-stay_open\nFalse\n");
    child_->WaitFor(std::chrono::seconds(5));
  }
  pid_t Pid() const { return child_->Pid(); }
  // The command's answer (without the "{ready}" line).
  std::string Run(const std::string& args) {
    if (!proc::WriteAll(child_->In().Get(), args + "-execute\n")) Fail("exiftool input closed");
    for (;;) {
      if (size_t end = buf_.find("{ready}\n"); end != std::string::npos) {
        std::string answer = buf_.substr(0, end);
        buf_.erase(0, end + 8);
        return answer;
      }
      char chunk[4096];
      ssize_t n = ::read(child_->Out().Get(), chunk, sizeof chunk);
      if (n <= 0) Fail("exiftool output closed");
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }

 private:
  std::optional<proc::Child> child_;
  std::string buf_;
};

}  // namespace

int main(int argc, char** argv) {
  const int files = static_cast<int>(benchkit::IntFlag(argc, argv, "files", 500));
  if (files < 1) Fail("need --files>=1");
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  if (!testproc::EnterPrivateNamespace()) return 1;
  setenv("VESK_BUILD_DIR", VESK_BUILD_DIR_PATH, 0);

  std::printf("generating %d JPEGs...\n", files);
  const std::vector<std::string> placed = Generate(kFolder, files);
  // The copies lie on the same kind of file system as the library folder
  // (a tmpfs of the private namespace), not on the disk under /tmp.
  const std::string bareDir = "/vol2/date-edit-bare";
  fs::create_directories(bareDir);
  std::vector<std::string> copies;
  for (const std::string& p : placed) {
    copies.push_back(bareDir + "/" + fs::path(p).filename().string());
    fs::copy_file(p, copies.back());
  }

  double ours = 0;
  double unchanged = 0;
  double oursTool = 0, oursService = 0, bareTool = 0;
  {
    Service service;
    service.AddWatched(kFolder);
    const std::vector<int64_t> ids = service.UserPhotoIds();
    if (static_cast<int>(ids.size()) != files) Fail("scan gave " + std::to_string(ids.size()) + " user photos");
    const double toolBefore = ExiftoolCpu(service.Pid()), serviceBefore = CpuOf(service.Pid()).seconds;
    const auto start = Clock::now();
    for (int i = 0; i < files; ++i) {
      service.Post("/p/api/v1/preview/update/dateTime", json{{"ids", {ids[static_cast<size_t>(i)]}}, {"date_time", DateOf(i)}});
    }
    ours = files / Seconds(Clock::now() - start);
    oursTool = ExiftoolCpu(service.Pid()) - toolBefore;
    oursService = CpuOf(service.Pid()).seconds - serviceBefore;
    // The same dates again: the route's own share (request, checks, rows),
    // with no file written.
    const auto again = Clock::now();
    for (int i = 0; i < files; ++i) {
      service.Post("/p/api/v1/preview/update/dateTime", json{{"ids", {ids[static_cast<size_t>(i)]}}, {"date_time", DateOf(i)}});
    }
    unchanged = files / Seconds(Clock::now() - again);
    const std::string edited =
        service.Query("SELECT count(*) FROM photo WHERE date_time LIKE '2023:07:14 %'");
    if (edited != std::to_string(files)) Fail("only " + edited + " photos carry their new date");
  }

  double bare = 0;
  {
    StayOpen tool;
    const double toolBefore = CpuOf(tool.Pid()).seconds;
    const auto start = Clock::now();
    for (int i = 0; i < files; ++i) {
      const std::string& f = copies[static_cast<size_t>(i)];
      const json before = json::parse(tool.Run("-j\n" + kDateTagLines + f + "\n"), nullptr, false);
      if (!before.is_array() || before.empty() || !before[0].contains("DateTimeOriginal")) {
        Fail("bare pre-read found no date in " + f);
      }
      const std::string wrote = tool.Run("-overwrite_original\n-wm\nw\n-DateTimeOriginal=" + DateOf(i) + "\n" + f + "\n");
      if (wrote.find("1 image files updated") == std::string::npos) Fail("bare write: " + wrote);
      const json back = json::parse(tool.Run("-j\n" + kDateTagLines + f + "\n"), nullptr, false);
      if (!back.is_array() || back.empty() || back[0].value("DateTimeOriginal", "") != DateOf(i)) {
        Fail("bare read back " + back.dump() + " for " + f);
      }
    }
    bare = files / Seconds(Clock::now() - start);
    bareTool = CpuOf(tool.Pid()).seconds - toolBefore;
  }

  std::printf("date edits: %d files (load average %s)\n", files, LoadAverage().c_str());
  std::printf("  route (read, write, read back, rows):             %8.1f edits/s\n", ours);
  std::printf("  route, date unchanged:                            %8.1f requests/s\n", unchanged);
  std::printf("  bare stay-open exiftool (read, write, read back): %8.1f edits/s\n", bare);
  std::printf("  ratio ours/bare: %.2f (aim >= 0.8)\n", ours / bare);
  std::printf("  CPU per edit: exiftool %.2f ms ours, %.2f ms bare; the service itself %.2f ms\n",
              oursTool * 1000 / files, bareTool * 1000 / files, oursService * 1000 / files);
  return 0;
}
