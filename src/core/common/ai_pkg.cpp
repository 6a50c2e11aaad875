/*
 * Finds a model package by comparing an archive digest with a constexpr table, scanned in table
 * order.
 */
#include "core/common/ai_pkg.h"

#include <array>

#include "hubutils/strings/ascii.h"

namespace common {

namespace {

constexpr std::array<AIPkg, 4> kAIPkgs{{
    {"General", kAIPkgTypeFace, kAIPkgGeneralMD5},
    {"GeneralV1.0.1", kAIPkgTypeFace, kAIPkgGeneralV101MD5},
    {"Medium", kAIPkgTypeImgTxtRec, kAIPkgMediumMD5},
    {"Large", kAIPkgTypeImgTxtRec, kAIPkgLargeMD5},
}};

}  // namespace

// The span views static storage, so callers may keep it for the life of the program.
std::span<const AIPkg> AIPkgs() { return kAIPkgs; }

std::optional<AIPkg> FindAIPkgByMD5(std::string_view digest) {
  for (const AIPkg& pkg : kAIPkgs)
    if (hubutils::strings::EqualFold(pkg.MD5, digest)) return pkg;
  return std::nullopt;
}

}  // namespace common
