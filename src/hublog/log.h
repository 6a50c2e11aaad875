#pragma once
// The process-wide levelled logger. Every part of the service logs through
// these functions; messages are printf-style texts (hubfmt::Sprintf), entries may
// carry named fields. Until Init() runs, entries go to standard error.
//
// Thread-safe: entries may be logged from any thread; a line is written whole.

#include "hubfmt/printf.h"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace hublog {

enum class Level : int { Panic = 0, Fatal = 1, Error = 2, Warn = 3, Info = 4, Debug = 5, Trace = 6 };

// "panic", "fatal", "error", "warn"/"warning", "info", "debug", "trace".
bool ParseLevel(std::string_view text, Level* out);
// The name written in log lines ("warning" for Warn).
std::string_view LevelName(Level level);

using Fields = std::vector<std::pair<std::string, std::string>>;

// Sets up logging from the configuration (infra.logger.*): the level, the
// info and error files with their rotation. Called once by the start-up
// sequencer after the configuration is loaded.
void Init();

// Whether an entry of this level passes the process-wide level.
bool Enabled(Level level);
// Sets the process-wide level (Init does this from the configuration).
void SetLevel(Level level);

// Writes one entry (if its level passes). An entry with a field named "error"
// is followed by the stack trace of the calling thread, starting at the
// caller of the logging function.
void Write(Level level, Fields fields, std::string message);

// An entry under construction: fields, then one of the level calls.
class Entry {
 public:
  Entry() = default;
  Entry& WithField(std::string key, std::string value) {
    fields_.emplace_back(std::move(key), std::move(value));
    return *this;
  }
  // The field "error": the line is followed by a stack trace.
  Entry& WithError(std::string_view error_text) { return WithField("error", std::string(error_text)); }

  template <class... A> void Errorf(std::string_view f, const A&... a) { Emit(Level::Error, f, a...); }
  template <class... A> void Warnf(std::string_view f, const A&... a) { Emit(Level::Warn, f, a...); }
  template <class... A> void Infof(std::string_view f, const A&... a) { Emit(Level::Info, f, a...); }
  template <class... A> void Debugf(std::string_view f, const A&... a) { Emit(Level::Debug, f, a...); }
  template <class... A> void Tracef(std::string_view f, const A&... a) { Emit(Level::Trace, f, a...); }

 private:
  template <class... A>
  void Emit(Level level, std::string_view f, const A&... a) {
    if (!Enabled(level)) return;
    Write(level, std::move(fields_), sizeof...(A) == 0 ? std::string(f) : hubfmt::Sprintf(f, a...));
  }
  Fields fields_;
};

inline Entry WithField(std::string key, std::string value) { return Entry().WithField(std::move(key), std::move(value)); }
inline Entry WithError(std::string_view error_text) { return Entry().WithError(error_text); }

template <class... A> void Errorf(std::string_view f, const A&... a) { Entry().Errorf(f, a...); }
template <class... A> void Warnf(std::string_view f, const A&... a) { Entry().Warnf(f, a...); }
template <class... A> void Infof(std::string_view f, const A&... a) { Entry().Infof(f, a...); }
template <class... A> void Debugf(std::string_view f, const A&... a) { Entry().Debugf(f, a...); }
template <class... A> void Tracef(std::string_view f, const A&... a) { Entry().Tracef(f, a...); }

}  // namespace hublog
