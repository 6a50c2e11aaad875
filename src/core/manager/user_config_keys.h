#pragma once
// The per-user settings: every key of table user_config and its built-in
// default. A key has a row only once it was set; until then it reads as its
// default (empty for the keys without one). All values are text.

#include <array>
#include <string_view>

namespace manager {

// "keep" or "ignore": what uploads do with a file already in the library.
inline constexpr std::string_view kRepeatStrategy = "repeat_strategy";
// "skip", "overwrite" or empty: what file operations do with a taken name.
inline constexpr std::string_view kOverwriteStrategy = "overwrite_strategy";
inline constexpr std::string_view kAiFaceEnabled = "ai_face_enabled";
// Minimum face-detection confidence (float).
inline constexpr std::string_view kAiFaceDetConfidence = "ai_face_det_confidence";
// Clustering distance of faces (float).
inline constexpr std::string_view kAiFaceEps = "ai_face_eps";
// Minimum faces per person cluster (integer).
inline constexpr std::string_view kAiFaceMinSamples = "ai_face_min_samples";
inline constexpr std::string_view kAiSmartRecEnabled = "ai_smart_rec_enabled";
inline constexpr std::string_view kAiSmartRecCategoryEnabled = "ai_smart_rec_category_enabled";
inline constexpr std::string_view kAiSmartRecVideoEnabled = "ai_smart_rec_video_enabled";
inline constexpr std::string_view kAutoPlayLive = "auto_play_live";
// Similarity threshold of smart search (float).
inline constexpr std::string_view kAiSmartRecSimilarityThreshold = "ai_smart_rec_similarity_threshold";
// Last user photo id processed by smart recognition (integer), and for videos.
inline constexpr std::string_view kSmartRecLastUserPhotoId = "smart_rec_last_user_photo_id";
inline constexpr std::string_view kSmartRecVideoLastUserPhotoId = "smart_rec_video_last_user_photo_id";
// Strategy of the last duplicate check.
inline constexpr std::string_view kRepeatPhotoLastCheckStrategy = "repeat_photo_last_check_strategy";

struct UserConfigKey {
  std::string_view key;
  std::string_view defaultValue;
};

inline constexpr std::array<UserConfigKey, 14> kUserConfigKeys{{
    {kRepeatStrategy, "ignore"},
    {kOverwriteStrategy, ""},
    {kAiFaceEnabled, "false"},
    {kAiFaceDetConfidence, "0.65"},
    {kAiFaceEps, "0.36"},
    {kAiFaceMinSamples, "5"},
    {kAiSmartRecEnabled, "false"},
    {kAiSmartRecCategoryEnabled, "true"},
    {kAiSmartRecVideoEnabled, "false"},
    {kAutoPlayLive, "false"},
    {kAiSmartRecSimilarityThreshold, ""},
    {kSmartRecLastUserPhotoId, ""},
    {kSmartRecVideoLastUserPhotoId, ""},
    {kRepeatPhotoLastCheckStrategy, ""},
}};

// The built-in default of `key`; empty for a key without one or unknown.
constexpr std::string_view DefaultValue(std::string_view key) {
  for (const auto& k : kUserConfigKeys) {
    if (k.key == key) return k.defaultValue;
  }
  return {};
}

}  // namespace manager
