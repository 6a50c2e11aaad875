/*
 * Turns the infra.logger settings into options for the info and error files, and carries finished
 * entries to a file or a standard stream. ReadSettings settles the directory first, because both
 * sets of file options are built from it. Both loggers share one lock for the standard streams.
 */
#include "hublog/file_logger.h"

#include <algorithm>
#include <cstdint>
#include <filesystem>

#include "hubconfig/config.h"

namespace hublog {
namespace {

// Zero cannot switch a limit off: it counts as unset, like a negative number.
int64_t SettingOr(std::string_view key, int64_t fallback) {
  int64_t v = hubconfig::GetInt(key);
  return v > 0 ? v : fallback;
}

RotatingFileOptions FileSettings(const std::string& dir, std::string_view name, const char* default_file) {
  std::string prefix = "infra.logger." + std::string(name) + ".";
  std::string file = hubconfig::GetString(prefix + "filename");
  RotatingFileOptions o;
  o.path = std::filesystem::path(dir) / (file.empty() ? default_file : file);
  o.max_bytes = static_cast<uint64_t>(SettingOr(prefix + "max-size", 100)) * 1024 * 1024;
  // Without the cap a huge count could narrow to a negative one, and the clean-up would then
  // delete every rotated file.
  o.max_backups = static_cast<int>(std::min<int64_t>(SettingOr(prefix + "max-backups", 15), INT32_MAX));
  // Days become hours, 7 giving 168; the cap keeps the product and its later conversion to
  // milliseconds within 64 bits.
  o.max_age = std::chrono::hours(24 * std::min<int64_t>(SettingOr(prefix + "max-age", 7), 1'000'000));
  o.compress = hubconfig::GetBool(prefix + "compress");
  return o;
}

}  // namespace

void WriteStandardStream(FILE* stream, std::string_view text) {
  // Both file loggers may mirror to standard output: one line at a time.
  static std::mutex* mu = new std::mutex;
  std::lock_guard lock(*mu);
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

LoggerSettings ReadSettings() {
  LoggerSettings s;
  std::string path = hubconfig::GetString("infra.logger.path");
  if (!path.empty()) s.path = path;
  s.console = hubconfig::GetBool("infra.logger.console");
  if (!ParseLevel(hubconfig::GetString("infra.logger.level"), &s.level)) s.level = Level::Info;
  s.info = FileSettings(s.path, "info", "info.log");
  s.error = FileSettings(s.path, "error", "error.log");
  return s;
}

void FileLogger::Write(std::string_view text) {
  if (!file_.Write(text)) WriteStandardStream(stderr, text);
  if (console_) WriteStandardStream(stdout, text);
}

std::unique_ptr<FileLogger> CreateLogger(RotatingFileOptions options, bool console) {
  return std::make_unique<FileLogger>(std::move(options), console);
}

}  // namespace hublog
