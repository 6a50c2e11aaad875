#pragma once
// The simulated AI manager (sim/vesk-ai-sim) run beside a test, on
// "/var/run/ai_manager_internal.sock" unless the configuration moves it.
// Needs the private mount namespace of the test programs' main. One object
// is used from one thread (see SimProcess).

#include <string>

#include "support/web_sim.h"

namespace testproc {

class AiSim : public WebSim {
 public:
  // The backend salt and signing key the base configuration checks
  // signatures with.
  static constexpr const char* kSalt = "Sa1tOfTheAiSimulatorForTests30";
  static constexpr const char* kApiKey = "6f1d2c3b-4a59-4e8d-9c7b-1a2b3c4d5e6f";
  static constexpr const char* kSocket = "/var/run/ai_manager_internal.sock";

  // The base configuration: the salt and key, two GPUs ("gpu0", "gpu1"),
  // face models "face-s" (available) and "face-xl" (not), image-text models
  // "clip-512" (512 values) and "clip-768" (768), nothing installed, no data
  // volume. `extra` is appended: more top-level keys the base does not set
  // (faults, installed_face, installed_img_txt, data_vol, gpu_id,
  // reject_bad_sign, socket).
  static std::string Config(const std::string& extra = "");

  explicit AiSim(std::string config = Config(), ChildProcess::Env env = {})
      : WebSim("vesk-ai-sim", std::move(config), std::move(env)) {}
};

}  // namespace testproc
