#pragma once
// The AI-manager simulator's YAML configuration: where it listens, the keys
// it checks signatures with, the platform it reports (GPUs, requirement
// check, model packages), the state it starts from, and which requests are
// made to fail.
//
// A loaded Config is immutable and shared between threads; only the fault
// use counters change, atomically.

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/web_faults.h"

namespace sim::ai {

using sim::Fault;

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

  // Matched by path, or by "srvName" and "method" of a service call.
  std::vector<Fault> faults;

  // nullptr when no model of that name is listed.
  const Model* FindFaceModel(const std::string& name) const;
  const Model* FindImgTxtModel(const std::string& name) const;
};

// Reads and checks the file; the error text says what is wrong and where.
std::expected<Config, std::string> LoadConfig(const std::string& path);

}  // namespace sim::ai
