/*
 * Holds the process-wide level and the current pair of file loggers, and routes each entry through
 * them. Write checks the level, formats the entry, adds a stack trace if there is an "error"
 * field, and hands the text to the file chosen by level. While no hook is stored, entries go to
 * standard error. Level and hook are separate atomics, so logging takes no lock here.
 */
#include "hublog/log.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <memory>

#include "hublog/file_logger.h"
#include "hublog/formatter.h"
#include "hublog/stack_trace.h"
#include "hubutils/strings/ascii.h"

namespace hublog {
namespace {

struct State {
  std::atomic<int> level{static_cast<int>(Level::Info)};
  // Each writer loads its own reference, so loggers replaced meanwhile live on until the last
  // write through them ends.
  std::atomic<std::shared_ptr<DistributeHook>> hook;
};

// Never destroyed: entries may still be logged while the process exits.
State& state() {
  static State* s = new State;
  return *s;
}

}  // namespace

bool ParseLevel(std::string_view text, Level* out) {
  const std::string lower = hubutils::strings::ToLowerAscii(text);
  static constexpr std::pair<std::string_view, Level> kNames[] = {
      {"panic", Level::Panic}, {"fatal", Level::Fatal}, {"error", Level::Error}, {"warn", Level::Warn},
      {"warning", Level::Warn}, {"info", Level::Info},  {"debug", Level::Debug}, {"trace", Level::Trace},
  };
  for (const auto& [name, level] : kNames) {
    // `*out` is touched only on a match, so after a failure the caller still has its old value.
    if (lower == name) {
      *out = level;
      return true;
    }
  }
  return false;
}

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::Panic: return "panic";
    case Level::Fatal: return "fatal";
    case Level::Error: return "error";
    case Level::Warn: return "warning";
    case Level::Info: return "info";
    case Level::Debug: return "debug";
    case Level::Trace: return "trace";
  }
  return "unknown";
}

void Init() {
  LoggerSettings s = ReadSettings();
  std::error_code ec;
  // A failure is ignored here: the rotating file creates its directory again on opening, and
  // entries it cannot take go to standard error.
  std::filesystem::create_directories(s.path, ec);
  SetLevel(s.level);
  state().hook.store(std::make_shared<DistributeHook>(CreateLogger(std::move(s.info), s.console),
                                                      CreateLogger(std::move(s.error), s.console)));
}

// Lower numbers are more severe: at Info (4), Warn (3) passes and Debug (5) does not.
bool Enabled(Level level) { return static_cast<int>(level) <= state().level.load(std::memory_order_relaxed); }

void SetLevel(Level level) { state().level.store(static_cast<int>(level), std::memory_order_relaxed); }

void Write(Level level, Fields fields, std::string message) {
  // Entry checks the level before formatting its message; this check covers direct callers.
  if (!Enabled(level)) return;
  std::string text = CustomFormatter::Format(level, fields, message, std::chrono::system_clock::now());
  if (std::any_of(fields.begin(), fields.end(), [](const auto& f) { return f.first == "error"; })) {
    // Joined to the entry's text so that both go out in one write and no other thread's entry
    // lands between them.
    text += CurrentStackTrace();
  }
  std::shared_ptr<DistributeHook> hook = state().hook.load();
  if (hook == nullptr) {
    WriteStandardStream(stderr, text);
    return;
  }
  hook->Destination(level).Write(text);
}

void ResetForTest() {
  state().hook.store(nullptr);
  SetLevel(Level::Info);
}

void WaitIdleForTest() {
  if (std::shared_ptr<DistributeHook> hook = state().hook.load()) {
    hook->info().file().WaitIdle();
    hook->error().file().WaitIdle();
  }
}

}  // namespace hublog
