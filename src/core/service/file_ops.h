#pragma once
// The file-system steps of the file manager's copy and move tasks: a
// cancellable file copy, file and folder copies that keep mode and times,
// moves that rename within one volume and copy and delete across volumes,
// the move of a photo file together with its record, missing target folders
// owned by the requester, and the removal of folders a move has emptied.
//
// Ownership: a target whose cleaned path starts with "/vol00" never has its
// owner changed; every other created folder and copied or moved target gets
// `nasUid` as owner, group unchanged. A failed owner change of a copied or
// moved target is logged ("Chown destPath:%s error:%v") and ignored.
//
// Safety: sources are examined with lstat; a symbolic link is copied as a
// link (never followed) and a source that is neither a file, a folder nor a
// link is refused. Source paths come judged (JudgedPath, their folders'
// links resolved): a source file's data, a source folder's listing and a
// rename's source folder are opened with RESOLVE_NO_SYMLINKS, so a link
// swapped in on the way since the judgement fails (ELOOP) instead of
// leading elsewhere. A file target is written only through a new temporary file
// beside it (O_CREAT|O_EXCL|O_NOFOLLOW) that gets its mode, owner and times
// on its descriptor and is renamed over the target once complete; on any
// failure or cancel only that temporary file is removed, so an existing
// target stays as it was and a link found at the target is replaced, its
// pointee untouched.
//
// Errors: the first failure met. System failures are fileutil::PathError
// values ("open /x: no such file or directory"), also when wrapped: read the
// errno with fileutil::ErrnoOf (ENOENT, ENOSPC, EDQUOT...), never the text.
// A cancel is ErrContextCanceled (test with Is()). A status read that finds
// the source missing first removes the photo records at and below it.
//
// Locks: callers hold the FileNameLock of the paths; only
// MoveFileAndUpdatePhoto takes more (see there). Thread-safe otherwise; no
// state. `ctx` is the task's stop token: a copy checks it before every
// 32 KiB chunk.

#include <cstdint>
#include <stop_token>
#include <string>

#include "hubmodel/error.h"

namespace service {

// The answer of a copy stopped through its stop token: "context canceled".
extern const hubmodel::Error ErrContextCanceled;

// Creates `dir` and its missing ancestors, top-down, each with mode 0755
// (less the umask); one that appears meanwhile is no error. With `chown`
// each created folder gets `nasUid` as owner; a failure is logged
// ("Chown destPath:%s error:%v") and returned.
hubmodel::Status CreateDirAndSetPermissions(const std::string& dir, uint32_t nasUid, bool chown);

// Copies the regular file (or link) `src` to `dst` through a temporary file
// beside it, which gets mode 0666 less the umask. A failure or cancel leaves
// `dst` as it was.
hubmodel::Status CopyFileWithContext(std::stop_token ctx, const std::string& src, const std::string& dst);

// Copies one file (or link) to `dst`, which then has the source's mode, the
// requester as owner (ownership rule) and the source's modification time as
// both times. Missing folders of `dst` are created. An existing `dst`: left
// alone with success without `overwrite`; with it replaced, unless it is a
// folder ("%s exists but is a directory").
hubmodel::Status CopyFile(std::stop_token ctx, uint32_t nasUid, const std::string& src, const std::string& dst,
                          bool overwrite);

// Copies the folder `src` to `dst` entry by entry in name order (folders
// with CopyDir, the rest with CopyFile, the same `overwrite`), then sets the
// owner of `dst` and its times to the source's modification time. An
// existing folder `dst` without `overwrite` is success with nothing copied;
// an existing non-folder fails "%s exists but is not a directory"; a `dst`
// that resolves into `src` (through a link) fails 4022 before anything is
// copied into it. A `src` that is no folder is copied as CopyFile does.
hubmodel::Status CopyDir(std::stop_token ctx, uint32_t nasUid, const std::string& src, const std::string& dst,
                         bool overwrite);

// Moves `src` to `dst` on another volume: a copy with the source's mode and
// modification time replaces `dst` once complete, then the source is removed
// (a failure then is returned and the copy stays). Sets no owner: the copy
// is the service's until the caller changes it.
hubmodel::Status moveFileCrossDevice(std::stop_token ctx, const std::string& src, const std::string& dst);

// Moves the file of photo `photoId` from `src` to `dst` and points the
// photo's record there (same id, so user photos, albums, tags and faces
// follow); the record of a photo stored at `dst`, which the file replaces,
// goes with its user photos, links and recycle-bin rows. Missing folders of
// `dst` are created; an existing `dst` without `overwrite` is success with
// nothing changed. Same volume (links of `src`'s folder and of `dst`'s
// folder resolved): a rename, falling back to the cross-volume move on
// EXDEV; else moveFileCrossDevice (a failure logged "moveFileCrossDevice:
// src %s dst %s err:%v"). Locks, after the caller's path locks: the
// PhotoLock of `photoId` for the whole step, taken together with that of the
// photo recorded at `dst` (ascending ids), both held to the end. Database
// failures are returned.
hubmodel::Status MoveFileAndUpdatePhoto(std::stop_token ctx, uint32_t nasUid, int64_t photoId, const std::string& src,
                                        const std::string& dst, bool overwrite);

// MoveFileAndUpdatePhoto for a file without a photo record: no record is
// read or changed and no photo lock taken.
hubmodel::Status MoveOnlyFile(std::stop_token ctx, uint32_t nasUid, const std::string& src, const std::string& dst,
                              bool overwrite);

// The folder step of a move, after everything inside it: `src` must be a
// folder ("source path is not a directory"); `dst` is created when missing;
// then removeEmptyDirs(src).
hubmodel::Status MoveEmptyDir(uint32_t nasUid, const std::string& src, const std::string& dst);

// Removes `dir` and every folder below it that holds nothing (links are not
// entered), deepest first, so folders that still hold items stay. A listing
// failure is "failed to read directory %s: %w".
hubmodel::Status removeEmptyDirs(const std::string& dir);

}  // namespace service
