#pragma once
// Web set-up of the service kit: the public engine and the web settings.
//
// Init runs once during start-up (an init function of the start-up
// sequencer); everything it sets is only read afterwards, so the accessors
// are safe from any thread once it has returned.

#include <cstdint>
#include <memory>
#include <string>

#include "hubweb/engine.h"

namespace hubweb {

// Settings of the request-signature check.
struct SignConfig {
  bool SignValidateEnabled = true;       // infra.web.sign-validate-enabled (when set)
  bool AllowIgnoreSignValidate = false;  // infra.web.allow-ignore-sign-validate
  bool SignCheckMode = false;            // infra.web.sign-check-mode
  int64_t LimitTimeoutMinute = 0;        // infra.web.limit-timeout-minute, kept when > 0
  std::string FrontendApiKey;            // infra.web.frontend-api-key, kept when not empty
  std::string FrontendSalt;              // infra.web.frontend-salt; no built-in value, "" signs with ""
};

// Creates the public engine (with the request logger when infra.web.mode is
// "debug", then ExceptionHandler) and reads the signature settings, warning
// about each setting that weakens the check. A later call replaces both (for
// tests; never while serving).
void Init();

// The public engine. Throws std::logic_error before Init.
Engine& PublicEngine();

// The signature settings read by Init (defaults before it).
const SignConfig& GetSignConfig();

// The signature settings as the configuration has them now.
SignConfig ReadSignConfig();

// A new bare engine, owned by the caller.
std::unique_ptr<Engine> NewEngine();

}  // namespace hubweb
