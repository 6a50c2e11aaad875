#pragma once
// Removal of the service's own temporary files, run by the inactivity
// monitor. Ages are taken at hubtime::SystemNow. Removals never follow links:
// a link is removed (or left) as itself, never what it names. Safe from any
// thread; two concurrent runs only race to remove the same files.

#include <chrono>
#include <string>

#include "hubmodel/error.h"

namespace task {

// Removes each direct subfolder of `folder`, with everything in it, whose
// last access time is more than `maxAge` ago; files and links among the
// entries stay. A subfolder whose status cannot be read is logged
// "stat error: %v\n", one that cannot be removed "remove %s error: %v\n"
// (path, error); either way the others go on. Returns nothing for a folder
// that does not exist, else the error of listing it.
hubmodel::Status CleanupExpiredDirs(const std::string& folder, std::chrono::seconds maxAge);

// Removes every file (links included) anywhere under the folder of
// full-size conversions (common::GetOriginalPhotoDir()) whose modification
// time is 300 s old or older, walking it in name order, each folder before
// its content; folders stay. A failed removal, or an entry that cannot be
// examined, ends the run with its log lines; the rest waits for the next
// run. A missing folder logs nothing. Never throws.
void ClearOriginalTempFile();

// CleanupExpiredDirs on the unpacked live-photo folders
// (common::GetLivpTmpDir()) with a maximum age of 600 s: ReadLivp (livp.h)
// marks a folder accessed each time it uses it. An error is logged
// "cleanup expired livp tmp dir error: %v\n". Never throws.
void CleanupExpiredLivpTmpDirs();

// Start-up: removes the temporary thumbnail files ("<uuid>.tmp-<uuid>")
// that a process killed between writing a thumbnail and renaming it into
// place left in the buckets of the sizes "m", "s", "xs" and "xxs", those
// last modified before `before` (files being written since are newer).
// Only regular files go; a size folder, bucket or entry that is a link is
// passed over, so nothing outside the buckets is touched. Missing folders
// are no error; a folder that cannot be read or a file that cannot be
// removed is logged and the others go on. Logs the number removed when
// there were any. Never throws.
void ClearStaleThumbTempFiles(std::chrono::system_clock::time_point before);

}  // namespace task
