#pragma once
// The share-link simulator's YAML configuration: where it listens, where its
// links are kept, what it checks signatures with, the base address it
// reports, and which calls are made to fail.
//
// A loaded Config is immutable and shared between threads; only the fault
// use counters change, atomically.

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

namespace sim::sharelink {

inline constexpr const char* kDefaultSocket = "/var/run/sharelinksrv.sock";

enum class FaultAction {
  kFail,    // Result "fail" with `errno_value` and `err_msg`
  kNoData,  // Result "succ" without Data
  kStatus,  // the gRPC status `code` with `err_msg`
  kDelay    // waits `delay_ms`, then answers normally
};

// Matches every call of one method ("CreateLink", ..., "GetDefaultLink").
struct Fault {
  std::string method;
  FaultAction action = FaultAction::kFail;
  uint32_t errno_value = 0;
  std::string err_msg;
  int code = 14;  // a grpc::StatusCode; UNAVAILABLE unless set
  int64_t delay_ms = 0;
  int64_t times = 0;  // 0: every matching call
  std::shared_ptr<std::atomic<int64_t>> used = std::make_shared<std::atomic<int64_t>>(0);
};

struct Config {
  std::string socket = kDefaultSocket;
  // The links' SQLite file; a relative path is under the working directory.
  // A reload keeps the file opened at start.
  std::string db = "sharelink-sim.db";
  // Signatures are checked against these; a call whose Sign differs is
  // answered Result "fail" with `bad_sign_errno`.
  std::string app_name;
  std::string machine_id;
  uint32_t bad_sign_errno = 1004;
  std::string default_link = "https://share.sim.invalid";

  std::vector<Fault> faults;

  // The first fault for `method` that still has uses left, counting the use;
  // nullptr when the call is to be answered normally.
  const Fault* TakeFault(const std::string& method) const;
};

// Reads and checks the file; the error text says what is wrong and where.
std::expected<Config, std::string> LoadConfig(const std::string& path);

}  // namespace sim::sharelink
