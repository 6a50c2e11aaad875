#pragma once
// The views of the folder view: the sub-folders of a folder and the covers
// of folders. Plain values; their JSON keeps the keys in the order written
// here, and every list is written as [] when empty, never null.

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <vector>

#include "core/model/vo/json_object.h"

namespace vo {

// One entry of a folder: its name and the folder path joined with it.
struct FolderViewItem {
  std::string Name;
  std::string Path;

  bool operator==(const FolderViewItem&) const = default;
};

// One cover photo: the user photo id and the photo's UUID, from which the
// client builds thumbnail addresses. An explicitly empty cover is {0, ""}.
struct ThumbnailInfo {
  int64_t Id = 0;
  std::string UUID;

  bool operator==(const ThumbnailInfo&) const = default;
};

// The covers of one folder: those chosen for its path and those picked from
// the user's photos in it.
struct FolderCover {
  std::string DirPath;
  std::vector<ThumbnailInfo> Cover;
  std::vector<ThumbnailInfo> DefaultCover;

  bool operator==(const FolderCover&) const = default;
};

// Folder-view items in the natural order of their names (common::Compare),
// as a sortable sequence: Less(i, j) puts item i before item j, or item j
// before item i when Reverse is set. Sort is stable, so equal names keep
// the order they came in either way, and it stays within the items even
// where the natural order is not transitive. The items are the caller's.
struct FolderViewNaturalSort {
  std::span<FolderViewItem> Data;
  bool Reverse = false;

  size_t Len() const { return Data.size(); }
  bool Less(size_t i, size_t j) const;
  void Swap(size_t i, size_t j);
  void Sort();
};

inline void to_json(nlohmann::ordered_json& j, const FolderViewItem& v) {
  JsonObject(j, 2).Add("name", v.Name).Add("path", v.Path);
}

inline void to_json(nlohmann::ordered_json& j, const ThumbnailInfo& v) {
  JsonObject(j, 2).Add("id", v.Id).Add("uuid", v.UUID);
}

inline void to_json(nlohmann::ordered_json& j, const FolderCover& v) {
  JsonObject(j, 3)
      .Add("dirPath", v.DirPath)
      .Add("cover", nlohmann::ordered_json(v.Cover))
      .Add("defaultCover", nlohmann::ordered_json(v.DefaultCover));
}

}  // namespace vo
