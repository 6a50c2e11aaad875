#pragma once
// The file manager's immediate operations, run inside the request with no
// file task: renaming one file or folder (records, library folders, device
// backup folders and album folder conditions kept in step), deleting a
// selection of files and folders, and the download of a selection through a
// one-use key.
//
// Names: `newName`, `oldDirName` and every `dirList` entry must be one path
// component (common::IsOneComponent), and
// `path` an absolute path, taken in its cleaned form. Nothing is looked at
// on disk before these checks pass.
//
// Locks: a rename takes the FileNameLock of the old and the new path (in
// byte order) and holds both paths in the set of paths in work
// (PathsInWork), so the file-monitor listener passes over its events; the
// photo locks of the record steps come after. Messages are sent from the
// background pool once every lock is released.
//
// `fileManage` is the one process-wide instance; it has no state. Every
// operation is safe from any thread.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/model/req/file_manage.h"
#include "core/service/path_access.h"
#include "hubmodel/error.h"
#include "hubutils/cache/expiring_cache.h"
#include "hubweb/context.h"

namespace service {

class FileManageService {
 public:
  // Renames the file of user photo `req.Id` (a file rename) or the folder
  // `req.OldDirName` inside `req.Path` (a folder rename) to `req.NewName`
  // inside `req.Path`; the new path. Errors: 400 "bad request" for a path
  // that is not absolute, a file rename with an id of 0 or less, a path
  // that is not the photo's folder, or a folder rename of something that is
  // no folder (links followed); 4021 for a name that is not one
  // component; 404 / 403 for a user photo that is missing / another user's;
  // 4023 without write access to the item (as named and resolved) or to
  // `req.Path`; 4020 when the new name is taken; a failed rename by its
  // errno (ENOENT 4023, ENOSPC and EDQUOT 4024, else 4021). Raw errors: a
  // link resolution or record update that failed (the item keeps its new
  // name then). Renaming to the old name succeeds and changes nothing.
  // Stale records found at the new path (which did not exist) go first.
  // Sends one photo-updated message per user photo of the renamed photo
  // (source 4), or of every photo at or below the new folder (source 5).
  hubmodel::Result<std::string> RenameFile(int64_t userId, uint32_t nasUid, const req::RenameReq& req) const;

  // Deletes the user photos `req.Ids` for good (PhotoDeleteService::
  // BatchRemove) and the folders of `req.DirList` inside `req.Path` from disk
  // with their records. Errors, nothing deleted: 400 "bad request" for a path
  // that is not absolute or a name that is not one component; 4023 without
  // write access to `req.Path` or a folder, each judged where it leads (a
  // link named in `req.DirList` is judged and removed itself, never what it
  // names), or when one does not resolve; BatchRemove's (403 "forbidden",
  // 404 "not found"). Failed folder deletions are logged only.
  hubmodel::Status DeleteFiles(int64_t userId, uint32_t nasUid, const req::DeleteFilesReq& req) const;

  // removeAndDeleteFileAndDB for each folder, several at a time; waits for
  // all and returns their failures joined into one error (texts one per
  // line), or success.
  hubmodel::Status BatchDeleteDirs(std::span<const JudgedPath> dirs) const;
  // Deletes the entry `dir` (judged with Last::kEntry) with everything in it
  // from disk, through its opened folder and never following a link (a
  // link, at `dir` or inside, is removed itself, what it names stays), then
  // the records at and below dir.Given(); a failed deletion keeps the
  // records and is "failed to delete directory %s: %w".
  hubmodel::Status removeAndDeleteFileAndDB(const JudgedPath& dir) const;

  // The download of several items, written to `ctx`: the user's photos in
  // and below each folder of `req.DirList` (inside `req.Path`), then those of
  // `req.Ids` that are the user's. With folders a ZIP keeping the tree below
  // `req.Path`, named after the folder when there is one, else "download";
  // without folders a flat ZIP "download"; nothing to send is HTTP 404
  // without a body. Names and path are checked as the key request does. An
  // error (400 "bad request", a database error) comes back with nothing
  // written, for the caller to answer.
  hubmodel::Status DownloadFiles(hubweb::Context& ctx, const req::DownloadFilesReq& req) const;
};

inline constexpr FileManageService fileManage{};

// What a download key holds: the request as it was checked when the key was
// issued. Plain values.
struct IssuedDownload {
  // UserId the requester; Ids the one id asked for when SingleFile, else the
  // requester's own ids among those asked (ascending, each once); DirList
  // and Path only without SingleFile (Path cleaned, and only with folders);
  // DownType "compress" or empty.
  req::DownloadFilesReq Req;
  // Exactly one id was asked for: the single-file download of it, folders
  // not looked at.
  bool SingleFile = false;

  bool operator==(const IssuedDownload&) const = default;
};

// The bounds of the download keys.
struct DownloadKeyLimits {
  size_t perUser = 8;
  size_t budgetBytes = 16u << 20;
};

// The download keys: checked requests stored under "<v4 UUID>-<user id>" for
// 300 s (period "download-key-lifetime"), expired ones dropped on every call
// and swept every 600 s ("download-key-sweep"). Each key serves one
// download. A user holds at most `perUser` live keys and all users together
// at most `budgetBytes` of them; a new key drops the oldest ones past
// either bound (the user's own first), which then answer as unknown keys.
// Thread-safe.
class DownloadKeys {
 public:
  using Limits = DownloadKeyLimits;
  // Those of `ids` (ascending, each once) that are user photos of `userId`,
  // in any order; raises the database's error.
  using OwnIds = std::function<std::vector<int64_t>(int64_t userId, std::span<const int64_t> ids)>;

  // `ownIds` empty: the user photo table.
  explicit DownloadKeys(Limits limits = {}, OwnIds ownIds = {});

  // Checks the request's names and path (400 "bad request"), keeps of its
  // ids only what a download can use, stores it under a new key for the
  // requester `userId` and returns the key. 400 "bad request" as well for a
  // request too large for the whole budget; a database error as it came.
  hubmodel::Result<std::string> Issue(int64_t userId, const req::DownloadFilesReq& req);
  // The request of `key` for requester `userId`, removed from the store:
  // 400 "bad request" for an empty, unknown, expired, dropped or spent key
  // (of several takers of one key only one gets it); 403 "forbidden" for
  // another user's key, which stays usable by its owner.
  hubmodel::Result<IssuedDownload> Take(std::string_view key, int64_t userId);

  // Live keys and the bytes they are charged, expired ones not yet dropped
  // included. For tests.
  size_t CountForTest() const;
  size_t BytesForTest() const;

 private:
  struct Entry {
    std::string key;
    int64_t userId = 0;
    hubutils::cache::TimePoint expires;
    bool single = false;
    bool compress = false;
    std::vector<int64_t> ids;
    std::string path;
    std::string names;  // each folder name followed by '/', which no name holds
    size_t bytes = 0;   // what it is charged against the budget
  };
  using Entries = std::list<Entry>;

  void DropExpired(hubutils::cache::TimePoint now);
  void Drop(Entries::iterator it);

  const Limits limits_;
  const OwnIds ownIds_;
  const hubutils::cache::Duration lifetime_;
  mutable std::mutex mu_;
  Entries entries_;  // oldest first, so also by expiry
  std::map<std::string_view, Entries::iterator, std::less<>> byKey_;   // views of the entries' keys
  std::map<int64_t, std::vector<Entries::iterator>> byUser_;        // each user's, oldest first
  size_t bytes_ = 0;
  // Last, so its thread is stopped before anything it sweeps is destroyed.
  hubutils::cache::Sweeper sweeper_;
};

}  // namespace service
