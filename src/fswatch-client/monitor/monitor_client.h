#pragma once
// The client of the platform's file monitor: asks it to watch and unwatch
// directories and hands every event of a watched directory to the creator's
// handler. Diagnostics go to standard output, never the service log.
//
// Thread-safe: WatchDirectory, Unwatch and the watched-map operations may be
// called from any thread while the channel's loop thread delivers events.
// The handler runs on that loop thread, one event at a time in message order.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "fswatch-client/channel/subscribe_channel.h"
#include "hubutils/strings/text_map.h"

namespace fswatch {

// (path, second text, mask, pid): the second text is set for a rename that
// names both sides (mask holds 0x40 and 0x80), else empty.
using EventHandler = std::function<void(const std::string& path, const std::string& second, uint32_t mask, int32_t pid)>;

inline constexpr uint32_t kCommandCode = 101;
// The mask an unwatch sends for a path that is not a key of the watched map.
inline constexpr uint32_t kDefaultWatchMask = 0x7C0;
inline constexpr uint32_t kRenameBoth = 0xC0;  // moved from | moved to

// Results of WatchDirectory and Unwatch.
inline constexpr int kOk = 0;
inline constexpr int kNotADirectory = 1;
inline constexpr int kCommandFailed = 2;

class MonitorClient {
 public:
  // Connects the channel of app id "file.monitor" under `endpointPrefix` and
  // starts its loop; a set-up failure is printed and leaves a client whose
  // commands all fail. See NewMonitorClient.
  MonitorClient(EventHandler handler, std::string endpointPrefix);
  MonitorClient(const MonitorClient&) = delete;
  MonitorClient& operator=(const MonitorClient&) = delete;

  // kOk: the monitor answered and (path without one trailing "/", mask) is
  // recorded. kNotADirectory: the path's status (links followed) cannot be
  // read or it is no directory; nothing is sent or printed. kCommandFailed:
  // no answer; the map is unchanged.
  int WatchDirectory(const std::string& path, uint32_t mask);
  // kOk: the monitor answered and the path's record is removed;
  // kCommandFailed otherwise (map unchanged). The mask sent is
  // GetWatchMask(path) of the text as given. The disk is not looked at.
  int Unwatch(const std::string& path);

  // The mask recorded under exactly `path` (no "/" removed);
  // kDefaultWatchMask when there is none.
  uint32_t GetWatchMask(const std::string& path) const;
  // Records or replaces (path without one trailing "/", mask).
  void AddToWatchedMap(std::string_view path, uint32_t mask);
  // Removes the record of the path without one trailing "/"; absent is fine.
  void RemoveFromWatchMap(std::string_view path);

  // Decodes one event message and calls the handler once per record that a
  // watched key takes, with the record's mask narrowed to that key's mask.
  // A message that is not a well-formed event is dropped with a line on
  // standard output. Always true.
  bool HandleEvent(std::string_view message) const;

 private:
  // The mask of the first key (in no defined order) that is a text prefix
  // of `path` or `second` and shares a bit with `mask`; 0 when none is.
  // Needs mapMutex_ held.
  uint32_t KeyMaskFor(std::string_view path, std::string_view second, uint32_t mask) const;

  EventHandler eventHandler_;
  mutable std::shared_mutex mapMutex_;
  hubutils::strings::TextMap<uint32_t> watchedMap_;
  // How many keys have each length: a path's candidate keys are its
  // prefixes of these lengths, looked up rather than every key compared.
  std::map<size_t, size_t> keyLengths_;
  // Last: its loop thread, which reads the map, ends before the map goes.
  channel::SubscribeChannel subChannel_;
};

// A client on the system's fixed endpoints. Never fails (see the constructor).
std::unique_ptr<MonitorClient> NewMonitorClient(EventHandler handler);

// The path with repeated "/", "." and ".." elements resolved lexically; ".."
// at the root stays there; "" gives ".".
std::string CleanPath(std::string_view path);

}  // namespace fswatch
