/*
 * Answers folder-view requests from database rows and, for sub-folders, from the file store's
 * listing. Sub-folder and cover requests clean the path and settle the caller's right to it before
 * anything is listed, read or stored for it. ListFolderCover does this once for the parent folder,
 * then hands the joined paths to the two cover reads, which take paths as given. It pairs their
 * answers by index, so both must return one entry per path asked for, in the same order. The
 * object's only member is the reference to the pool that removes stale cover rows apart from the
 * answer.
 */
#include "core/service/folder_view_service.h"

#include <algorithm>
#include <exception>
#include <optional>
#include <unordered_map>
#include <utility>

#include "core/common/path_check.h"
#include "core/model/converter/user_photo_converter.h"
#include "core/service/background_pool.h"
#include "core/service/path_access.h"
#include "core/service/user_photo_tag_service.h"
#include "core/storage/dao/folder_cover.h"
#include "core/storage/dao/photo.h"
#include "core/storage/dao/user_folder.h"
#include "core/storage/dao/user_photo.h"
#include "hublog/log.h"
#include "hubmodel/bizerror/bizerror.h"
#include "veskrpc/filestor_api.h"

namespace service {
namespace {

namespace bizerror = hubmodel::bizerror;

// The file store's listing type of the folder view.
constexpr int64_t kFolderViewListing = 1;

// `dir` joined with `name`, cleaned; none when it does not clean.
std::optional<std::string> JoinPath(const std::string& dir, const std::string& name) {
  // For the root, "/" and "photos" give "//photos", which cleaning turns into "/photos".
  return common::CleanPath(dir + "/" + name);
}

// Each path once, in first-seen order: a fragmented read must not return
// the rows of a path twice.
std::vector<std::string> Distinct(std::span<const std::string> paths) {
  // Each path is compared with those already kept, so the cost grows with the square of the list:
  // 100 different paths take 4950 comparisons.
  std::vector<std::string> out;
  for (const std::string& p : paths) {
    if (std::find(out.begin(), out.end(), p) == out.end()) out.push_back(p);
  }
  return out;
}

// The rows grouped by path, laid out in the order of `paths`.
CoversByPath InPathOrder(std::span<const std::string> paths,
                         const std::unordered_map<std::string, std::vector<vo::ThumbnailInfo>>& byPath) {
  CoversByPath out;
  out.reserve(paths.size());
  for (const std::string& p : paths) {
    auto found = byPath.find(p);
    // The rows are copied, not moved, because a path may be asked for twice: for {"/a", "/b",
    // "/a"} the first and third entries are equal. A path without rows gets an empty entry, which
    // keeps the result aligned with the paths by index.
    out.push_back(found == byPath.end() ? std::vector<vo::ThumbnailInfo>{} : found->second);
  }
  return out;
}

std::string PathsText(std::span<const std::string> paths) {
  std::string out = "[";
  for (const std::string& p : paths) {
    // The length is 1 only while the bracket stands alone, so no space precedes the first path:
    // "/a" and "/b" give "[/a /b]".
    if (out.size() > 1) out += ' ';
    out += p;
  }
  return out + "]";
}

}  // namespace

FolderViewService& FolderViewService::Instance() {
  // Built on the first call; the language makes that initialization happen once even when several
  // threads arrive together.
  static FolderViewService instance(BackgroundPool());
  return instance;
}

FolderViewService::FolderViewService(hubutils::pool::WorkerPool& cleanups) : cleanups_(cleanups) {}

hubmodel::Result<FolderFileList> FolderViewService::GetFileList(int64_t userId, const std::string& folderPath,
                                                                int sortType, bool desc, int64_t limit,
                                                                int64_t offset) const {
  FolderFileList out;
  // The count takes neither limit nor offset, so a page past the end still reports the full number
  // with an empty list.
  out.Total = dao::UserPhotoDao.CountUserPhotoByFileDir(userId, folderPath);
  const std::vector<bo::UserPhoto> page =
      dao::UserPhotoDao.ListUserPhotoByFileDir(userId, folderPath, sortType, desc, limit, offset);
  std::vector<int64_t> ids;
  ids.reserve(page.size());
  for (const bo::UserPhoto& p : page) ids.push_back(p.Id);
  // One read fetches the tags of the whole page, keyed by user photo id, instead of one read per
  // photo.
  auto tags = UserPhotoTagService::BatchGetTags(ids);
  if (!tags) {
    hublog::Errorf("get user tag list err: %s", tags.error());
    return hubmodel::Fail(tags.error());
  }
  out.List.reserve(page.size());
  for (const bo::UserPhoto& p : page) {
    auto found = tags->find(p.Id);
    // A photo missing from the tag map keeps this empty span and is still listed. The span only
    // points into the map, which must stay alive until the item is converted.
    std::span<const entity::UserTag> photoTags;
    if (found != tags->end()) photoTags = found->second;
    // A row the converter gives nothing for is skipped, so the list can be shorter than the page
    // while Total stays as counted.
    if (auto item = converter::ConvertUserPhotoBo2UserPhotoFolderViewItemVo(&p, photoTags)) {
      out.List.push_back(std::move(*item));
    }
  }
  return out;
}

hubmodel::Result<FolderList> FolderViewService::GetFolderList(int64_t userId, uint32_t nasUid,
                                                              const std::string& folderPath, bool reverse) const {
  // The raw text would let "/vol1/photos/../../vol1/1001" pass for
  // "/vol1/photos", and a byte prefix "/vol1/photos2" for it too.
  const std::optional<std::string> path = common::CleanPath(folderPath);
  if (!path) return hubmodel::Fail(bizerror::ErrNotExistOrNoPermission);
  const std::vector<entity::UserFolder> folders = dao::UserFolderDao.ListByUserId(userId);
  // A user without library folders is refused too, since any_of over an empty list is false.
  const bool inLibrary = std::any_of(folders.begin(), folders.end(), [&](const entity::UserFolder& f) {
    return common::PathWithin(*path, f.FolderPath);
  });
  if (!inLibrary) return hubmodel::Fail(bizerror::ErrNotExistOrNoPermission);

  // The library test above goes by the user's own folders; the listing is made for the NAS uid.
  // Its error goes to the log only, and the caller gets the same answer as for a path outside the
  // library.
  auto entries = veskrpc::FilestorApi.GetFileList(static_cast<int32_t>(nasUid), *path, "", kFolderViewListing);
  if (!entries) {
    hublog::Errorf("get file list uid:%d path:%s err: %s", nasUid, *path, entries.error());
    return hubmodel::Fail(bizerror::ErrNotExistOrNoPermission);
  }
  FolderList out;
  out.List.reserve(entries->size());
  for (const veskrpc::FileInfo& e : *entries) {
    if (auto joined = JoinPath(*path, e.Name)) out.List.push_back({e.Name, std::move(*joined)});
  }
  vo::FolderViewNaturalSort{out.List, reverse}.Sort();
  // Counted after the loop, so an entry whose joined path did not clean is in neither the list nor
  // the number.
  out.Total = static_cast<int64_t>(out.List.size());
  return out;
}

hubmodel::Result<std::vector<vo::FolderCover>> FolderViewService::ListFolderCover(
    int64_t userId, uint32_t nasUid, const std::string& currentPath, std::span<const std::string> dirNames) const {
  // Covers are stored by path for everyone: only the folders right below
  // one the user may read are asked about.
  const std::optional<std::string> current = common::CleanPath(currentPath);
  // An empty list of names passes this test and ends in an empty answer once the folder is judged.
  // Names must be single components, or "../x" would reach beyond the folder that is judged below.
  if (!current || !std::all_of(dirNames.begin(), dirNames.end(), common::IsOneComponent)) {
    return hubmodel::Fail(bizerror::ErrBadRequest);
  }
  // Only the verdict is used; the judged path and its open folder are dropped at once. Judge
  // refuses "/" because it has no last component, so the root cannot be the current path here.
  if (auto judged = JudgedPath::Judge(nasUid, *current, hasFileReadAccess, JudgedPath::Last::kFollow); !judged) {
    hublog::Errorf("ListFolderCover uid:%d path:%s refused: %s", nasUid, currentPath, judged.error());
    return hubmodel::Fail(bizerror::ErrNotExistOrNoPermission);
  }
  std::vector<std::string> paths;
  paths.reserve(dirNames.size());
  for (const std::string& name : dirNames) {
    std::optional<std::string> joined = JoinPath(*current, name);
    if (!joined) return hubmodel::Fail(bizerror::ErrBadRequest);
    paths.push_back(std::move(*joined));
  }
  auto chosen = GetDiyFolderCover(paths);
  if (!chosen) {
    hublog::Errorf("GetDiyFolderCover err: %s", chosen.error());
    return hubmodel::Fail(chosen.error());
  }
  auto defaults = ListDefaultFolderCover(userId, paths);
  if (!defaults) {
    hublog::Errorf("ListDefaultFolderCover err: %s", defaults.error());
    return hubmodel::Fail(defaults.error());
  }
  std::vector<vo::FolderCover> out;
  out.reserve(paths.size());
  for (size_t i = 0; i < paths.size(); ++i) {
    // Moving out by index relies on both reads having returned exactly paths.size() entries. Each
    // element is visited once, so nothing moved from is read again.
    out.push_back({std::move(paths[i]), std::move((*chosen)[i]), std::move((*defaults)[i])});
  }
  return out;
}

hubmodel::Result<CoversByPath> FolderViewService::GetDiyFolderCover(std::span<const std::string> folderPaths) const {
  // The database sees each path once, while InPathOrder at the end works on the original list and
  // so restores repeats.
  const std::vector<std::string> distinct = Distinct(folderPaths);
  auto rows = dao::FolderCoverDao.ListFolderCover(distinct);
  if (rows.err) {
    hublog::Errorf("list cover path:%s err: %s", PathsText(distinct), *rows.err);
    return hubmodel::Fail(*rows.err);
  }
  std::unordered_map<std::string, std::vector<vo::ThumbnailInfo>> byPath;
  std::vector<int64_t> gone;
  for (bo::FolderCoverWithUUID& row : rows.rows) {
    // An empty UUID has two meanings, told apart by the id. Rows (7, "ab"), (0, "") and (9, "")
    // keep 7 as a photo and 0 as the explicit empty cover, while 9 has lost its photo and goes to
    // the clean-up.
    if (!row.UUID.empty() || row.UserPhotoId == 0) {
      byPath[row.FolderPath].push_back({row.UserPhotoId, std::move(row.UUID)});
    } else {
      gone.push_back(row.UserPhotoId);
    }
  }
  if (!gone.empty()) {
    try {
      // The task owns the ids by move and captures nothing else, so it can run after this call has
      // returned.
      cleanups_.Submit([gone = std::move(gone)] {
        if (auto st = dao::FolderCoverDao.CleanInvalidCoverByUserPhotoId(gone); !st) {
          hublog::Errorf("clean invalid cover err:%s", st.error());
        }
      });
    } catch (const std::exception& e) {
      // No thread for the clean-up: the rows stay until the next listing.
      hublog::Errorf("clean invalid cover err:%s", e.what());
    }
  }
  return InPathOrder(folderPaths, byPath);
}

hubmodel::Result<CoversByPath> FolderViewService::ListDefaultFolderCover(
    int64_t userId, std::span<const std::string> folderPaths) const {
  const std::vector<std::string> distinct = Distinct(folderPaths);
  // Rows are chosen by user as well as by path, so two users can get different default covers for
  // one folder. Every row returned is kept, so the limit per path has to come from the query.
  auto rows = dao::PhotoDao.ListPhotoThumbInfoByDir(userId, distinct);
  if (!rows) {
    hublog::Errorf("ListDefaultFolderCover error:%v", rows.error());
    return hubmodel::Fail(rows.error());
  }
  std::unordered_map<std::string, std::vector<vo::ThumbnailInfo>> byPath;
  for (bo::ThumbInfo& row : *rows) byPath[row.FileDir].push_back({row.Id, std::move(row.UUID)});
  return InPathOrder(folderPaths, byPath);
}

hubmodel::Status FolderViewService::SetFolderCover(int64_t userId, uint32_t nasUid, const std::string& folderPath,
                                                   std::span<const int64_t> ids) const {
  // Covers are read back by cleaned paths, so they are stored cleaned.
  const std::optional<std::string> path = common::CleanPath(folderPath);
  if (!path || !hasFileReadAccess(nasUid, *path)) return hubmodel::Fail(bizerror::ErrNotExistOrNoPermission);
  // Without an id above 0, as for [] or [0], there is no photo whose owner could be checked, and
  // the read is skipped.
  if (std::any_of(ids.begin(), ids.end(), [](int64_t id) { return id > 0; })) {
    const std::vector<entity::UserPhoto> photos = dao::UserPhotoDao.ListByIds(ids);
    for (const entity::UserPhoto& p : photos) {
      // One photo of another user refuses the whole request before anything is written.
      if (p.UserId != userId) return hubmodel::Fail(bizerror::ErrNotExistOrNoPermission);
    }
    // Only a request in which no id was found stops here: with ids [5, 9] and only 5 existing, the
    // write goes on with both ids.
    if (photos.empty()) return hubmodel::Fail(bizerror::ErrPhotoNotExist);
  }
  // The store refuses to replace covers by none: clearing them is a delete.
  hubmodel::Status st =
      ids.empty() ? dao::FolderCoverDao.DeleteFolderCover(*path) : dao::FolderCoverDao.SetFolderCover(*path, ids);
  if (!st) {
    hublog::Errorf("SetFolderCover err: %s", st.error());
    return st;
  }
  return {};
}

}  // namespace service
