// File identity hash, modification time, picture sizes and motion kinds.
#include <fmt/chrono.h>

#include "core/util/image/image.h"
#include "operation.h"

namespace vesk_call {
namespace {

using nlohmann::json;

// These read files only; they run after the configuration is ready, like
// every operation.
constexpr const char* kSteps[] = {"diskcache.InitAfterConfigReady"};

constexpr Param kPath[] = {{"path", Kind::Path}};
constexpr Param kMotion[] = {{"path", Kind::Path}, {"fileType", Kind::Text}, {"make", Kind::Text}};

// RFC 3339 in UTC with the file system's fraction of a second.
std::string TimeText(std::chrono::system_clock::time_point t) {
  // Rounding down, not toward zero, keeps the fraction from going negative before 1970: a quarter
  // second before the epoch becomes second -1 and 750000000 nanoseconds, printed as
  // 1969-12-31T23:59:59.750000000Z.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(t);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(t - seconds).count();
  // The fraction is padded to nine digits, so 5 ms is 5000000 and prints as .005000000; without
  // the padding it would read as half a second.
  return fmt::format("{:%FT%T}.{:09d}Z", seconds, nanos);
}

Outcome Hash(const Args& a) {
  auto r = image::GetFileHash(a.Text(0));
  if (!r) return hubmodel::Fail(r.error());
  return json{{"hash", *r}};
}

Outcome HashAndModTime(const Args& a) {
  auto r = image::GetFileHashAndModTime(a.Text(0));
  if (!r.Hash) return hubmodel::Fail(r.Hash.error());
  return json{{"hash", *r.Hash}, {"modTime", TimeText(*r.ModTime)}};
}

Outcome ModTime(const Args& a) {
  auto r = image::GetModTime(a.Text(0));
  if (!r) return hubmodel::Fail(r.error());
  return json{{"modTime", TimeText(*r)}};
}

// Takes the result itself, so the JPEG and GIF readers share one mapping and one error path; width
// and height are passed on as they came.
Outcome Size(hubmodel::Result<image::PixelSize> r) {
  if (!r) return hubmodel::Fail(r.error());
  return json{{"width", r->Width}, {"height", r->Height}};
}

Outcome JpegSize(const Args& a) { return Size(image::GetJpegDimensionsByHeader(a.Text(0))); }
Outcome GifSize(const Args& a) { return Size(image::GetGifSize(a.Text(0))); }

Outcome Motion(const Args& a) {
  // kMotion fixes the order: 0 is the path, 1 fileType, 2 make. All three are read as texts, so a
  // mix-up would still compile.
  auto r = image::CheckMotionPhotoType(a.Text(0), a.Text(1), a.Text(2));
  if (!r) return hubmodel::Fail(r.error());
  return json{{"motionType", r->Type}, {"contentIdentifier", r->ContentIdentifier}};
}

constexpr Operation kOperations[] = {
    {"GetFileHash", kSteps, kPath, Hash},
    {"GetFileHashAndModTime", kSteps, kPath, HashAndModTime},
    {"GetModTime", kSteps, kPath, ModTime},
    {"GetJpegDimensionsByHeader", kSteps, kPath, JpegSize},
    {"GetGifSize", kSteps, kPath, GifSize},
    {"CheckMotionPhotoType", kSteps, kMotion, Motion},
};

}  // namespace

// Points into the constant table above, which lives as long as the program.
std::span<const Operation> FileIdentityOperations() { return kOperations; }

}  // namespace vesk_call
