#pragma once
// The two file loggers behind the process-wide logger and the settings they
// are made from (infra.logger.*).

#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "hublog/log.h"
#include "hublog/rotating_file.h"

namespace hublog {

struct LoggerSettings {
  std::string path = "./log";  // the log directory
  bool console = false;
  Level level = Level::Info;
  RotatingFileOptions info;   // path is the directory joined with the file name
  RotatingFileOptions error;
};

// Reads infra.logger.* from the configuration. A missing directory or file
// name, and a size, count or age of 0 (or less), give the defaults: "./log",
// "info.log" / "error.log", 100 MB, 15 files, 7 days; a level that is no
// level name gives info.
LoggerSettings ReadSettings();

// One log file, optionally mirrored to standard output. It writes every entry
// it is given: filtering is done by the process-wide level alone.
// Thread-safe.
class FileLogger {
 public:
  FileLogger(RotatingFileOptions options, bool console) : file_(std::move(options)), console_(console) {}

  // Writes one formatted entry whole. When the file cannot take it the entry
  // goes to standard error instead, so that nothing is lost.
  void Write(std::string_view text);

  RotatingFile& file() { return file_; }

 private:
  RotatingFile file_;
  const bool console_;
};

std::unique_ptr<FileLogger> CreateLogger(RotatingFileOptions options, bool console);

// Writes `text` to a standard stream and flushes it; writers of different
// threads do not interleave.
void WriteStandardStream(FILE* stream, std::string_view text);

// Sends each entry to one of the two file loggers: warn, info, debug and
// trace to the info file, panic, fatal and error to the error file.
class DistributeHook {
 public:
  DistributeHook(std::unique_ptr<FileLogger> info, std::unique_ptr<FileLogger> error)
      : info_(std::move(info)), error_(std::move(error)) {}

  FileLogger& Destination(Level level) { return level <= Level::Error ? *error_ : *info_; }

  FileLogger& info() { return *info_; }
  FileLogger& error() { return *error_; }

 private:
  std::unique_ptr<FileLogger> info_;
  std::unique_ptr<FileLogger> error_;
};

// Test hooks. Back to the state before Init (entries to standard error,
// level info).
void ResetForTest();
// Waits until both files have finished their clean-up after rotations.
void WaitIdleForTest();

}  // namespace hublog
