/*
 * Builds the public engine and the signature settings and keeps both in function-local statics for
 * the whole process. Init fills them, and the accessors hand out references into them without
 * locking, so Init must finish before other threads ask.
 */
#include "hubweb/init.h"

#include <stdexcept>

#include "hubconfig/config.h"
#include "hublog/log.h"
#include "hubweb/exception_handler.h"
#include "hubweb/request_logger.h"

namespace hubweb {
namespace {

std::unique_ptr<Engine>& Public() {
  static std::unique_ptr<Engine> engine;
  return engine;
}

SignConfig& Sign() {
  static SignConfig config;
  return config;
}

// Names the settings, never a value: the same section holds secrets.
void WarnWeakSignSettings(const SignConfig& c) {
  if (!c.SignValidateEnabled) {
    hublog::Warnf("request signature check is off: infra.web.sign-validate-enabled is false");
  }
  if (c.AllowIgnoreSignValidate) {
    hublog::Warnf("infra.web.allow-ignore-sign-validate is on: a request with header ignore-sign \"true\" skips "
                  "the signature check");
  }
  if (c.SignCheckMode) {
    hublog::Warnf("infra.web.sign-check-mode is on: requests with a wrong sign are logged and served");
  }
}

}  // namespace

std::unique_ptr<Engine> NewEngine() { return std::make_unique<Engine>(); }

SignConfig ReadSignConfig() {
  SignConfig c;
  // The default is true, so an absent key must leave it alone; the other two flags default to
  // false and need no such test.
  if (hubconfig::IsSet("infra.web.sign-validate-enabled")) {
    c.SignValidateEnabled = hubconfig::GetBool("infra.web.sign-validate-enabled");
  }
  c.AllowIgnoreSignValidate = hubconfig::GetBool("infra.web.allow-ignore-sign-validate");
  c.SignCheckMode = hubconfig::GetBool("infra.web.sign-check-mode");
  // Zero or a negative number keeps the default: -5 leaves 0, 30 gives 30.
  if (int64_t minutes = hubconfig::GetInt("infra.web.limit-timeout-minute"); minutes > 0) {
    c.LimitTimeoutMinute = minutes;
  }
  if (std::string key = hubconfig::GetString("infra.web.frontend-api-key"); !key.empty()) {
    c.FrontendApiKey = std::move(key);
  }
  c.FrontendSalt = hubconfig::GetString("infra.web.frontend-salt");
  return c;
}

void Init() {
  auto engine = NewEngine();
  // The logger goes in first so that it wraps ExceptionHandler: its time covers that handler too,
  // and it reads the status afterwards.
  if (hubconfig::GetString("infra.web.mode") == "debug") engine->Use(RequestLogger());
  engine->Use(ExceptionHandler);
  // Destroys any earlier engine, so references from PublicEngine do not survive a second Init.
  Public() = std::move(engine);
  Sign() = ReadSignConfig();
  WarnWeakSignSettings(Sign());
}

Engine& PublicEngine() {
  if (!Public()) throw std::logic_error("hubweb::Init has not run");
  return *Public();
}

const SignConfig& GetSignConfig() { return Sign(); }

}  // namespace hubweb
