// Reading ExifTool's replies: the output is cut at each "{ready}" line, also
// when the marker straddles two reads or several replies arrive in one read,
// and a reply over the buffer limit breaks the process instead of shifting
// later answers. The "process" is a stand-in whose output pipe this target
// writes the replies into.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "exifdriver/exiftool.h"
#include "fuzz_check.h"

namespace {

constexpr std::string_view kReady = "{ready}\n";
constexpr size_t kChunk = 4096;  // what one read takes: the initial buffer
// Over it only with a long padding and a long input: a new process is slow.
constexpr size_t kMaxReply = 12000;

struct Stand {
  std::string dir;
  std::string file;  // an existing file to ask about
  int out = -1;      // the stand-in's output pipe, written by this target
  std::unique_ptr<exifdriver::Exiftool> tool;

  Stand() {
    char tmpl[] = "/tmp/exiftool-fuzz-XXXXXX";
    FUZZ_CHECK(::mkdtemp(tmpl) != nullptr);
    dir = tmpl;
    // It drains the requests and writes nothing: its standard error is the
    // merged output pipe, which this target opens and writes the replies
    // into, so no other process has to run for a reply to arrive.
    std::string script = dir + "/exiftool";
    std::string text = "#!/bin/sh\nexec cat >/dev/null\n";
    int fd = ::open(script.c_str(), O_WRONLY | O_CREAT, 0700);
    FUZZ_CHECK(fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()));
    ::close(fd);
    file = dir + "/photo.jpg";
    fd = ::open(file.c_str(), O_WRONLY | O_CREAT, 0600);
    ::close(fd);
    std::string path = dir + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "");
    ::setenv("PATH", path.c_str(), 1);
    Start();
  }

  void Start() {
    if (out >= 0) ::close(out);
    tool.reset();
    auto made = exifdriver::Exiftool::New({exifdriver::Buffer(kChunk, kMaxReply)});
    FUZZ_CHECK(made);
    tool = std::move(*made);
    auto pid = tool->GetPidInfo();
    FUZZ_CHECK(pid);
    out = ::open(("/proc/" + std::to_string(pid->Pid) + "/fd/2").c_str(), O_WRONLY);
    FUZZ_CHECK(out >= 0);
  }

  void Write(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::write(out, bytes.data(), bytes.size());
      FUZZ_CHECK(n > 0);
      bytes.remove_prefix(static_cast<size_t>(n));
    }
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
  static Stand stand;
  if (size < 2 || size > 4096) return 0;
  // Leading blanks move the markers across read boundaries; JSON ignores them.
  size_t pad = (size_t{data[0]} << 8 | data[1]) & 0x1FFF;
  std::string out(pad, ' ');
  out.append(fuzz::Bytes(data + 2, size - 2));
  out.append(kReady);

  std::vector<std::string_view> replies;
  for (std::string_view rest = out; !rest.empty();) {
    size_t at = rest.find(kReady);
    replies.push_back(rest.substr(0, at));
    rest.remove_prefix(at + kReady.size());
  }
  stand.Write(out);
  for (std::string_view reply : replies) {
    auto got = stand.tool->ExtractMetadata({stand.file});
    FUZZ_CHECK(got.size() == 1 && got[0].File == stand.file);
    if (reply.size() > kMaxReply) {
      FUZZ_CHECK(got[0].Err && got[0].Err->Is(exifdriver::ErrBufferTooSmall()) && stand.tool->Broken());
      // Broken already killed the process; a new one starts clean.
      stand.Start();
      return 0;
    }
    FUZZ_CHECK(!stand.tool->Broken());
    nlohmann::json want = nlohmann::json::parse(reply, nullptr, false);
    bool usable = !want.is_discarded() && want.is_array() && !want.empty() && want[0].is_object();
    FUZZ_CHECK(usable != got[0].Err.has_value());
    if (usable) FUZZ_CHECK(got[0].Fields == want[0]);
  }
  return 0;
}
