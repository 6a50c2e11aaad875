// The thumbnail chain and the preview and frame extractions.
#include "core/util/ffmpeg/ffmpeg.h"
#include "core/util/image/image.h"
#include "core/util/libraw/libraw.h"
#include "hubutils/digest/md5.h"
#include "operation.h"

namespace vesk_call {
namespace {

using nlohmann::json;

// The chain asks the image service and reads file types through ExifTool;
// frames are cached.
constexpr const char* kChainSteps[] = {"diskcache.InitAfterConfigReady", "veskrpc.defaultInit",
                                       "exif.InitExifToolPool"};
constexpr const char* kFrameSteps[] = {"diskcache.InitAfterConfigReady"};
// LibRaw needs no client; it runs after the same set-up as the frames.
constexpr const char* kPreviewSteps[] = {"diskcache.InitAfterConfigReady"};

constexpr Param kGenerate[] = {
    {"src", Kind::Path}, {"dst", Kind::Path}, {"fileType", Kind::Text}, {"size", Kind::Int}};
constexpr Param kExport[] = {{"path", Kind::Path}};
constexpr Param kScreenShot[] = {{"path", Kind::Path}, {"seekTime", Kind::Text}};

// Extracted bytes are described, not printed.
json Describe(const std::string& bytes) {
  return {{"size", bytes.size()}, {"md5", hubutils::digest::Md5Hex(bytes)}};
}

Outcome Generate(const Args& a) {
  // The service runs image::Init in a start-up step of its own, after the
  // registered functions.
  try {
    image::Init();
  } catch (const hubmodel::Error& e) {
    return hubmodel::Fail(e);
  }
  auto r = image::generateThumbWithMinBorderSize(a.Text(0), a.Text(1), a.Text(2), static_cast<int>(a.Int(3)));
  if (!r) return hubmodel::Fail(r.error());
  return json{{"originalWidth", r->OriginalWidth}, {"originalHeight", r->OriginalHeight},
              {"originalSize", r->OriginalSize}};
}

Outcome Export(const Args& a) {
  auto r = libraw::ExportEmbeddedImageBuffer(a.Text(0));
  if (!r) return hubmodel::Fail(r.error());
  return Describe(*r);
}

Outcome ScreenShot(const Args& a) {
  auto r = ffmpeg::GetScreenShotByTime(a.Text(0), a.Text(1));
  if (!r) return hubmodel::Fail(r.error());
  return Describe(*r);
}

constexpr Operation kOperations[] = {
    {"generateThumbWithMinBorderSize", kChainSteps, kGenerate, Generate},
    {"ExportEmbeddedImageBuffer", kPreviewSteps, kExport, Export},
    {"GetScreenShotByTime", kFrameSteps, kScreenShot, ScreenShot},
};

}  // namespace

std::span<const Operation> ImageOperations() { return kOperations; }

}  // namespace vesk_call
