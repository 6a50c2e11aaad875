/*
 * Keeps one ExifTool process running and talks to it over pipes: a request is a block of argument
 * lines ending in "-execute", and the reply is everything printed up to a ready marker. Replies
 * carry nothing here that ties them to a request, so order is the only link, and a mutex is held
 * across each exchange. When that order can no longer be relied on, the process is killed and the
 * object stays broken for good. New starts the process, the extract and write methods build
 * requests and sort the outcome into per-file fields or errors, and Close ends it.
 */
#include "exifdriver/exiftool.h"

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <utility>

#include "hubfmt/printf.h"
#include "hubtime/period.h"
#include "hubutils/strings/ascii.h"
#include "hubutils/process/child.h"

namespace exifdriver {

namespace {

using hubmodel::Error;
using hubmodel::Fail;
using hubmodel::Result;
namespace proc = hubutils::process;
using json = nlohmann::json;

// Ends a reply. ReadReply cuts it off, and ExtractTagsTogether has the same text printed by hand
// where quiet mode holds it back.
constexpr std::string_view kReady = "{ready}\n";
constexpr size_t kDefaultBuffer = 4096;
// The longest reply accepted when the Buffer option is not given; a longer one costs the process,
// see ReadReply.
constexpr size_t kDefaultMaxReply = 64 * 1024;
// Write takes a reply ending in this as success, whatever number or warning stands in front of it.
constexpr std::string_view kUpdated = "image files updated\n";

std::chrono::milliseconds CloseTimeout() {
  return hubtime::Period("exif-close-timeout", std::chrono::seconds(1));
}

// The first executable "name" on PATH, as exec would find it.
std::string ResolveOnPath(const std::string& name) {
  // A name with a slash is already a path and is not searched for, as in a shell.
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    size_t colon = dirs.find(':');
    std::string dir(dirs.substr(0, colon));
    // An empty entry in PATH means the current directory: "/usr/bin::/bin" tries "./exiftool"
    // second.
    std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
    struct stat st;
    // Directories can pass the X_OK test as well, so the file type is checked too.
    if (::access(candidate.c_str(), X_OK) == 0 && ::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode))
      return candidate;
    // After the last entry the bare name goes back unchanged, and a failure to start it is
    // reported by New.
    if (colon == std::string_view::npos) return name;
    dirs.remove_prefix(colon + 1);
  }
}

using hubutils::strings::IsAsciiSpace;
using hubutils::strings::TrimSpace;

// One argument line. The C-string form keeps every byte (line breaks,
// leading blanks, a leading "#") out of the argument reader's reach, except
// that ExifTool 12.57 turns "$" and "@" into "\$" and "\@" there; a text
// holding those goes as a plain line when that reads back unchanged.
// `value_at` is where the value of a "-TAG=value" line starts (0 for a path).
Result<std::string> ArgLine(std::string_view text, size_t value_at = 0) {
  if (text.find_first_of("$@") == std::string_view::npos) {
    std::string line = "#[CSTR]";
    line.reserve(line.size() + text.size() + 8);
    for (char c : text) {
      switch (c) {
        // Backslashes are doubled so that a literal backslash followed by "n" in the text does not
        // come back as a line break.
        case '\\': line += "\\\\"; break;
        case '\n': line += "\\n"; break;
        case '\r': line += "\\r"; break;
        default: line += c;
      }
    }
    line += '\n';
    return line;
  }
  // A plain line must survive the argument reader as it is: no line break, no leading blank, no
  // "#" that would make it a comment, and no blank right after the "=". With value_at 7,
  // "-Title=$5" passes and "-Title= $5" is refused.
  bool plain = !text.empty() && text.find_first_of("\r\n") == std::string_view::npos && !IsAsciiSpace(text[0]) &&
               text[0] != '#' && (value_at == 0 || value_at >= text.size() || !IsAsciiSpace(text[value_at]));
  if (!plain) {
    return Fail(Error(hubfmt::Sprintf("cannot pass %q to exiftool: \"$\" or \"@\" with a line break or a leading blank",
                                      std::string(text))));
  }
  std::string line(text);
  line += '\n';
  return line;
}

// Paths are sent absolute, so that none can begin with "-".
std::string AbsolutePath(const std::string& path) {
  if (path.starts_with('/')) return path;
  char buf[4096];
  // Without a working directory the path stays relative, yet "./" still keeps a leading "-" from
  // being read as an option.
  if (::getcwd(buf, sizeof buf) == nullptr) return "./" + path;
  return std::string(buf) + "/" + path;
}

// Tag names go into requests unescaped, so a line break or blank in one would start or change an
// argument. One trailing "#" is allowed, which asks ExifTool for the unconverted value:
// "Orientation#" passes, "#" and "A##" do not.
bool ValidTagName(std::string_view name) {
  if (name.empty()) return false;
  if (name.back() == '#') name.remove_suffix(1);
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
           c == ':';
  });
}

// The stat of an extraction or write target: ErrNotExist, ErrIsDir or the failure.
std::optional<Error> CheckFile(const std::string& path) {
  // stat follows symbolic links, so a link to a directory counts as a directory and a dangling
  // link as a missing file.
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return ErrNotExist();
    return Error(hubfmt::Sprintf("stat %s: %s", path, std::strerror(errno)));
  }
  if (S_ISDIR(st.st_mode)) return ErrIsDir();
  return std::nullopt;
}

// Shortest text that reads back to the same double; `fixed` never uses an exponent.
std::string DoubleText(double v, bool fixed) {
  // Large enough for the fixed form of the smallest and largest doubles, which run to over 300
  // digits. For 1e21 the fixed form is a 1 with 21 zeros, the other "1e+21".
  char buf[400];
  auto r = fixed ? std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed)
                 : std::to_chars(buf, buf + sizeof buf, v);
  return r.ec == std::errc() ? std::string(buf, r.ptr) : std::to_string(v);
}

// The default print form of a value inside a list or an object.
std::string PrintNested(const json& v) {
  // Meant for display, not for reading back, as strings are not quoted: [1,"a",null] becomes "[1 a
  // <nil>]" and {"b":true,"a":2} becomes "map[a:2 b:true]".
  switch (v.type()) {
    case json::value_t::null: return "<nil>";
    case json::value_t::string: return v.get_ref<const std::string&>();
    case json::value_t::boolean: return v.get<bool>() ? "true" : "false";
    case json::value_t::number_integer: return std::to_string(v.get<int64_t>());
    case json::value_t::number_unsigned: return std::to_string(v.get<uint64_t>());
    case json::value_t::number_float: return DoubleText(v.get<double>(), false);
    case json::value_t::array: {
      std::string out = "[";
      for (size_t i = 0; i < v.size(); ++i) out += (i ? " " : "") + PrintNested(v[i]);
      return out + "]";
    }
    case json::value_t::object: {
      std::string out = "map[";
      bool first = true;
      for (const auto& [k, e] : v.items()) {  // nlohmann keeps keys sorted
        out += (first ? "" : " ") + k + ":" + PrintNested(e);
        first = false;
      }
      return out + "]";
    }
    default: return v.dump();
  }
}

// A JSON null counts as absent, and so does a lookup in fields that are no object, as after a
// failed extraction. The pointer refers into `fields` and holds only while that is unchanged.
const json* Lookup(const json& fields, std::string_view key) {
  if (!fields.is_object()) return nullptr;
  auto it = fields.find(key);
  if (it == fields.end() || it->is_null()) return nullptr;
  return &*it;
}

// Strict base 10: the whole text must be a number, so "12.5", " 7" and "" are syntax errors.
Result<int64_t> ParseDecimal(const std::string& text) {
  std::string_view s = text;
  // from_chars does not take a leading "+", so it is removed here; the check after the parse then
  // keeps "+-5" from passing as -5.
  bool plus = s.starts_with('+');
  if (plus) s.remove_prefix(1);
  int64_t v = 0;
  const char* end = s.data() + s.size();
  auto r = std::from_chars(s.data(), end, v, 10);
  if (s.empty() || (plus && s.starts_with('-'))) r.ec = std::errc::invalid_argument;
  // Tested before the check for leftover characters, so a number too large is reported as out of
  // range even when other text follows it.
  if (r.ec == std::errc::result_out_of_range) {
    return Fail(Error::Wrapped(hubfmt::Sprintf("int64 parsing error (%s): value out of range", text),
                               Error("value out of range")));
  }
  if (r.ec != std::errc() || r.ptr != end) {
    return Fail(Error::Wrapped(hubfmt::Sprintf("int64 parsing error (%s): invalid syntax", text),
                               Error("invalid syntax")));
  }
  return v;
}

}  // namespace

const Error& ErrNotExist() {
  static const Error e("file does not exist");
  return e;
}
const Error& ErrIsDir() {
  static const Error e("can't extract metadata from folder");
  return e;
}
const Error& ErrBufferTooSmall() {
  static const Error e("exiftool's buffer too small (see Buffer init option)");
  return e;
}
const Error& ErrKeyNotFound() {
  static const Error e("key not found");
  return e;
}

// Limits one whole reply, not a single read; ReadReply turns it into a deadline.
std::chrono::milliseconds ReadTimeout() { return hubtime::Period("exif-read-timeout", std::chrono::minutes(10)); }

// A float at the top level is written without an exponent, while one inside a list may have one:
// 1e21 gives the digits in full, [1e21] gives "[1e+21]".
std::string ToString(const json& value) {
  switch (value.type()) {
    case json::value_t::string: return value.get_ref<const std::string&>();
    case json::value_t::number_float: return DoubleText(value.get<double>(), true);
    default: return PrintNested(value);
  }
}

Result<std::string> FileMetadata::GetString(std::string_view key) const {
  const json* v = Lookup(Fields, key);
  if (!v) return Fail(ErrKeyNotFound());
  return ToString(*v);
}

Result<int64_t> FileMetadata::GetInt(std::string_view key) const {
  const json* v = Lookup(Fields, key);
  if (!v) return Fail(ErrKeyNotFound());
  if (v->is_number_integer()) return v->get<int64_t>();
  if (v->is_number_unsigned()) {
    uint64_t u = v->get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return ParseDecimal(std::to_string(u));
    return static_cast<int64_t>(u);
  }
  if (v->is_number_float()) {
    // The fraction is dropped toward zero: 2.9 gives 2 and -2.9 gives -2.
    double d = std::trunc(v->get<double>());
    // Outside int64 a cast is undefined; report it like an unreadable text.
    if (!std::isfinite(d) || d < -9223372036854775808.0 || d >= 9223372036854775808.0) {
      // Sent through the text parser just for its error: 1e19 becomes "10000000000000000000" and
      // fails as out of range. The upper bound is exclusive because 2^63 itself does not fit.
      return ParseDecimal(DoubleText(d, true));
    }
    return static_cast<int64_t>(d);
  }
  // Text is not rounded the way a float is: the string "12" gives 12, but "12.5" is a syntax
  // error, and so is a list or a boolean.
  return ParseDecimal(ToString(*v));
}

// A single value comes back as a list of one, so Write can treat plain and list tags alike. An
// empty array gives an empty list, not an error.
Result<std::vector<std::string>> FileMetadata::GetStrings(std::string_view key) const {
  const json* v = Lookup(Fields, key);
  if (!v) return Fail(ErrKeyNotFound());
  std::vector<std::string> out;
  if (v->is_array()) {
    out.reserve(v->size());
    for (const auto& e : *v) out.push_back(ToString(e));
  } else {
    out.push_back(ToString(*v));
  }
  return out;
}

struct Exiftool::Impl {
  // Held from the first byte of a request to the last of its reply; a second caller in between
  // would read the wrong answer.
  std::mutex lock;
  std::optional<proc::Child> cmd;
  std::string exiftoolBinPath = "exiftool";
  std::string resolvedPath;
  // The start arguments after the program name, kept so that GetPidInfo can show the command line.
  std::vector<std::string> args;
  std::vector<std::string> extraInitArgs;
  std::string sourceId;
  bool backupOriginal = false;
  bool clearFieldsBeforeWriting = false;
  bool bufferSet = false;
  size_t bufferInitial = kDefaultBuffer;
  // Counts the reply without its marker.
  size_t bufferMaxSize = kDefaultMaxReply;
  // Bytes read but not yet handed out; its capacity is reused between replies.
  std::string buffer;
  // What one read() fills: the initial buffer, allocated once.
  std::vector<char> chunk;
  // Goes from false to true and is not reset, so a broken instance has to be replaced by a new
  // one.
  bool broken = false;

  // Killing the process makes sure that a late answer cannot be taken for the reply to the next
  // request. The wait afterwards collects the exit status, so no zombie stays behind. Expects the
  // lock to be held.
  void MarkBroken() {
    broken = true;
    if (cmd) {
      cmd->Kill(SIGKILL);
      (void)cmd->Wait();
    }
  }

  std::optional<Error> Send(std::string_view data) {
    if (!cmd || !cmd->In().Valid()) return Error("exiftool not running");
    auto ok = proc::WriteAll(cmd->In().Get(), data);
    if (!ok) {
      // A request cut off half-way leaves the process out of step.
      MarkBroken();
      return ok.error();
    }
    return std::nullopt;
  }

  // Sends one whole request and reads its reply.
  Result<std::string> Exchange(std::string_view request) {
    if (auto err = Send(request)) return Fail(*err);
    return ReadReply();
  }

  // One reply, the marker cut off.
  Result<std::string> ReadReply() {
    if (!cmd || !cmd->Out().Valid()) return Fail(Error("error while reading stdMergedOut: EOF"));
    // Set once before the loop, so output that trickles in slowly cannot extend the wait.
    const auto deadline = std::chrono::steady_clock::now() + ReadTimeout();
    size_t searched = 0;
    while (true) {
      // The marker may be split between two reads, so the search steps back by its length. If 100
      // bytes ended in "{rea", the next search starts at 92 and finds it whole; starting at 100
      // would miss it.
      size_t at = buffer.find(kReady, searched > kReady.size() ? searched - kReady.size() : 0);
      if (at != std::string::npos) {
        // A reply can arrive complete and still be over the limit; it is then refused like one
        // that never ended.
        if (at > bufferMaxSize) break;
        std::string reply = buffer.substr(0, at);
        // Bytes after the marker stay in the buffer and open the next reply.
        buffer.erase(0, at + kReady.size());
        return reply;
      }
      searched = buffer.size();
      // A reply of exactly the maximum plus its marker would have been found above, so this many
      // bytes without a marker means that the reply is too long. With a maximum of 65536 the loop
      // gives up at 65544 bytes.
      if (buffer.size() >= bufferMaxSize + kReady.size()) break;

      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
      if (left <= 0) {
        MarkBroken();
        return Fail(Error::Wrap(Error(hubfmt::Sprintf("no reply within %d ms", ReadTimeout().count())),
                                "error while reading stdMergedOut"));
      }
      pollfd p{cmd->Out().Get(), POLLIN, 0};
      // poll takes an int of milliseconds, so a very long timeout is clamped; the loop then waits
      // again for the remainder.
      int r = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left, std::numeric_limits<int>::max())));
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) {
        Error e(std::strerror(errno));
        MarkBroken();
        return Fail(Error::Wrap(e, "error while reading stdMergedOut"));
      }
      // Goes round once more, where the deadline check reports the timeout.
      if (r == 0) continue;

      ssize_t n = ::read(cmd->Out().Get(), chunk.data(), chunk.size());
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        Error e(std::strerror(errno));
        MarkBroken();
        return Fail(Error::Wrap(e, "error while reading stdMergedOut"));
      }
      buffer.append(chunk.data(), static_cast<size_t>(n));
      if (n == 0) {
        // End of file means that the process has closed its output. Leftover bytes tell a reply
        // cut off in the middle from a process that ended without answering.
        bool partial = !buffer.empty();
        buffer.clear();
        MarkBroken();
        if (partial) return Fail(Error("no final token found"));
        return Fail(Error("error while reading stdMergedOut: EOF"));
      }
    }
    // Every later answer would belong to an earlier request.
    buffer.clear();
    MarkBroken();
    return Fail(ErrBufferTooSmall());
  }
};

Exiftool::Exiftool() : impl_(std::make_unique<Impl>()) {}

// Defaulted here and not in the class, because destroying the unique_ptr needs the complete Impl.
Exiftool::~Exiftool() = default;

// Takes effect only through New, which runs the options before it starts the process and fails if
// one returns an error.
Option Buffer(size_t initial, size_t max_size) {
  return [initial, max_size](Exiftool& e) -> std::optional<Error> {
    if (max_size == 0) return Error("buffer maximum must be positive");
    e.impl_->bufferSet = true;
    e.impl_->bufferInitial = std::max<size_t>(initial, 1);
    e.impl_->bufferMaxSize = max_size;
    return std::nullopt;
  };
}

Option SetSourceId(std::string id) {
  return [id = std::move(id)](Exiftool& e) -> std::optional<Error> {
    e.impl_->sourceId = id;
    return std::nullopt;
  };
}

Result<std::unique_ptr<Exiftool>> Exiftool::New(const std::vector<Option>& options) {
  std::unique_ptr<Exiftool> e(new Exiftool());
  Impl& d = *e->impl_;
  for (const auto& opt : options) {
    if (auto err = opt(*e)) return Fail(Error::Wrap(*err, "error when configuring exiftool"));
  }
  // Has ExifTool read its arguments from standard input and stay alive between "-execute" lines,
  // which saves a start-up for each file.
  d.args = {"-stay_open", "True", "-@", "-"};
  // An empty id adds no argument; any other becomes visible in the process's command line.
  if (!d.sourceId.empty()) d.args.insert(d.args.end(), {"-source_id", d.sourceId});
  if (!d.extraInitArgs.empty()) {
    d.args.push_back("-common_args");
    d.args.insert(d.args.end(), d.extraInitArgs.begin(), d.extraInitArgs.end());
  }
  d.resolvedPath = ResolveOnPath(d.exiftoolBinPath);
  std::vector<std::string> argv = {d.resolvedPath};
  argv.insert(argv.end(), d.args.begin(), d.args.end());
  // Errors share the pipe with the output, so one read loop sees both, and a complaint arrives
  // inside the reply it belongs to.
  auto child = proc::Child::Spawn(argv, {.pipe_stdin = true, .output = proc::Output::kMerged, .die_with_parent = true});
  if (!child) return Fail(Error::Wrap(child.error(), "error when executing command"));
  d.cmd.emplace(std::move(*child));
  d.buffer.reserve(std::min<size_t>(d.bufferInitial, 64 * 1024));
  // The read size has a floor of 4096: an initial size of 1 still reads 4096 bytes at a time,
  // while 1048576 is used in full. Only the reservation above is capped.
  d.chunk.resize(std::max<size_t>(d.bufferInitial, 4096));
  return e;
}

std::vector<FileMetadata> Exiftool::ExtractMetadata(const std::vector<std::string>& paths) {
  return Extract(paths, {});
}

namespace {

// The option lines of an extraction of `tags`; the error of the first name
// that is not plain.
Result<std::string> TagOptions(const std::vector<std::string>& tags) {
  std::string options;
  for (const std::string& tag : tags) {
    // ValidTagName lets a trailing "#" through for writing; a read refuses it.
    if (!ValidTagName(tag) || tag.ends_with('#')) return Fail(Error(hubfmt::Sprintf("invalid tag name %q", tag)));
    // {"Make", "Model"} gives "-Make" and "-Model" on lines of their own. An empty list gives no
    // options, which asks for the same as ExtractMetadata.
    options += "-" + tag + "\n";
  }
  return options;
}

// The fields of one extraction's reply, or why it is none.
Result<json> ParseExtraction(const std::string& reply) {
  json parsed;
  std::string why;
  try {
    parsed = json::parse(reply);
    // An empty array passes this test and gets its own message below, so taking the first element
    // at the end is valid.
    if (!parsed.is_array() || (!parsed.empty() && !parsed[0].is_object())) why = "not a JSON array of objects";
  } catch (const json::exception& ex) {
    why = ex.what();
  }
  if (!why.empty()) {
    // The reply is quoted in the error because ExifTool's own complaint is often what kept it from
    // being JSON.
    return Fail(Error::Wrapped(hubfmt::Sprintf("error during unmarshaling (%v): %v)", reply, why), Error(why)));
  }
  if (parsed.empty()) return Fail(Error(hubfmt::Sprintf("error during unmarshaling (%v): no file in the reply)", reply)));
  return std::move(parsed[0]);
}

}  // namespace

namespace {

// Every entry of `paths` failed with `err`, nothing sent.
std::vector<FileMetadata> Refused(const std::vector<std::string>& paths, const Error& err) {
  std::vector<FileMetadata> out(paths.size());
  for (size_t i = 0; i < paths.size(); ++i) {
    out[i].File = paths[i];
    out[i].Err = err;
  }
  return out;
}

}  // namespace

std::vector<FileMetadata> Exiftool::ExtractTags(const std::vector<std::string>& paths,
                                                const std::vector<std::string>& tags) {
  auto options = TagOptions(tags);
  // The names are checked once for the whole call, so one bad name fails every path before the
  // process is involved.
  if (!options) return Refused(paths, options.error());
  return Extract(paths, *options);
}

Result<std::string> Exiftool::FileLine(const std::string& path) const {
  // The file is checked first, so a missing file is reported as such even when the process is
  // broken. Both callers hold the lock, which the read of `broken` needs.
  if (auto err = CheckFile(path)) return Fail(*err);
  if (impl_->broken) return Fail(Error("exiftool process is not usable"));
  return ArgLine(AbsolutePath(path));
}

void Exiftool::ExtractOneLocked(FileMetadata& m, std::string_view options) {
  auto line = FileLine(m.File);
  if (!line) {
    m.Err = line.error();
    return;
  }
  // For the tag Make and the file /a/b.jpg the request is "-j", "-Make", "#[CSTR]/a/b.jpg" and
  // "-execute", one to a line.
  std::string request = "-j\n";
  request += options;
  request += *line;
  request += "-execute\n";
  auto reply = impl_->Exchange(request);
  if (!reply) {
    m.Err = reply.error();
    return;
  }
  auto fields = ParseExtraction(*reply);
  if (!fields) {
    m.Err = fields.error();
    return;
  }
  m.Fields = std::move(*fields);
}

std::vector<FileMetadata> Exiftool::Extract(const std::vector<std::string>& paths, std::string_view options) {
  // Taken once for the whole batch, so other callers wait until the last path is done. If the
  // process breaks midway, the remaining paths get errors without being sent.
  std::lock_guard guard(impl_->lock);
  std::vector<FileMetadata> out(paths.size());
  for (size_t i = 0; i < paths.size(); ++i) {
    out[i].File = paths[i];
    ExtractOneLocked(out[i], options);
  }
  return out;
}

// Reads all files in one exchange, which saves a round trip for each. The size limit and the
// timeout then apply to the combined reply.
std::vector<FileMetadata> Exiftool::ExtractTagsTogether(const std::vector<std::string>& paths,
                                                        const std::vector<std::string>& tags) {
  auto options = TagOptions(tags);
  if (!options) return Refused(paths, options.error());
  std::vector<FileMetadata> out(paths.size());
  for (size_t i = 0; i < paths.size(); ++i) out[i].File = paths[i];
  std::lock_guard guard(impl_->lock);
  // "-q" keeps the summary lines of a multi-file read ("2 image files
  // read") out of the reply, which shares the error stream. It also keeps
  // back the "{ready}" line, so "-echo3" prints it once processing is done.
  std::string request = "-j\n-q\n-echo3\n{ready}\n" + *options;
  // Maps a position in the reply to an index in `paths`. With the second of three files missing it
  // holds 0 and 2, so reply entry 1 belongs to out[2].
  std::vector<size_t> sent;
  for (size_t i = 0; i < paths.size(); ++i) {
    auto line = FileLine(paths[i]);
    if (!line) {
      out[i].Err = line.error();
      continue;
    }
    request += *line;
    sent.push_back(i);
  }
  // With no file left there is nothing to ask, and an empty request is not sent.
  if (sent.empty()) return out;
  request += "-execute\n";
  auto reply = impl_->Exchange(request);
  if (!reply) {
    for (size_t i : sent) out[i].Err = reply.error();
    return out;
  }
  json parsed;
  try {
    parsed = json::parse(*reply);
  } catch (const json::exception&) {
    // A JSON null is no array, so the comparison below fails and the files are read singly.
    parsed = nullptr;
  }
  // One object per file in request order, each naming its file as it was
  // sent. Anything else (a file gone since the check, whose complaint comes
  // before the JSON) is read again one file at a time, which gives each
  // file its own error.
  bool matches = parsed.is_array() && parsed.size() == sent.size();
  for (size_t k = 0; matches && k < sent.size(); ++k) {
    const json& entry = parsed[k];
    // The key is tested first, because operator[] on a const object requires it to exist.
    matches = entry.is_object() && entry.contains("SourceFile") && entry["SourceFile"] == AbsolutePath(paths[sent[k]]);
  }
  for (size_t k = 0; k < sent.size(); ++k) {
    if (matches) {
      out[sent[k]].Fields = std::move(parsed[k]);
    } else {
      // Uses the variant that expects the lock to be held; Extract would lock the same mutex again
      // and hang.
      ExtractOneLocked(out[sent[k]], *options);
    }
  }
  return out;
}

void Exiftool::WriteMetadata(std::vector<FileMetadata>& entries) { Write(entries, {}); }

// Write mode "w" lets ExifTool change existing tags but not create new ones, unlike WriteMetadata.
void Exiftool::EditMetadata(std::vector<FileMetadata>& entries) { Write(entries, "-wm\nw\n"); }

void Exiftool::Write(std::vector<FileMetadata>& entries, std::string_view options) {
  std::lock_guard guard(impl_->lock);
  Impl& d = *impl_;
  for (auto& m : entries) {
    // Clears the outcome of an earlier call, since a set Err decides below whether the entry is
    // sent.
    m.Err.reset();
    if (auto err = CheckFile(m.File)) {
      m.Err = *err;
      continue;
    }
    if (d.broken) {
      m.Err = Error("exiftool process is not usable");
      continue;
    }
    // The whole request is built first, so a refused line sends nothing.
    std::string request;
    if (!d.backupOriginal) request += "-overwrite_original\n";
    if (d.clearFieldsBeforeWriting) request += "-All=\n";
    request += options;
    if (m.Fields.is_object()) {
      for (const auto& [tag, value] : m.Fields.items()) {
        if (!ValidTagName(tag)) {
          m.Err = Error(hubfmt::Sprintf("invalid tag name %q", tag));
          break;
        }
        // A null asks for deletion, written as a tag with nothing after the "=". An empty list
        // differs: it adds no line and leaves the tag alone.
        if (value.is_null()) {
          request += "-" + tag + "=\n";
          continue;
        }
        // The key exists and is not null at this point, so the lookup cannot fail and the result
        // is used unchecked.
        auto texts = m.GetStrings(tag);
        for (const auto& text : *texts) {
          // Each list element gets its own line: Keywords with "a" and "b" becomes "-Keywords=a"
          // and "-Keywords=b".
          std::string arg = "-" + tag + "=" + text;
          // The 2 stands for the "-" and the "=", so for Title the value starts at 7.
          auto line = ArgLine(arg, tag.size() + 2);
          if (!line) {
            m.Err = line.error();
            break;
          }
          request += *line;
        }
        // The break above leaves only the loop over the texts; this one leaves the loop over the
        // tags.
        if (m.Err) break;
      }
    }
    if (m.Err) continue;
    auto path = ArgLine(AbsolutePath(m.File));
    if (!path) {
      m.Err = path.error();
      continue;
    }
    request += *path;
    request += "-execute\n";
    auto reply = d.Exchange(request);
    if (!reply) {
      m.Err = reply.error();
      continue;
    }
    // Any other ending makes the entire trimmed reply the error text, including a summary that
    // reports the file as unchanged.
    if (!reply->ends_with(kUpdated)) m.Err = Error::Wrap(Error(std::string(TrimSpace(*reply))), "Error writing metadata");
  }
}

std::optional<Error> Exiftool::Close() {
  std::lock_guard guard(impl_->lock);
  Impl& d = *impl_;
  if (!d.cmd) return Error("exiftool cmd not initialized");
  // If the request cannot be written, Send has already killed a running process, so there is
  // nothing left to wait for. A second Close ends here too, as the input is closed by then.
  if (auto err = d.Send("-stay_open\nFalse\n-execute\n")) return err;
  // Set before the pipes are closed, so later calls are refused without trying to use them.
  d.broken = true;
  std::vector<std::string> errors;
  d.cmd->Out().Close();
  d.cmd->In().Close();
  // However it ends after the close request is a clean end: the start
  // arguments after "-@ -" run on the way out, "-source_id" names no file,
  // and its complaint meets the closed output (exit 1 or SIGPIPE).
  if (!d.cmd->WaitFor(CloseTimeout())) {
    errors.push_back("Timed out waiting for exiftool to exit");
    // Left running, a process that ignores the request would hold its slot
    // of the pool's bound for ever.
    d.cmd->Kill(SIGKILL);
    (void)d.cmd->Wait();
  }
  // After a timeout the process is gone as well, but the caller still learns that it had to be
  // killed.
  if (errors.empty()) return std::nullopt;
  std::string list = "[";
  for (size_t i = 0; i < errors.size(); ++i) list += (i ? " " : "") + errors[i];
  return Error("error while closing exiftool: " + list + "]");
}

Result<PidInfo> Exiftool::GetPidInfo() const {
  if (!impl_) return Fail(Error("exiftool not initialized"));
  std::lock_guard guard(impl_->lock);
  if (!impl_->cmd) return Fail(Error("exiftool cmd not initialized"));
  if (impl_->cmd->Pid() <= 0) return Fail(Error("exiftool process not initialized"));
  PidInfo info;
  info.Pid = impl_->cmd->Pid();
  info.Cmd = impl_->resolvedPath;
  // Joined with blanks and not quoted, so the text is for display and not for running again.
  for (const auto& a : impl_->args) info.Cmd += " " + a;
  return info;
}

// Reports what earlier calls found out and does not look at the process itself; Alive does. Both
// wait for the lock and so for an exchange in progress.
bool Exiftool::Broken() const {
  std::lock_guard guard(impl_->lock);
  return impl_->broken;
}

bool Exiftool::Alive() {
  std::lock_guard guard(impl_->lock);
  Impl& d = *impl_;
  if (!d.cmd || d.broken) return false;
  // Asks without blocking whether the process has exited, or whether its exit was already
  // collected. Marking it broken here spares the next request a write to a dead process.
  if (d.cmd->TryWait() || d.cmd->Reaped()) {
    d.broken = true;
    return false;
  }
  return true;
}

}  // namespace exifdriver
