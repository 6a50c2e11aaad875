#pragma once
// The media-service simulator's YAML configuration: where it listens, where
// its HLS renditions go, the GPUs and decoding settings it starts from, how
// frame extractions report progress, and which requests are made to fail.
//
// A loaded Config is immutable and shared between threads; only the fault
// use counters change, atomically.

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

namespace sim::media {

inline constexpr const char* kDefaultSocket = "/var/run/mediasrv.socket";

struct Gpu {
  int64_t sequence = 0;
  std::string model;
};

enum class FaultAction {
  kFail,        // 200 {"result": "fail", "reqid", "errno", "errmsg"}
  kStatus,      // HTTP `status` with `body` as it is
  kDelay,       // waits `delay_ms`, then answers normally
  kGarbage,     // 200 with a body that is not JSON (`body`, or a fixed text)
  kClose,       // closes the connection without an answer
  kNeverFinish  // 200 {"result": "processing", "percent": 50}, whatever the work
};

// Matches a request by its "req" ("media.query").
struct Fault {
  std::string req;
  FaultAction action = FaultAction::kFail;
  int64_t errnum = 0;
  std::string errmsg;
  int status = 500;
  std::string body;
  int64_t delay_ms = 0;
  int64_t times = 0;  // 0: every matching request
  std::shared_ptr<std::atomic<int64_t>> used = std::make_shared<std::atomic<int64_t>>(0);
};

struct Config {
  std::string socket = kDefaultSocket;
  // HLS renditions are made under this directory (relative: to the working
  // directory), one folder per play link.
  std::string hls_dir = "hls";
  // The state the simulator starts from; a reload keeps the current state.
  std::vector<Gpu> gpus;
  bool gpu_enable = false;
  int64_t selected_sequence = 0;
  bool allow_decoding = true;
  // A frame extraction is done before its first answer ("succ" at once)
  // instead of in the background, answered "processing" with its percent
  // until the frames are written.
  bool extract_at_once = false;

  std::vector<Fault> faults;

  // The first fault for `req` that still has uses left, counting the use;
  // nullptr when the request is to be answered normally.
  const Fault* TakeFault(const std::string& req) const;
};

// Reads and checks the file; the error text says what is wrong and where.
std::expected<Config, std::string> LoadConfig(const std::string& path);

}  // namespace sim::media
