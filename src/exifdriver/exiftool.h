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
  // ExtractMetadata asking for the named tags alone ("-j", "-TAG" for each,
  // the path): Fields holds those the file has, valued as a whole extraction
  // values them, for less of ExifTool's time. Name "Warning" and "Error" as
  // well: ExifTool may print one it was not asked for on its error stream,
  // which shares the reply, and the reply is then no JSON. The names are
  // the caller's own, never outside text: ExifTool
  // takes a "-NAME" line that spells one of its options (in any case) as
  // that option. A name that is not plain (letters, digits, "_", "-", ":")
  // is every entry's Err and nothing is sent.
  std::vector<FileMetadata> ExtractTags(const std::vector<std::string>& paths, const std::vector<std::string>& tags);
  // ExtractTags of all `paths` in one request: ExifTool's cost per request
  // is paid once, where a walk over many files would pay it per file. The
  // entries are those ExtractTags gives; a reply that is not one entry per
  // file sent (a file gone since its check) is read again file by file.
  std::vector<FileMetadata> ExtractTagsTogether(const std::vector<std::string>& paths,
                                                const std::vector<std::string>& tags);
  // Writes each entry's Fields into its File ("-TAG=" deletes a null tag, a
  // list assigns every element) and sets each entry's Err. A write succeeds
  // only when ExifTool answers "... image files updated".
  void WriteMetadata(std::vector<FileMetadata>& entries);
  // The same, editing only the tags the file already has ("-wm w"): ExifTool
  // otherwise also makes a tag in its preferred group where the file keeps
  // it in another one only (an EXIF copy of an XMP date, without the
  // date's zone). A tag the file lacks is not made, so an entry all of
  // whose tags are missing fails as unchanged.
  void EditMetadata(std::vector<FileMetadata>& entries);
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
  // The argument line of a file to read, or the error that keeps it from
  // being sent (missing, a folder, a process no longer usable).
  hubmodel::Result<std::string> FileLine(const std::string& path) const;
  // One extraction of m.File ("-j", `options`, the path) into m, under the
  // value's lock.
  void ExtractOneLocked(FileMetadata& m, std::string_view options);
  // One extraction per path, each sent as "-j", `options`, the path.
  std::vector<FileMetadata> Extract(const std::vector<std::string>& paths, std::string_view options);
  // One write request per entry, `options` ahead of its tags.
  void Write(std::vector<FileMetadata>& entries, std::string_view options);
};

// Read time-out of one reply: the period "exif-read-timeout" (10 min, for
// large videos on slow volumes). After it the process is killed.
std::chrono::milliseconds ReadTimeout();

}  // namespace exifdriver
