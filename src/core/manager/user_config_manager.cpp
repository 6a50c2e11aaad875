/*
 * Reads and writes per-user settings as text, with typed getters and setters layered over Get and
 * Set. Get answers from the cache, then the database, then the built-in default. Set writes the
 * database and then drops the cached answer, so a default cached before the first write does not
 * hide the new value. The typed getters convert on each call, since the cache holds only text.
 */
#include "core/manager/user_config_manager.h"

#include <charconv>
#include <chrono>
#include <cmath>
#include <optional>

#include "core/locks/locks.h"
#include "core/manager/user_config_keys.h"
#include "core/storage/dao/user_config.h"
#include "hubfmt/printf.h"

namespace manager {

namespace {

// User 7 and "auto_play_live" give "7-auto_play_live".
std::string CacheKey(int64_t userId, std::string_view key) { return hubfmt::Sprintf("%d-%s", userId, key); }

// Drops the cache entry on every way out of Set, so a failed write never
// leaves a stale answer behind.
class DropOnExit {
 public:
  // Holds the cache by reference, so the cache must outlive this object; the key is its own copy.
  DropOnExit(LookupCache<std::string>& cache, std::string key) : cache_(cache), key_(std::move(key)) {}
  ~DropOnExit() { cache_.Delete(key_); }
  DropOnExit(const DropOnExit&) = delete;
  DropOnExit& operator=(const DropOnExit&) = delete;

 private:
  LookupCache<std::string>& cache_;
  std::string key_;
};

// Succeeds only when the number uses up the whole text, so "5x" fails. std::from_chars takes no
// leading plus, so one is removed here: "+5" reads as 5. "+-5" keeps its plus and fails, instead
// of passing as -5.
template <class T>
bool ParseWhole(std::string_view text, T& out) {
  if (text.size() > 1 && text[0] == '+' && text[1] != '-') text.remove_prefix(1);
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && ptr == text.data() + text.size();
}

hubmodel::Error ConversionError(std::string_view kind, std::string_view key, std::string_view text) {
  return hubmodel::Error(hubfmt::Sprintf("user config %s: %q is not a valid %s", key, text, kind));
}

}  // namespace

std::string FloatText(float value) {
  // The shortest round-trip text in fixed notation: never "1e-07".
  char buf[64];
  // 64 bytes are enough for a finite float: the largest has 39 digits, and the tiniest need about
  // 50 characters with their leading zeros.
  auto r = std::to_chars(buf, buf + sizeof(buf), value, std::chars_format::fixed);
  if (r.ec != std::errc()) return {};
  return std::string(buf, r.ptr);
}

UserConfigManager& UserConfigManager::Instance() {
  static UserConfigManager instance;
  return instance;
}

UserConfigManager::UserConfigManager() : cache_(std::chrono::minutes(5)) {}

std::string UserConfigManager::Get(int64_t userId, std::string_view key) {
  std::string cacheKey = CacheKey(userId, key);
  if (auto hit = cache_.Get(cacheKey)) return *hit;
  auto row = dao::UserConfigDao.SelectByUserIdKey(userId, key);
  // A row with an empty value counts as unset, so storing "" under "ai_face_eps" makes it read as
  // "0.36" again.
  std::string value = row && !row->V.empty() ? std::move(row->V) : std::string(DefaultValue(key));
  cache_.Set(std::move(cacheKey), value);
  return value;
}

void UserConfigManager::Set(int64_t userId, std::string_view key, std::string_view value) {
  // Declared first, so the cache entry is dropped before the lock is released.
  std::optional<locks::Guard> guard;
  DropOnExit drop(cache_, CacheKey(userId, key));
  // The usual case: the row exists and one update does it, without the lock.
  if (dao::UserConfigDao.UpdateValueByUserIdKey(userId, key, value) > 0) return;
  // The first write of a key: under the user's lock, so that two of them do
  // not both insert.
  guard.emplace(locks::ConfigSettingLock(userId));
  // Another thread may have inserted the row while this one waited for the lock. Updating again
  // finds that row and returns; going straight to Create would add a second one. The guard stays
  // held until Create is done.
  if (dao::UserConfigDao.UpdateValueByUserIdKey(userId, key, value) > 0) return;
  entity::UserConfig config;
  config.Userid = userId;
  config.K = std::string(key);
  config.V = std::string(value);
  dao::UserConfigDao.Create(config);
}

void UserConfigManager::SetBool(int64_t userId, std::string_view key, bool value) {
  Set(userId, key, value ? "true" : "false");
}

void UserConfigManager::SetInt(int64_t userId, std::string_view key, int64_t value) {
  Set(userId, key, std::to_string(value));
}

hubmodel::Status UserConfigManager::SetFloat(int64_t userId, std::string_view key, float value) {
  // Checked before writing because GetFloat refuses infinities and NaN, so such a value could not
  // be read back.
  if (!std::isfinite(value)) {
    return hubmodel::Fail(hubmodel::Error(hubfmt::Sprintf("user config %s: %v is not a finite number", key, value)));
  }
  Set(userId, key, FloatText(value));
  return {};
}

hubmodel::Result<bool> UserConfigManager::GetBool(int64_t userId, std::string_view key) {
  std::string text = Get(userId, key);
  // The match is exact: "tRUE", " true" and the empty text fit neither list and end in the error.
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (text == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (text == f) return false;
  }
  return hubmodel::Fail(ConversionError("boolean", key, text));
}

hubmodel::Result<int64_t> UserConfigManager::GetInt(int64_t userId, std::string_view key) {
  std::string text = Get(userId, key);
  std::string_view whole = text;
  // "5.0" is cut to "5" and gives 5, while "5." and "5.5" fail. The error quotes the full text,
  // not the cut one.
  if (auto dot = whole.find('.'); dot != std::string_view::npos) {
    std::string_view fraction = whole.substr(dot + 1);
    if (fraction.empty() || fraction.find_first_not_of('0') != std::string_view::npos) {
      return hubmodel::Fail(ConversionError("integer", key, text));
    }
    whole = whole.substr(0, dot);
  }
  int64_t value = 0;
  // Also fails on a number outside the int64_t range, and on ".0", which leaves nothing before the
  // dot.
  if (!ParseWhole(whole, value)) return hubmodel::Fail(ConversionError("integer", key, text));
  return value;
}

hubmodel::Result<float> UserConfigManager::GetFloat(int64_t userId, std::string_view key) {
  std::string text = Get(userId, key);
  float value = 0;
  // std::from_chars accepts "inf" and "nan" as floats, so the finite check is needed besides the
  // parse.
  if (!ParseWhole(std::string_view(text), value) || !std::isfinite(value)) {
    return hubmodel::Fail(ConversionError("float", key, text));
  }
  return value;
}

}  // namespace manager
