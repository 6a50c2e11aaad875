/*
 * Chooses between a server named by the environment and one this process starts and owns, and
 * holds the start and stop steps both ways rely on. StartServer begins with StopServer, so a
 * cluster left in the same directory is stopped and deleted first. The running server is not a
 * child tied to this process, so it must be stopped explicitly.
 */
#include "support/vector_server.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>

#include "hubutils/process/child.h"
#include "pgvector-host/host.h"
#include "support/temp_dir.h"

namespace testvector {

namespace fs = std::filesystem;

void StartServer(const std::string& data_dir) {
  StopServer(data_dir);
  fs::create_directories(data_dir);
  if (::chmod(data_dir.c_str(), 0755) != 0) throw std::runtime_error("chmod " + data_dir);
  auto db = pgvector_host::GetInstance(data_dir + "/pgvector", kPassword);
  if (!db) throw std::runtime_error(db.error().Text());
}

void StopServer(const std::string& data_dir) {
  // pg_ctl detaches the server: it outlives the process that started it.
  if (fs::exists(data_dir + "/pgvector/db")) {
    (void)hubutils::process::Run({"sudo", "-u", "postgres", "/usr/lib/postgresql/15/bin/pg_ctl", "-D",
                                  data_dir + "/pgvector/db", "-m", "immediate", "stop"});
  }
  std::error_code ec;
  fs::remove_all(data_dir, ec);
}

namespace {

// The server of a program run by hand, stopped when the program ends.
struct OwnServer {
  OwnServer() : dir("vectordb-") {
    data = dir.path() + "/data";
    // TempDir makes its directory with mode 0700, which would keep the postgres account from
    // passing through it to the data below.
    if (::chmod(dir.path().c_str(), 0755) != 0) throw std::runtime_error("chmod " + dir.path());
    StartServer(data);
  }
  // This body runs before the members are destroyed, so the server is stopped before `dir` removes
  // the directory around it.
  ~OwnServer() { StopServer(data); }
  testproc::TempDir dir;
  std::string data;
};

}  // namespace

std::string DataDir() {
  if (const char* shared = std::getenv("VESK_VECTOR_TEST_DATA"); shared && *shared) return shared;
  // Built on the first call that finds no shared server and reused afterwards; if its constructor
  // throws, the next call tries again.
  static OwnServer own;
  return own.data;
}

}  // namespace testvector
