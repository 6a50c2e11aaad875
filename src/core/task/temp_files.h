#pragma once
// Removal of the service's own temporary files, run by the inactivity
// monitor. Neither raises: every failure is logged and the rest goes on.
// Ages are taken at hubtime::SystemNow. Safe from any thread; two concurrent
// runs only race to remove the same files.

namespace task {

// Removes the full-size conversions made for clients (the folder
// common::GetOriginalPhotoDir()) whose modification time is at least 300 s
// old. Links are removed, never followed.
void ClearOriginalTempFile();

// Removes the unpacked live-photo folders (under common::GetLivpTmpDir())
// whose modification time is more than 600 s old. A missing folder is fine.
void CleanupExpiredLivpTmpDirs();

}  // namespace task
