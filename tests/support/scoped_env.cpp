/*
 * Saves the variable's first value once, in the constructor, and follows each change with the
 * optional callback; the time zone class is the same mechanism with TZ and tzset.
 */
#include "support/scoped_env.h"

#include <cstdlib>
#include <ctime>
#include <utility>

namespace testproc {

ScopedEnv::ScopedEnv(std::string name, const std::string& value, void (*changed)())
    : name_(std::move(name)), changed_(changed) {
  // Copied before Set, since setenv may invalidate the pointer. A variable that was set but empty
  // counts as saved and comes back empty, not unset.
  if (const char* old = std::getenv(name_.c_str())) saved_ = old;
  Set(value);
}

ScopedEnv::~ScopedEnv() {
  if (saved_) {
    ::setenv(name_.c_str(), saved_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
  if (changed_) changed_();
}

void ScopedEnv::Set(const std::string& value) {
  ::setenv(name_.c_str(), value.c_str(), 1);
  if (changed_) changed_();
}

ScopedTimeZone::ScopedTimeZone(const std::string& zone) : ScopedEnv("TZ", zone, [] { ::tzset(); }) {}

}  // namespace testproc
