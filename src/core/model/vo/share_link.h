#pragma once
// An album share link as its owner sees it. A plain value.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

namespace vo {

struct ShareLink {
  int64_t Id = 0;
  std::string Name;
  std::string TaskId;  // the share id of the share-link service
  int64_t Owner = 0;
  int64_t AlbumId = 0;
  std::string Password;  // never shown: always empty
  int64_t ValidTo = 0;   // Unix seconds, 0 for no limit
  std::string Url;
  int64_t CoverId = 0;
  std::string CoverUUID;
  int Status = 0;  // 1 expired, else 0
  int64_t PhotoCount = 0;
  int64_t VideoCount = 0;
  int64_t AlbumCategory = 0;
  int64_t DisplayType = 0;

  bool operator==(const ShareLink&) const = default;
};

inline void to_json(nlohmann::ordered_json& j, const ShareLink& v) {
  j = nlohmann::ordered_json{{"id", v.Id},
                             {"name", v.Name},
                             {"taskId", v.TaskId},
                             {"owner", v.Owner},
                             {"albumId", v.AlbumId},
                             {"password", v.Password},
                             {"validTo", v.ValidTo},
                             {"url", v.Url},
                             {"coverId", v.CoverId},
                             {"coverUUID", v.CoverUUID},
                             {"status", v.Status},
                             {"photoCount", v.PhotoCount},
                             {"videoCount", v.VideoCount},
                             {"albumCategory", v.AlbumCategory},
                             {"displayType", v.DisplayType}};
}

}  // namespace vo
