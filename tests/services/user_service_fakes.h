#pragma once
// In-memory collaborators of service::UserService for unit tests: local user
// rows in a map and a platform that knows a fixed set of tokens and names.
// Both are safe from several threads; set their fields before the threads
// start.

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/service/user_service.h"
#include "veskrpc/api_errors.h"

namespace usertest {

class FakeLocalUsers : public service::LocalUsers {
 public:
  std::optional<entity::User> FindByNasUid(uint32_t uid) override {
    std::optional<entity::User> found;
    {
      std::lock_guard lock(mu_);
      for (const auto& [id, row] : rows_) {
        if (row.NasUid == uid) found = row;
      }
    }
    if (afterFind) afterFind();
    return found;
  }
  std::optional<entity::User> FindById(int64_t id) override {
    std::lock_guard lock(mu_);
    auto it = rows_.find(id);
    if (it == rows_.end()) return std::nullopt;
    return entity::User{it->second.Id, it->second.NasUid, 0, 0};
  }
  std::vector<entity::User> ListByIds(std::span<const int64_t> ids) override {
    std::lock_guard lock(mu_);
    std::vector<entity::User> out;
    for (int64_t id : ids) {
      if (auto it = rows_.find(id); it != rows_.end()) out.push_back(it->second);
    }
    return out;
  }
  hubmodel::Status Create(entity::User& user) override {
    std::lock_guard lock(mu_);
    if (createFailure) return hubmodel::Fail(*createFailure);
    user.Id = nextId_++;
    rows_[user.Id] = user;
    return {};
  }

  // Every row, by id.
  std::vector<entity::User> Rows() const {
    std::lock_guard lock(mu_);
    std::vector<entity::User> out;
    for (const auto& [id, row] : rows_) out.push_back(row);
    return out;
  }

  // Runs after each FindByNasUid has read the rows, outside the fake's lock.
  std::function<void()> afterFind;
  // Create fails with this error (and stores nothing) while set.
  std::optional<hubmodel::Error> createFailure;

 private:
  mutable std::mutex mu_;
  std::map<int64_t, entity::User> rows_;
  int64_t nextId_ = 1;
};

class FakePlatformUsers : public service::PlatformUsers {
 public:
  hubmodel::Result<veskrpc::TokenQueryResp> QueryToken(const std::string& token) override {
    if (tokenFailure) return hubmodel::Fail(*tokenFailure);
    auto it = tokens.find(token);
    if (it == tokens.end()) return veskrpc::TokenQueryResp{};  // as the platform answers an unknown token
    return it->second;
  }
  hubmodel::Result<std::string> UserName(uint32_t uid) override {
    if (nameFailure) return hubmodel::Fail(*nameFailure);
    auto it = names.find(uid);
    if (it == names.end()) return hubmodel::Fail(veskrpc::ErrUserNotExists);
    return it->second;
  }

  std::map<std::string, veskrpc::TokenQueryResp> tokens;
  std::map<uint32_t, std::string> names;
  // Every QueryToken (or UserName) fails with this error while set.
  std::optional<hubmodel::Error> tokenFailure;
  std::optional<hubmodel::Error> nameFailure;
};

// The registry on the two fakes and a clock frozen at `now`.
struct FakeUserWorld {
  FakeLocalUsers users;
  FakePlatformUsers platform;
  std::chrono::system_clock::time_point now =
      std::chrono::system_clock::time_point(std::chrono::milliseconds(1700000000123));
  service::UserService service{users, platform, [this] { return now; }};
};

}  // namespace usertest
