// The volume and owner checks of absolute paths: a path taken for one's own
// never lies, once cleaned, in another user's folder.
#include <fuzzer/FuzzedDataProvider.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/common/path_check.h"
#include "fuzz_check.h"

namespace {

// Components of the lexically normal form, or nothing when it climbs out.
std::vector<std::string> Components(const std::string& path, bool* climbs) {
  std::vector<std::string> out;
  *climbs = false;
  // Climbing is counted on the raw path, because normalizing drops a ".." at the root and would
  // hide it: "/vol1/../../x" runs through depth 1, 0, -1 and sets climbs, yet its normal form is
  // just "/x".
  int depth = 0;
  for (const auto& part : std::filesystem::path(path)) {
    std::string p = part.string();
    if (p == "/" || p.empty() || p == ".") continue;
    if (p == "..") {
      if (--depth < 0) *climbs = true;
      continue;
    }
    ++depth;
  }
  for (const auto& part : std::filesystem::path(path).lexically_normal()) {
    std::string p = part.string();
    if (p != "/" && !p.empty() && p != ".") out.push_back(p);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
  FuzzedDataProvider in(data, size);
  uint32_t uid = in.ConsumeIntegral<uint32_t>();
  std::string other = in.ConsumeRandomLengthString(256);
  std::string path = in.ConsumeRemainingBytesAsString();

  bool valid = common::IsValidDir(path);
  bool nul = path.find('\0') != std::string::npos;
  bool climbs = false;
  std::vector<std::string> parts = Components(path, &climbs);
  if (nul || climbs) {
    // A path with a NUL or a climb must be refused by the volume checks, even when compared with
    // itself, while IsOthersDir must answer true, so that a caller denying access on it also
    // denies these.
    FUZZ_CHECK(!valid && !common::IsSystemVol(path) && !common::IsSharedDir(path) &&
               !common::IsRemovableVolume(path) && !common::AreInSameVolume(path, path));
    FUZZ_CHECK(common::IsOthersDir(path, uid));
    return 0;
  }
  if (common::IsSystemVol(path) || common::IsSharedDir(path) || common::IsRemovableVolume(path)) FUZZ_CHECK(valid);
  if (valid) FUZZ_CHECK(parts[0].starts_with("vol"));
  // Ownership is judged on the cleaned parts: for uid 1000, "/vol1/1000/../1001" becomes {vol1,
  // 1001} and must count as another's. Paths with fewer than two parts, or under a first part
  // starting with "vol0", are exempt.
  if (valid && !common::IsOthersDir(path, uid) && parts.size() >= 2 && !parts[0].starts_with("vol0")) {
    FUZZ_CHECK(parts[1] == std::to_string(uid));
  }
  FUZZ_CHECK(common::AreInSameVolume(path, other) == common::AreInSameVolume(other, path));
  if (common::AreInSameVolume(path, other)) FUZZ_CHECK(common::AreInSameVolume(path, path));
  return 0;
}
