#pragma once
// Keeping the library in step with what happens to files on the volumes:
// the file monitor's events by path (FileEventService), the row changes they
// lead to (PhotoFileEventService) and the pager over the rows below a
// directory (DirPhotoScanner).
//
// Events are a peer's hints. A path handed in that is empty, relative, or
// holds a "." or ".." component or an empty one is dropped with a log line;
// so is a path reported deleted or moved out that still exists (lstat does
// not answer "does not exist"). A second name (the new path of a move) is
// cleaned lexically before use and dropped when it does not clean. Upload
// temporary files (IsUploadTempFile) are ignored; for single files, so are
// the extensions the library does not take (common::IsSupportedFileType).
// Files below ".photoslibrary/resources/" are never brought in, nor is a file
// that lies in no library folder: rows never move to such a path either. A
// user takes a file only where a scan of the folder would take it: inside
// the folder's resolved tree, or through a link to a place the user may read
// (ReadAccess).
//
// Lock order (locks are not re-entrant): the path's FileNameLock, then a
// photo's PhotoLock, then a content identifier's LivePhotoLock. No operation
// here holds a photo lock while it takes a path lock: a file whose content
// changed is removed under its photo's lock, which is released before the
// file is brought in again under its path's lock.
//
// Database failures raised by the data-access layer (hubmodel::Error) leave
// the operation at once; the caller (the file-monitor listener) catches them
// per event. Messages are sent from the calling thread before an operation
// returns. All operations are safe from any thread; the services hold no
// state.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/storage/entity/photo.h"
#include "hubmodel/error.h"

namespace service {

class FolderChangeSignal;
class PhotoService;
class UserFolderService;
class UserPhotoService;

// The rows below one directory, page by page, within the id range read on
// the first page: rows added below it later with a higher id are not
// returned, and rows deleted between pages do not shift the paging. One
// scanner per directory event, used by one thread.
class DirPhotoScanner {
 public:
  static constexpr int64_t kPageSize = 1000;

  // `dir` is the directory's path, without a trailing "/". Rows below it are
  // those whose file_path starts with dir + "/" exactly (case-sensitive,
  // every character matching only itself).
  explicit DirPhotoScanner(std::string dir);

  // The next page of at most kPageSize rows (Id and FilePath filled), in
  // ascending id order; empty once done. Raises the database's error.
  std::vector<entity::Photo> next();

 private:
  std::string dir_;
  int64_t lastId_ = 0;
  int64_t minId_ = 0;
  int64_t maxId_ = 0;
  bool rangeRead_ = false;
  bool done_ = false;
};

class PhotoFileEventService {
 public:
  // The process-wide service over the process-wide photo services.
  static PhotoFileEventService& Instance();
  // The collaborators must outlive the service.
  PhotoFileEventService(PhotoService& photos, UserPhotoService& userPhotos);

  // Brings the file at `path` in under the path's lock: its row (Save), then
  // for every user whose library folder (folder path + "/") starts the path,
  // the first such folder that works, a user photo of source "monitor", the
  // thumbnails and a created message. Nothing for a path below
  // ".photoslibrary/resources/", a path in no library folder (no row is
  // made), a file the library does not take, or a photo in the recycle bin.
  // Per-user failures are logged and skipped.
  void OnFileCreated(const std::string& path) const;

  // Removes photo `photoId` under its lock: half of a live pair through
  // UserPhotoService::handleLivePhotoDelete (under the identifier's lock);
  // any other photo with its user photos (every user's; none left, those
  // kept in its recycle-bin snapshots), its recycle-bin rows, its row and
  // its thumbnails, one user-photo-deleted message per removed user photo.
  // A missing row does nothing.
  void OnFileDeleted(int64_t photoId) const;

  // Re-reads the file of photo `photoId`. Unchanged hash and modification
  // time: false. Same hash, new time: the new time (handlePhotoHasNewModTime)
  // and true. New content: the photo is removed as by OnFileDeleted, its
  // lock released, the file brought in again (OnFileCreated) and true.
  // False for a missing row or a file whose hash cannot be read (logged).
  bool OnFileModified(int64_t photoId) const;

  // Moves the row of photo `photoId` to `newPath` (PhotoService::
  // UpdateFilePath) and sends one updated message with source 1 per user
  // photo of it. Takes no lock. `oldPath` is only logged.
  void OnFileMoved(int64_t photoId, const std::string& oldPath, const std::string& newPath) const;

  // For the user photos `userPhotoIds` (read in chunks of 1500): each whose
  // photo's file does not exist is removed with OnFileDeleted, and so is its
  // live video's photo when the video's file does not exist either. Returns
  // the number of OnFileDeleted calls. The first stat error other than "does
  // not exist" stops the work: that error, nothing counted. Ids without a
  // row, or whose photo row is gone, are skipped.
  hubmodel::Result<int64_t> CheckUserPhotosExistsAndDelete(std::span<const int64_t> userPhotoIds) const;
  // The same for every user photo of the photos `photoIds` (a photo without
  // user photos is not tested; one record per user photo, so the count
  // counts deletion calls).
  hubmodel::Result<int64_t> CheckPhotosExistsAndDelete(std::span<const int64_t> photoIds) const;

 private:
  // The removal of a photo without content identifier; its lock is held.
  void deleteAfterLocked(const entity::Photo& photo) const;
  // The photo's removal; the caller holds the photo's lock.
  void removeLocked(const entity::Photo& photo) const;

  PhotoService& photos_;
  UserPhotoService& userPhotos_;
};

// The file monitor's events by path. None returns a result; what is not a
// library file is dropped. The nine operations are virtual so that the
// listener can be driven against a recording stand-in.
class FileEventService {
 public:
  // The process-wide service over the process-wide photo-event and folder
  // services and FolderChangeChan().
  static FileEventService& Instance();
  // The collaborators must outlive the service.
  FileEventService(PhotoFileEventService& photoEvents, UserFolderService& folders, FolderChangeSignal& folderChange);
  virtual ~FileEventService() = default;
  FileEventService(const FileEventService&) = delete;
  FileEventService& operator=(const FileEventService&) = delete;

  // A file written and closed (also each file of a directory moved in): the
  // indexed file is re-read, a new one brought in.
  virtual void OnFileCloseWrite(const std::string& path);
  // A file deleted: its row is removed once the file is gone.
  virtual void OnFileDeleted(const std::string& path);
  // A file moved to `newPath` inside the watched area: the row follows the
  // file to an unsupported name; a move onto an indexed file re-reads that
  // file and removes the old name's row once its file is gone; otherwise the
  // row follows, or the file is brought in when it had no row.
  virtual void OnFileMoved(const std::string& oldPath, const std::string& newPath);
  // A file moved into the watched area: as OnFileCloseWrite.
  virtual void OnFileMovedIn(const std::string& path);
  // A file moved out of the watched area: as OnFileDeleted.
  virtual void OnFileMovedOut(const std::string& path);
  // A file replaced by a rename onto it: its row, when it has one, re-read.
  virtual void OnFileModified(const std::string& path);
  // A directory deleted or moved out (handled once it is gone): every row
  // below it removed, 1000 rows a page.
  virtual void OnDirDeleted(const std::string& path);
  // A directory moved to `newPath` inside the watched area: the library
  // folders, backup devices and album folder conditions at or below it get
  // the leading old path (whole components) replaced, one folder-change
  // signal is posted, and every row below it is moved. A move into itself
  // or to a path in no library folder is dropped.
  virtual void OnDirMoved(const std::string& oldPath, const std::string& newPath);
  // A directory moved into the watched area: every file below it (entries
  // in lexical order) goes to OnFileCloseWrite. A walk error ends the walk
  // and is logged.
  virtual void OnDirMovedIn(const std::string& path);

 private:
  PhotoFileEventService& photoEvents_;
  UserFolderService& folders_;
  FolderChangeSignal& folderChange_;
};

}  // namespace service
