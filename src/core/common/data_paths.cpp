/*
 * Builds file paths and client URLs by formatting. Each path starts from DataDir, which reads the
 * setting anew, so nothing is cached between calls. Thumbnails and video frames are spread over
 * folders by a hash of their name, face crops by their id; writers and readers find the same file
 * only while these rules stay the same.
 */
#include "core/common/data_paths.h"

#include <filesystem>

#include "hubconfig/config.h"
#include "hubfmt/printf.h"
#include "veskrpc/filestor_api.h"

namespace common {
namespace {

// These paths are handed to other processes (the image service, the file
// store, the AI manager), which have working directories of their own: a
// relative setting is taken from ours.
std::string DataDir() {
  std::string dir = hubconfig::GetString("app.storage.data");
  // The empty test must come first, because front() on an empty string is undefined.
  if (dir.empty() || dir.front() == '/') return dir;
  std::error_code ec;
  std::filesystem::path cwd = std::filesystem::current_path(ec);
  // If the working directory cannot be read, the relative setting is returned as it is instead of
  // throwing.
  return ec ? dir : (cwd / dir).string();
}

std::string ImageUrl(int64_t id, std::string_view size, std::string_view uuid) {
  return hubfmt::Sprintf("/p/api/v1/stream/p/t/%d/%s/%s", id, size, uuid);
}

}  // namespace

// Overflow wraps modulo 2^32, as the hash requires. Reading bytes as unsigned char stops values
// from 0x80 up being sign-extended, which would change the hash and so the folder of existing
// files.
uint32_t Fnv1a32(std::string_view name) {
  uint32_t h = 0x811C9DC5u;
  for (unsigned char c : name) {
    h ^= c;
    h *= 0x01000193u;
  }
  return h;
}

// For "a" the hash is 0xE40C292C; its low four bits are 12, so the bucket is "13".
std::string GetBucket(std::string_view name) { return hubfmt::Sprintf("%02d", (Fnv1a32(name) & 15u) + 1); }

std::string GetThumbPath(std::string_view name, std::string_view size) {
  return hubfmt::Sprintf("%s/thumb/%s/%s/%s", DataDir(), size, GetBucket(name), name);
}

std::string GetThumbDir(std::string_view size) { return hubfmt::Sprintf("%s/thumb/%s", DataDir(), size); }

// Same folder as GetThumbDir("o"), so files from GetThumbPath with size "o" lie in its buckets.
std::string GetOriginalPhotoDir() { return hubfmt::Sprintf("%s/thumb/%s", DataDir(), "o"); }

std::string GetLivpTmpDir() { return hubfmt::Sprintf("%s/livp_tmp", DataDir()); }

std::string GetFacePath(int64_t userId, int64_t faceId) {
  // Folders count from "00" here, unlike GetBucket: face 35 of user 7 is face/7/03/35.jpeg.
  return hubfmt::Sprintf("%s/face/%d/%02d/%d.jpeg", DataDir(), userId, faceId % 16, faceId);
}

std::string GetFaceDir(int64_t userId) { return hubfmt::Sprintf("%s/face/%d", DataDir(), userId); }

std::string GetVideoFramePath(std::string_view name) {
  return hubfmt::Sprintf("%s/video-frame/%s/%s", DataDir(), GetBucket(name), name);
}

std::string GetClusterReqPath(int64_t runId, std::string_view prefix) {
  return hubfmt::Sprintf("%s/cluster/%s%dscanReq.json", DataDir(), prefix, runId);
}

// Pairs with GetClusterReqPath: the same run and prefix must be passed to both, as "mess" and 12
// give mess12scanReq.json and mess12scanOut.json.
std::string GetClusterRespPath(int64_t runId, std::string_view prefix) {
  return hubfmt::Sprintf("%s/cluster/%s%dscanOut.json", DataDir(), prefix, runId);
}

hubmodel::Result<float> GetMetaDiskRemainingGB() {
  auto usage = veskrpc::FilestorApi.GetDiskUsage(DataDir());
  if (!usage) return hubmodel::Fail(usage.error());
  // Dividing as double keeps the fraction: 1610612736 bytes give 1.5.
  return static_cast<float>(static_cast<double>(usage->DiskAvailable) / (1024.0 * 1024.0 * 1024.0));
}

std::string BuildImageMediumUrl(int64_t id, std::string_view uuid) { return ImageUrl(id, "m", uuid); }
std::string BuildImageSmallUrl(int64_t id, std::string_view uuid) { return ImageUrl(id, "s", uuid); }
std::string BuildImageXSUrl(int64_t id, std::string_view uuid) { return ImageUrl(id, "xs", uuid); }
std::string BuildImageXXSUrl(int64_t id, std::string_view uuid) { return ImageUrl(id, "xxs", uuid); }
std::string BuildImageOriginalUrl(int64_t id, std::string_view uuid) { return ImageUrl(id, "o", uuid); }
std::string BuildVideoUrl(int64_t id) { return hubfmt::Sprintf("/p/api/v1/stream/v/%d", id); }

}  // namespace common
