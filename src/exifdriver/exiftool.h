#pragma once
// One ExifTool child process in stay-open mode. Requests go to its standard
// input one argument per line; its standard output and standard error share
// one pipe, cut into replies at the "{ready}" line that ends each answer.
//
// Every argument that carries outside text (a path, a tag value) is sent in
// the argument file's C-string form ("#[CSTR]" and the escaped text), so no
// byte of a file name can end the line or start an option; relative paths are
// sent absolute, so none can begin with "-". Tag names must be plain names
// (letters, digits, "_", "-", ":"); a write naming another is refused.
//
// Thread-safe: one request at a time per value (each call holds the value's
// lock for its whole exchange); parallelism comes from several values.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "hubmodel/error.h"

namespace exifdriver {

// Fixed errors, compared with Error::Is.
const hubmodel::Error& ErrNotExist();           // "file does not exist"
const hubmodel::Error& ErrIsDir();              // "can't extract metadata from folder"
const hubmodel::Error& ErrBufferTooSmall();     // "exiftool's buffer too small (see Buffer init option)"
const hubmodel::Error& ErrKeyNotFound();        // "key not found"

// The tags of one file as ExifTool printed them with -j.
struct FileMetadata {
  std::string File;                  // the path exactly as passed
  nlohmann::json Fields = nlohmann::json::object();  // tag name -> value
  std::optional<hubmodel::Error> Err;  // this file's failure; none on success

  // The value's text form: a string as it is, a number in its shortest exact
  // decimal form without exponent (90, 1.8), anything else printed. A missing
  // or null tag gives ErrKeyNotFound.
  hubmodel::Result<std::string> GetString(std::string_view key) const;
  // A number truncated toward zero; a text (or other value's print form)
  // read as a base-10 int64, else "int64 parsing error (<text>): <reason>".
  hubmodel::Result<int64_t> GetInt(std::string_view key) const;
  // Each element's text form for a list, else a one-element list.
  hubmodel::Result<std::vector<std::string>> GetStrings(std::string_view key) const;
};

// The text form GetString gives for a JSON value.
std::string ToString(const nlohmann::json& value);

class Exiftool;
// Applied to a new value before its process starts; an error aborts the start.
using Option = std::function<std::optional<hubmodel::Error>(Exiftool&)>;
// Reads replies into a buffer of `initial` bytes, accepting up to `max_size`.
Option Buffer(size_t initial, size_t max_size);
// Puts "-source_id <id>" on the command line, so the process table tells
// which program started the process.
Option SetSourceId(std::string id);

struct PidInfo {
  pid_t Pid = -1;
  std::string Cmd;  // resolved program path and arguments joined by single spaces
};

class Exiftool {
 public:
  // Starts "exiftool -stay_open True -@ - [-source_id ID]". Errors:
  // "error when configuring exiftool: ...", "error when piping stdin: ...",
  // "error when executing command: ...".
  static hubmodel::Result<std::unique_ptr<Exiftool>> New(const std::vector<Option>& options = {});
  ~Exiftool();  // kills a process that Close did not end
  Exiftool(const Exiftool&) = delete;
  Exiftool& operator=(const Exiftool&) = delete;

  // One entry per path, in order; never fails as a whole. A missing path, a
  // directory or a failed read is that entry's Err, and nothing is sent for
  // the first two.
  std::vector<FileMetadata> ExtractMetadata(const std::vector<std::string>& paths);
  // Writes each entry's Fields into its File ("-TAG=" deletes a null tag, a
  // list assigns every element) and sets each entry's Err. A write succeeds
  // only when ExifTool answers "... image files updated".
  void WriteMetadata(std::vector<FileMetadata>& entries);
  // Asks the process to end and waits up to the close time-out (1 s), after
  // which it is killed. Errors are collected into one
  // "error while closing exiftool: [...]".
  std::optional<hubmodel::Error> Close();

  // The process id and command line, also after the process ended; errors
  // when it never started. Takes the value's lock, so it waits for a request
  // or a Close in progress.
  hubmodel::Result<PidInfo> GetPidInfo() const;

  // True once the process can no longer serve requests: it died, a reply
  // timed out or ran over the buffer limit (its later answers would belong to
  // earlier requests), or it was closed. Such a value is only fit for Close.
  bool Broken() const;
  // Reaps a process that ended on its own; true while it still runs.
  bool Alive();

 private:
  Exiftool();
  friend Option Buffer(size_t, size_t);
  friend Option SetSourceId(std::string);
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Read time-out of one reply: the period "exif-read-timeout" (10 min, for
// large videos on slow volumes). After it the process is killed.
std::chrono::milliseconds ReadTimeout();

}  // namespace exifdriver
