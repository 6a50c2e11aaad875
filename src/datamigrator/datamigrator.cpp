/*
 * Brings a database forward in two separate ways: DbUpgrade applies numbered SQL files from a
 * directory, and Manager walks a chain of registered callbacks from one version to the next.
 * DbUpgrade collects and sorts the candidates before it runs the first one, and stops at the first
 * failure by throwing. Manager picks its whole chain before applying anything, runs the front part
 * on the calling thread and hands the remaining steps to a thread of its own. Both threads publish
 * progress through one mutex-guarded state object, which the background thread co-owns.
 */
#include "datamigrator/datamigrator.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "hubconfig/config.h"
#include "hubfmt/printf.h"
#include "hublog/log.h"

namespace datamigrator {

namespace fs = std::filesystem;

namespace {

struct Script {
  int version;
  std::string name;
  std::string path;
};

// The whole script or nothing of it: the transaction rolls back when it is
// dropped without the commit.
hubmodel::Status RunScript(hubdb::Db& db, const std::string& sql) {
  auto tx = hubdb::Tx::Begin(db);
  if (auto st = hubdb::Client(tx).ExecBatch(sql); !st) return st;
  return tx->Commit();
}

}  // namespace

void DbUpgrade(hubdb::Db& db, std::string dir, int current_version) {
  hublog::Infof("Current db version: %d", current_version);
  if (dir.empty()) dir = hubconfig::GetString("app.upgrade.sql-dir");
  if (dir.empty()) {
    hublog::Errorf("No upgrade dir specified");
    return;
  }
  std::vector<Script> scripts;
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  if (ec) {
    hublog::Errorf("error reading directory %s: %v", dir, ec.message());
    throw hubmodel::Error(hubfmt::Sprintf("error reading directory %s: %s", dir, ec.message()));
  }
  for (; it != end; it.increment(ec)) {
    if (ec) {
      hublog::Errorf("error reading directory %s: %v", dir, ec.message());
      throw hubmodel::Error(hubfmt::Sprintf("error reading directory %s: %s", dir, ec.message()));
    }
    std::error_code dec;
    // A directory may carry a name such as "3.sql", so the type is checked before the name is
    // parsed.
    if (it->is_directory(dec)) continue;
    std::string name = it->path().filename().string();
    size_t last_dot = name.rfind('.');
    if (last_dot == std::string::npos || name.substr(last_dot) != ".sql") continue;
    // The version is what stands before the first dot, while the extension is taken from the last:
    // "12.add_index.sql" gives head "12" and extension ".sql".
    std::string head = name.substr(0, name.find('.'));
    int version = 0;
    auto [p, perr] = std::from_chars(head.data(), head.data() + head.size(), version);
    // The number must fill the whole head. "007.sql" is version 7, "12a.sql" stops at the "a" and
    // is skipped, and ".sql" has an empty head and is skipped too.
    if (head.empty() || perr != std::errc() || p != head.data() + head.size()) {
      hublog::Errorf("failed to parse version from file: %s", name);
      hublog::Errorf("Skipping file: %s, error: %v\n", name, "failed to parse version from file");
      continue;
    }
    // Strictly above: a script numbered like the current version counts as applied. At version 5,
    // files 5, 6 and 10 leave 6 and 10 to run.
    if (version > current_version) scripts.push_back({version, name, (fs::path(dir) / name).string()});
  }
  // Directory iteration has no defined order. Comparing integers puts 9 before 10, which a sort on
  // names alone would reverse.
  std::sort(scripts.begin(), scripts.end(), [](const Script& a, const Script& b) {
    return a.version != b.version ? a.version < b.version : a.name < b.name;
  });
  for (const auto& s : scripts) {
    std::ifstream in(s.path, std::ios::binary);
    std::stringstream text;
    if (in) text << in.rdbuf();
    if (!in || in.bad()) {
      std::string reason = std::strerror(errno);
      hublog::Errorf("failed to load SQL from file %s: %v", s.path, reason);
      throw hubmodel::Error(hubfmt::Sprintf("failed to load SQL from file %s: %s", s.path, reason));
    }
    if (auto st = RunScript(db, text.str()); !st) {
      hublog::Errorf("failed to execute SQL in file %s: %v", s.path, st.error().Text());
      throw hubmodel::Error::Wrap(st.error(), hubfmt::Sprintf("failed to execute SQL in file %s", s.path));
    }
    hublog::Infof("Successfully applied upgrade sql: %s\n", s.path);
  }
}

std::unique_ptr<Manager> NewManager(int current_version) { return std::make_unique<Manager>(current_version); }

Manager::~Manager() { Wait(); }

void Manager::Wait() {
  if (tail_.joinable()) tail_.join();
}

int Manager::CurrentVersion() const {
  std::lock_guard lock(state_->mu);
  return state_->current;
}

void Manager::RegisterMigration(Migration m) {
  migrations_.push_back(std::move(m));
  // The stable sort keeps migrations with the same From in registration order, and Upgrade takes
  // the first of them that fits.
  std::stable_sort(migrations_.begin(), migrations_.end(),
                   [](const Migration& a, const Migration& b) { return a.From < b.From; });
}

hubmodel::Status Manager::Upgrade(int target) {
  int current = CurrentVersion();
  if (target == current) return {};
  std::vector<Migration> path;
  int reached = current;
  // One forward pass is enough because the list is sorted by From. At version 1 with steps 1 to 2,
  // 1 to 3 and 2 to 3, it takes 1 to 2, passes over 1 to 3 since 2 is now reached, then takes 2 to
  // 3.
  for (const auto& m : migrations_) {
    if (m.From == reached) {
      path.push_back(m);
      reached = m.To;
    }
  }
  // Walks back from the end to the last Sync step. Steps A (not Sync), B (Sync), C and D mark C
  // and D only; A stays in the foreground because B builds on it. The marks go on the copies in
  // path, not on the registered list.
  for (auto it = path.rbegin(); it != path.rend() && !it->Sync; ++it) it->CanFastReturn = true;
  if (path.empty()) return hubmodel::Fail(hubmodel::Error(hubfmt::Sprintf("从版本 %d 开始没有找到任何迁移", current)));
  // Checked before the first Apply, so an unreachable target changes nothing.
  if (path.back().To != target) {
    return hubmodel::Fail(hubmodel::Error(hubfmt::Sprintf("无法从版本 %d 升级到目标版本 %d", current, target)));
  }
  size_t i = 0;
  for (; i < path.size(); ++i) {
    const auto& m = path[i];
    hublog::Infof("正在升级: 从版本 %d 到版本 %d...\n", m.From, m.To);
    if (m.CanFastReturn) break;
    if (auto st = m.Apply(); !st) {
      return hubmodel::Fail(
          hubmodel::Error::Wrap(st.error(), hubfmt::Sprintf("从版本 %d 升级到版本 %d 失败", m.From, m.To)));
    }
    {
      // Locked for the assignment alone, so CurrentVersion does not block while a migration is
      // running.
      std::lock_guard lock(state_->mu);
      state_->current = m.To;
    }
    hublog::Infof("升级任务从版本 %d 到版本 %d 同步任务执行完成", m.From, m.To);
  }
  if (i == path.size()) return {};
  // Assigning to a std::thread that is still joinable terminates the process, so an earlier tail
  // is joined first.
  Wait();
  std::vector<Migration> tail(path.begin() + static_cast<std::ptrdiff_t>(i), path.end());
  // The thread gets its own copy of the steps and a share of the state, and touches no other
  // member of the manager.
  tail_ = std::thread([state = state_, tail = std::move(tail)] {
    for (const auto& m : tail) {
      hublog::Infof("升级任务从版本 %d 到版本 %d 异步执行中", m.From, m.To);
      hubmodel::Status st;
      // An exception that leaves a thread function ends the process, so a throwing step is turned
      // into a failed status here.
      try {
        st = m.Apply();
      } catch (const hubmodel::Error& e) {
        st = hubmodel::Fail(e);
      } catch (const std::exception& e) {
        st = hubmodel::Fail(hubmodel::Error(e.what()));
      }
      // A later step would build on work that is not there; the next
      // upgrade starts again at the failed step.
      if (!st) {
        hublog::Errorf("从版本 %d 升级到版本 %d 失败: %v", m.From, m.To, st.error().Text());
        return;
      }
      hublog::Infof("升级任务从版本 %d 到版本 %d 异步执行完成", m.From, m.To);
      std::lock_guard lock(state->mu);
      state->current = m.To;
    }
  });
  return {};
}

}  // namespace datamigrator
