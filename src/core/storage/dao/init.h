#pragma once
// Start-up of the data-access layer.

namespace dao {

// Makes the person-list cache, binds the configured "photo" and "system"
// handles and prepares photo.db: one connection, SpatiaLite loaded,
// reachable, `device.backup_path` present. Without a configured photo source
// it logs and returns (the handles stay unbound); a failed check throws
// hubmodel::Error (start-up ends). Start-up only, one thread.
void Init();

}  // namespace dao
