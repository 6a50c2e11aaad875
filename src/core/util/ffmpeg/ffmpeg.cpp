#include "core/util/ffmpeg/ffmpeg.h"

#include <filesystem>
#include <optional>
#include <vector>

#include "core/util/diskcache/diskcache.h"
#include "core/util/fileutil/fileutil.h"
#include "hubfmt/printf.h"
#include "hubutils/permits/permits.h"
#include "hubutils/process/child.h"

namespace ffmpeg {
namespace {

using hubmodel::Error;
using hubmodel::Fail;
namespace process = hubutils::process;

hubutils::permits::Permits& Pool() {
  static hubutils::permits::Permits permits(hubutils::permits::AvailableProcessors() / 2);
  return permits;
}

std::optional<std::string> CacheKey(const std::string& path, const std::string& seekTime) {
  int64_t modTime = fileutil::GetFileModTime(path);
  if (modTime <= 0) return std::nullopt;
  return hubfmt::Sprintf("%s-%s-%d", fileutil::GetFilePathHash(path), seekTime, modTime);
}

// FFmpeg opens its input as a URL and picks the demuxer by content, so a
// playlist named ".mp4" could reach the network: only the file protocol is
// allowed, and the path is given as a file URL.
std::vector<std::string> Arguments(const std::string& path, const std::string& seekTime) {
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(path, ec);
  std::string input = "file:" + (ec ? path : absolute.string());
  if (seekTime.empty()) {
    return {"ffmpeg", "-protocol_whitelist", "file", "-i", input, "-threads", "1", "-v", "quiet", "-vf",
            "select='eq(n,0)", "-vframes", "1", "-f", "image2pipe", "-"};
  }
  return {"ffmpeg", "-ss", seekTime, "-protocol_whitelist", "file", "-i", input, "-an", "-threads", "1",
          "-v", "quiet", "-vframes", "1", "-f", "image2pipe", "-"};
}

}  // namespace

hubmodel::Result<std::string> GetScreenShotByTime(const std::string& path, const std::string& seekTime) {
  std::optional<std::string> key = CacheKey(path, seekTime);
  if (key) {
    auto cached = diskcache::Get(*key);
    // An empty entry is no frame: older runs may have stored one.
    if (cached && *cached && !(*cached)->empty()) return std::move(**cached);
  }
  auto permit = Pool().Acquire();
  auto run = process::Run(Arguments(path, seekTime), process::Output::kSeparate);
  if (!run) return Fail(run.error());
  if (!process::Succeeded(run->status)) return Fail(Error("ffmpeg " + process::DescribeStatus(run->status)));
  // A seek past the last frame exits 0 without output.
  if (run->out.empty()) return Fail(Error("ffmpeg wrote no frame"));
  if (key) (void)diskcache::Set(*key, run->out);
  return std::move(run->out);
}

int PermitCount() { return Pool().Capacity(); }

}  // namespace ffmpeg
