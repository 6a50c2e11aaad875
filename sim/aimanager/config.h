#pragma once
// The AI-manager simulator's YAML configuration: where it listens, the keys
// it checks signatures with, the platform it reports (GPUs, requirement
// check, model packages), the state it starts from, and which requests are
// made to fail.
//
// A loaded Config is immutable and shared between threads; only the fault
// use counters change, atomically.

#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace sim::ai {

inline constexpr const char* kDefaultSocket = "/var/run/ai_manager_internal.sock";

struct Gpu {
  std::string id;
  std::string name;
};

struct Requirement {
  std::string cpu = "4 cores";
  std::string cpu_requirement = "2 cores";
  bool cpu_passed = true;
  std::string memory = "8 GB";
  std::string memory_requirement = "4 GB";
  bool memory_passed = true;
  bool passed = true;
};

// One installable package. Face models always give 512-value vectors;
// image-text models give `vector_size` values (a multiple of 16).
struct Model {
  std::string name;
  std::string size;
  bool available = true;
  int64_t vector_size = 512;
};

enum class FaultAction {
  kStatus,        // HTTP `status` with `body`
  kBizError,      // 200 {"code": code, "msg": msg, "data": null}
  kNullData,      // 200 {"code": 0, "msg": "", "data": null}
  kNonJson,       // 200 with a body that is not JSON
  kDelay,         // waits `delay_ms`, then answers normally
  kClose,         // closes the connection without an answer
  kCloseMidReply  // sends the head and part of the body, then closes
};

// Matches a request by its path, or by the "srvName" (and, when set,
// "method") of a service call.
struct Fault {
  std::string path;
  std::string srv_name;
  std::string method;
  FaultAction action = FaultAction::kStatus;
  int status = 500;
  std::string body;
  int64_t code = 0;
  std::string msg;
  int64_t delay_ms = 0;
  int64_t times = 0;  // 0: every matching request
  std::shared_ptr<std::atomic<int64_t>> used = std::make_shared<std::atomic<int64_t>>(0);
};

using Rgb = std::array<int, 3>;

struct Config {
  std::string socket = kDefaultSocket;
  // The backend salt and the signing key the client signs with; a signature
  // is only checked when both are set.
  std::string salt;
  std::string api_key;
  // A request whose signature is not good is answered 401 instead of served.
  bool reject_bad_sign = false;

  std::vector<Gpu> gpus;
  Requirement requirement;
  std::vector<Model> face_models;
  std::vector<Model> img_txt_models;
  // Pixels within `tolerance` of this colour on every channel outline a face.
  Rgb face_marker = {255, 0, 255};
  // A row or column wholly of this colour (inner lines only) marks a collage.
  Rgb collage_divider = {255, 255, 255};
  int tolerance = 48;

  // The state the simulator starts from; a reload keeps the current state.
  std::optional<int64_t> data_vol;
  std::string gpu_id;
  std::string installed_face;
  std::string installed_img_txt;

  std::vector<Fault> faults;

  // nullptr when no model of that name is listed.
  const Model* FindFaceModel(const std::string& name) const;
  const Model* FindImgTxtModel(const std::string& name) const;
  // The first fault for the request that still has uses left, counting the
  // use; nullptr when the request is to be answered normally. `srv_name`
  // and `method` are empty for requests that are not service calls.
  const Fault* TakeFault(const std::string& path, const std::string& srv_name, const std::string& method) const;
};

// Reads and checks the file; the error text says what is wrong and where.
std::expected<Config, std::string> LoadConfig(const std::string& path);

}  // namespace sim::ai
