#pragma once
// Schema and data upgrades: the numbered SQL scripts of an upgrade directory,
// and versioned data migrations run in order, the tail of them in the
// background.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "hubdb/db.h"
#include "hubmodel/error.h"

namespace datamigrator {

// Runs every script of `dir` (empty: the setting app.upgrade.sql-dir) whose
// version is above `current_version`, in version order (equal versions by
// name). A script is a regular file named "<version>[.anything].sql"; each
// runs inside one transaction, so a failing script leaves nothing of itself
// applied. Scripts record their own version. Throws hubmodel::Error when the
// directory cannot be listed or a script cannot be read or fails; scripts
// before it stay applied.
void DbUpgrade(hubdb::Db& db, std::string dir, int current_version);

using MigrationFunc = std::function<hubmodel::Status()>;

struct Migration {
  int From = 0;
  int To = 0;
  MigrationFunc Apply;
  bool Sync = false;           // must finish before Upgrade returns
  bool CanFastReturn = false;  // set by Upgrade: part of the background tail
};

// Not thread-safe: register and upgrade from one thread. The background tail
// runs on its own thread; the manager waits for it when destroyed.
class Manager {
 public:
  explicit Manager(int current_version) : state_(std::make_shared<State>()) { state_->current = current_version; }
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Adds a migration; the list stays sorted by From.
  void RegisterMigration(Migration m);
  // Runs the path from the current version to `target`: the migrations up to
  // the last synchronous one here, the rest in one background task. Each
  // step runs only after every earlier one succeeded: a failing step (or one
  // that throws, in the background) ends the run, CurrentVersion stays at
  // the To of the last step that succeeded and no later step runs. Errors:
  // no migration starts at the current version, the path does not reach the
  // target, or a synchronous migration failed; a background failure is
  // logged.
  hubmodel::Status Upgrade(int target);
  // Waits for the background task (tests, shutdown).
  void Wait();
  int CurrentVersion() const;

 private:
  struct State {
    mutable std::mutex mu;
    int current = 0;
  };
  std::shared_ptr<State> state_;
  std::vector<Migration> migrations_;
  std::thread tail_;
};

// A manager at `current_version`.
std::unique_ptr<Manager> NewManager(int current_version);

}  // namespace datamigrator
