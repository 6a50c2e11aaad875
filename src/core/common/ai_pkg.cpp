#include "core/common/ai_pkg.h"

#include <algorithm>
#include <array>

namespace common {

namespace {

constexpr std::array<AIPkg, 4> kAIPkgs{{
    {"General", kAIPkgTypeFace, kAIPkgGeneralMD5},
    {"GeneralV1.0.1", kAIPkgTypeFace, kAIPkgGeneralV101MD5},
    {"Medium", kAIPkgTypeImgTxtRec, kAIPkgMediumMD5},
    {"Large", kAIPkgTypeImgTxtRec, kAIPkgLargeMD5},
}};

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualFold(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) { return Lower(x) == Lower(y); });
}

}  // namespace

std::span<const AIPkg> AIPkgs() { return kAIPkgs; }

std::optional<AIPkg> FindAIPkgByMD5(std::string_view digest) {
  for (const AIPkg& pkg : kAIPkgs)
    if (EqualFold(pkg.MD5, digest)) return pkg;
  return std::nullopt;
}

}  // namespace common
