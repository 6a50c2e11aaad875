/*
 * Serves a few diagnostic pages over HTTP from inside the running process. StartInBackground
 * settles the port, binds the handlers to their routes and starts the listener. The handlers are
 * independent of each other and read process-wide facilities: the proc file system, the C
 * allocator and the CPU profiler. Just the profiler needs guarding, with a mutex that is tried and
 * not waited for.
 */
#include "debug_server.h"

#include <gperftools/profiler.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

#include "hubconfig/config.h"
#include "hublog/log.h"
#include "hubweb/engine.h"
#include "hubweb/init.h"
#include "hubweb/server.h"

namespace debug_server {
namespace {

constexpr int64_t kDefaultPort = 11111;
constexpr int64_t kMaxProfileSeconds = 300;

// Reads to the end of the stream without asking for the size first, since files under /proc report
// a size of zero. A file that cannot be opened yields an empty string.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void Index(hubweb::Context& ctx) {
  ctx.String(200,
             "/debug/pprof/cmdline   the command line, arguments separated by NUL bytes\n"
             "/debug/pprof/heap      allocator statistics (malloc_info XML)\n"
             "/debug/pprof/profile   CPU profile, ?seconds=N (default 30), gperftools format for pprof\n"
             "/gc                    return freed memory to the system\n");
}

void Cmdline(hubweb::Context& ctx) { ctx.Data(200, "text/plain; charset=utf-8", ReadAll("/proc/self/cmdline")); }

void Heap(hubweb::Context& ctx) {
  char* buf = nullptr;
  size_t size = 0;
  FILE* f = open_memstream(&buf, &size);
  if (!f) {
    ctx.String(500, "cannot collect heap statistics");
    return;
  }
  malloc_info(0, f);
  // The stream must be closed before buf and size are used: open_memstream settles both on a flush
  // or close. The buffer comes from malloc, hence the release through free below.
  std::fclose(f);
  std::unique_ptr<char, decltype(&free)> owned(buf, &free);
  ctx.Data(200, "text/xml; charset=utf-8", std::string_view(buf, size));
}

// One CPU profile at a time: the profiler is process-wide.
std::mutex profile_mu;

void Profile(hubweb::Context& ctx) {
  // A missing or unreadable number falls back to 30, as do zero and negative values; "seconds=600"
  // is cut to 300.
  int64_t seconds = hubconfig::ParseInt(ctx.Query("seconds")).value_or(30);
  if (seconds <= 0) seconds = 30;
  seconds = std::min(seconds, kMaxProfileSeconds);
  // A second request is turned away at once with 409 and does not queue behind a profile that may
  // take minutes. The lock is held until the handler returns, which also covers the temporary
  // file.
  std::unique_lock lock(profile_mu, std::try_to_lock);
  if (!lock.owns_lock()) {
    ctx.String(409, "a CPU profile is already being taken");
    return;
  }
  // The process id keeps two instances on one machine from writing to the same file.
  std::string path = (std::filesystem::temp_directory_path() / ("vesk-photos-cpu-" + std::to_string(getpid()) + ".prof"))
                         .string();
  if (!ProfilerStart(path.c_str())) {
    ctx.String(500, "cannot start the CPU profiler");
    return;
  }
  // The handler's thread sleeps here while the profiler samples the rest of the process.
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  // Stopping flushes the samples to the file, so this has to come before the read.
  ProfilerStop();
  std::string data = ReadAll(path);
  std::filesystem::remove(path);
  ctx.SetHeader("Content-Disposition", "attachment; filename=\"profile\"");
  ctx.Data(200, "application/octet-stream", data);
}

void Gc(hubweb::Context& ctx) {
  malloc_trim(0);
  ctx.Status(200);
}

}  // namespace

void StartInBackground(int64_t port) {
  if (port < 0) return;
  if (port == 0) port = kDefaultPort;
  // The cast to uint16_t below would wrap silently: 65616 would end up as port 80.
  if (port > 65535) {
    hublog::Errorf("pprof server: port %d out of range", port);
    return;
  }
  // Bound here, before the sockets are served, so it is up once start-up is
  // done; the server then runs on threads of its own for the process's life.
  static std::unique_ptr<hubweb::Engine> engine;
  // Static, so that engine and server stay alive after this function has returned.
  static std::unique_ptr<hubweb::Server> server;
  engine = hubweb::NewEngine();
  engine->GET("/debug/pprof/", Index);
  engine->GET("/debug/pprof/cmdline", Cmdline);
  engine->GET("/debug/pprof/heap", Heap);
  engine->GET("/debug/pprof/profile", Profile);
  engine->GET("/gc", Gc);
  try {
    // No authentication here, so it never faces the network.
    server = hubweb::Server::StartTcp(*engine, "127.0.0.1", static_cast<uint16_t>(port));
  } catch (const std::exception& e) {
    hublog::WithError(e.what()).Errorf("pprof server not started");
  }
}

}  // namespace debug_server
