#pragma once
// The answers of the upload notices. Plain values; their JSON keeps the keys
// in the order written here.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace vo {

// One file's outcome: a success has Id and FileName, a failure Error and
// ErrorCode. Keys whose value is empty or 0 are left out.
struct UploadItemResult {
  int64_t Id = 0;  // the user photo
  std::string FileName;
  std::string Error;
  int64_t ErrorCode = 0;
  int64_t AlbumId = 0;
  std::string AlbumName;

  bool operator==(const UploadItemResult&) const = default;
};

// {"id", "fileName", "error", "errorCode", "albumId", "albumName"}.
inline void to_json(nlohmann::ordered_json& j, const UploadItemResult& r) {
  j = nlohmann::ordered_json::object();
  if (r.Id != 0) j["id"] = r.Id;
  if (!r.FileName.empty()) j["fileName"] = r.FileName;
  if (!r.Error.empty()) j["error"] = r.Error;
  if (r.ErrorCode != 0) j["errorCode"] = r.ErrorCode;
  if (r.AlbumId != 0) j["albumId"] = r.AlbumId;
  if (!r.AlbumName.empty()) j["albumName"] = r.AlbumName;
}

// The answer of an upload notice: the counts of the album step when it ran,
// else of the files (PhotoUploadService::BatchHandle); the album fields are
// 0 and empty when no album step ran.
struct BatchUploadResult {
  std::vector<UploadItemResult> List;
  int64_t SuccessCount = 0;
  int64_t RepeatCount = 0;
  int64_t AlbumId = 0;
  std::string AlbumName;
  std::string CurrentUploadDir;

  bool operator==(const BatchUploadResult&) const = default;
};

// {"list", "successCount", "repeatCount", "albumId", "albumName",
// "currentUploadDir"}; "list" is [] when empty.
inline void to_json(nlohmann::ordered_json& j, const BatchUploadResult& r) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const UploadItemResult& item : r.List) list.push_back(item);
  j = nlohmann::ordered_json{{"list", std::move(list)},         {"successCount", r.SuccessCount},
                             {"repeatCount", r.RepeatCount},    {"albumId", r.AlbumId},
                             {"albumName", r.AlbumName},        {"currentUploadDir", r.CurrentUploadDir}};
}

}  // namespace vo
