#pragma once
// Environment changes that last as long as one object: on every way out the
// variable gets its old value back, or is unset when it had none. The
// environment is process-wide: use these only where no other thread reads it.

#include <optional>
#include <string>

namespace testproc {

class ScopedEnv {
 public:
  // Remembers `name`'s value and sets it to `value`. `changed`, when given,
  // runs after every change, the restoring one included.
  ScopedEnv(std::string name, const std::string& value, void (*changed)() = nullptr);
  // Puts the remembered value back (or unsets the variable).
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  // Sets the variable again; the destructor still restores the first value.
  void Set(const std::string& value);

 private:
  std::string name_;
  std::optional<std::string> saved_;
  void (*changed_)();
};

// The process's local time zone (TZ, then tzset) for the life of the object;
// the old zone comes back, with tzset, when it goes. `zone` is a TZ value,
// e.g. "Asia/Shanghai" or the POSIX form "XYZ-05:00" that needs no zone
// database.
// Set() switches to another zone; the destructor still restores the first.
class ScopedTimeZone : public ScopedEnv {
 public:
  explicit ScopedTimeZone(const std::string& zone);
};

}  // namespace testproc
