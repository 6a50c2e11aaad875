#pragma once
// The per-user settings as the file and upload roads read them: the stored
// text of one key, whatever it holds (the empty text too), with the key's
// default stored on first use so that the user's settings page shows it.
//
// A stateless object, `userConfig`; safe from any thread. Database failures
// raise (throw the hubmodel::Error), as the data-access layer does.

#include <cstdint>
#include <string>

namespace service {

class UserConfigService {
 public:
  // The user's "overwrite_strategy" text ("skip", "overwrite" or empty).
  // Without a row, one with the empty text is inserted under the user's
  // config-setting lock (locks::ConfigSettingLock) and "" is answered; two
  // first reads at once leave one row.
  std::string getOverwriteStrategyConfig(int64_t userId) const;
  // The user's "repeat_strategy" text; without a row "ignore" is stored the
  // same way and answered.
  std::string getRepeatStrategyConfig(int64_t userId) const;
};

inline constexpr UserConfigService userConfig{};

}  // namespace service
