#pragma once
// The official AI model packages the model installation accepts, known by
// the MD5 digest of their archive. A fixed table: thread-safe.

#include <optional>
#include <span>
#include <string_view>

namespace common {

inline constexpr std::string_view kAIPkgTypeFace = "face";
inline constexpr std::string_view kAIPkgTypeImgTxtRec = "img-txt-rec";

// Placeholders, not the digests of the official package archives: until the
// published values are filled in here, no real package file is recognised
// (FindAIPkgByMD5 finds only a file made to match these).
inline constexpr std::string_view kAIPkgGeneralMD5 = "ffd0fb4a97ac7b7932ab1ad4b35fff6b";
inline constexpr std::string_view kAIPkgGeneralV101MD5 = "7d5e8bd4c2b3a7c58a8c5af3c2a8b20e";
inline constexpr std::string_view kAIPkgMediumMD5 = "6d0ffa5130aa89e9a1c4eb18301045b1";
inline constexpr std::string_view kAIPkgLargeMD5 = "7bd19a0419aab0433461a44efff19c6d";

struct AIPkg {
  std::string_view ModelName;
  std::string_view ModelType;  // kAIPkgTypeFace or kAIPkgTypeImgTxtRec
  std::string_view MD5;        // 32 lower-case hexadecimal digits
};

// The four known packages: "General", "GeneralV1.0.1" (face), "Medium",
// "Large" (image and text vectors).
std::span<const AIPkg> AIPkgs();

// The first package whose MD5 equals `digest` regardless of letter case;
// std::nullopt for a file that is no known package.
std::optional<AIPkg> FindAIPkgByMD5(std::string_view digest);

}  // namespace common
