#pragma once
// Browsing the library by folders: the user's photos directly in a folder,
// the sub-folders of a folder inside the user's library folders, and the
// covers of folders (chosen ones, shared by every user of the folder path,
// and default ones from the user's own photos).
//
// Paths of sub-folder listings and covers are cleaned lexically ("/" in
// front, "." and repeated "/" gone, ".." applied); a path whose ".." climbs
// above the root is refused. A folder lies in a library folder on whole
// components: /vol1/photos2 is not inside /vol1/photos.
//
// Thread-safe: every operation may be called from any thread. Database
// failures of the photo count and page, the folder list and the photo
// owners raise (the hubmodel::Error) to the caller; every other failure is
// returned.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/model/vo/folder_view.h"
#include "core/model/vo/user_photo.h"
#include "hubmodel/error.h"
#include "hubutils/pool/worker_pool.h"

namespace service {

// One page of a folder's photos and the number of them in all.
struct FolderFileList {
  std::vector<vo::UserPhotoFolderViewItem> List;
  int64_t Total = 0;
};

// The sub-folders of a folder and their number.
struct FolderList {
  std::vector<vo::FolderViewItem> List;
  int64_t Total = 0;
};

// Covers per folder path, in the order of the paths asked for.
using CoversByPath = std::vector<std::vector<vo::ThumbnailInfo>>;

class FolderViewService {
 public:
  // The process-wide service; its clean-ups run on BackgroundPool().
  static FolderViewService& Instance();
  // `cleanups` runs the removal of covers whose photo is gone; it must
  // outlive the service.
  explicit FolderViewService(hubutils::pool::WorkerPool& cleanups);

  // The user's photos whose directory is exactly `folderPath`: `limit` rows
  // from `offset`, ordered by file type (sortType 1), file name (2), file
  // size (3) or date-time (any other), descending when `desc`, each with its
  // tags; Total counts them all. A failing tag read is logged ("get user tag
  // list err: %s") and returned.
  hubmodel::Result<FolderFileList> GetFileList(int64_t userId, const std::string& folderPath, int sortType, bool desc,
                                               int64_t limit, int64_t offset) const;

  // The entries of `folderPath` as the file store lists them for `nasUid`,
  // each {name, cleaned path joined with the name}, in natural order of the
  // names (reversed when `reverse`). 4023 "不存在或无权限" for a path that
  // does not clean or lies in none of the user's library folders, and for a
  // failed listing (logged "get file list uid:%d path:%s err: %s").
  hubmodel::Result<FolderList> GetFolderList(int64_t userId, uint32_t nasUid, const std::string& folderPath,
                                             bool reverse) const;

  // One cover per name, in order, for `currentPath` joined with the name:
  // the chosen covers of that path (GetDiyFolderCover) and up to four of the
  // user's photos in it (ListDefaultFolderCover). 400 "bad request" when
  // `currentPath` does not clean or a name is not one component; 4023 when
  // `nasUid` may not read `currentPath` where it leads (JudgedPath); the
  // errors of the two reads (logged "GetDiyFolderCover err: %s",
  // "ListDefaultFolderCover err: %s").
  hubmodel::Result<std::vector<vo::FolderCover>> ListFolderCover(int64_t userId, uint32_t nasUid,
                                                                 const std::string& currentPath,
                                                                 std::span<const std::string> dirNames) const;
  // The chosen covers of each path, in row order: a cover of user photo 0
  // is {0, ""}; one whose user photo or photo is gone is left out, and a
  // background task removes the cover rows of those user photos (a failure
  // logged "clean invalid cover err:%s"); the answer does not wait for it.
  // A read failure is logged ("list cover path:%s err: %s") and returned.
  hubmodel::Result<CoversByPath> GetDiyFolderCover(std::span<const std::string> folderPaths) const;
  // Up to four of the user's photos with thumbnails in each path. A read
  // failure is logged ("ListDefaultFolderCover error:%v") and returned.
  hubmodel::Result<CoversByPath> ListDefaultFolderCover(int64_t userId, std::span<const std::string> folderPaths) const;

  // Replaces the chosen covers of `folderPath` (cleaned) by `ids`, in
  // order; no ids bring the default cover back, [0] is an explicit empty
  // cover. 4023 "不存在或无权限" when the path does not clean or `nasUid` may
  // not read it, and, once any id is above 0, when one of the ids is another
  // user's photo; 4004 "图片不存在" when then none of them exists. A failing
  // write changes nothing and is logged ("SetFolderCover err: %s") and
  // returned.
  hubmodel::Status SetFolderCover(int64_t userId, uint32_t nasUid, const std::string& folderPath,
                                  std::span<const int64_t> ids) const;

 private:
  hubutils::pool::WorkerPool& cleanups_;
};

}  // namespace service
