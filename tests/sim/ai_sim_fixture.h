#pragma once
// Runs the AI-manager simulator (testproc::AiSim) with a configuration the
// test writes and talks to it over its socket with raw, signed requests.

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "support/ai_sim.h"
#include "support/http_conn.h"
#include "support/temp_dir.h"

namespace simtest {

using testproc::AiSim;

// Install steps and cluster results a few milliseconds apart.
inline constexpr const char* kShortPeriods = "ai-sim-install-step=20ms,ai-sim-cluster=20ms";

class AiSimTest : public ::testing::Test {
 protected:
  void StartSim(const std::string& yaml = AiSim::Config(), const std::string& periods = kShortPeriods);
  // SIGTERM: the simulator must exit 0 and take its socket with it.
  void TearDown() override;

  // One request on a fresh connection, signed with the base salt and key
  // unless `authx` is given ("" sends none); nullopt when no whole answer came.
  std::optional<testproc::HttpResponse> Send(const std::string& method, const std::string& target,
                                             const std::string& body = "",
                                             std::optional<std::string> authx = std::nullopt);
  // The envelope of a 200 answer (a failed check otherwise gives null).
  nlohmann::json Get(const std::string& path);
  nlohmann::json Post(const std::string& path, const nlohmann::json& body);
  // POST /v1/srv/call {"srvName", "method", "body"}.
  nlohmann::json Call(const std::string& srv, const std::string& method, const nlohmann::json& body);

  std::unique_ptr<AiSim> sim_;
  testproc::TempDir dir_{"ai-sim-"};
};

// A picture for the model services, drawn pixel-exact and saved as a
// binary PPM (which libvips reads without loss).
struct Canvas {
  int width, height;
  std::string pixels;
  Canvas(int w, int h, std::array<uint8_t, 3> rgb);
  void Fill(int left, int top, int right, int bottom, std::array<uint8_t, 3> rgb);  // right, bottom exclusive
  // An outline `line` pixels wide around the box.
  void Frame(int left, int top, int right, int bottom, int line, std::array<uint8_t, 3> rgb);
  void Save(const std::string& path) const;
};

}  // namespace simtest
