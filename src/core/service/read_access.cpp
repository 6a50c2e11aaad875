/*
 * Decides which places a tree walk may enter, by their resolved paths. Allowed tries the places
 * already granted, then asks hasFileReadAccess and remembers the answer per path; each yes becomes
 * a granted place for later calls.
 */
#include "core/service/read_access.h"

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <utility>

#include "core/common/path_check.h"
#include "core/service/path_access.h"

namespace service {

std::optional<std::string> RealPath(const std::string& path, int* err) {
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
  if (!real) {
    *err = errno;
    return std::nullopt;
  }
  return std::string(real.get());
}

ReadAccess::ReadAccess(std::optional<uint32_t> nasUid, std::string realRoot) : nasUid_(nasUid) {
  granted_.push_back(std::move(realRoot));
}

bool ReadAccess::Allowed(const std::string& path) {
  int err = 0;
  std::optional<std::string> real = RealPath(path, &err);
  if (!real) return false;
  const std::string home = OthersHome(*real);
  for (const std::string& g : granted_) {
    // A granted ancestor is not enough when the path enters another user's space: with only /vol1
    // granted, /vol1/1001/a still gets its own question.
    if (common::PathWithin(*real, g) && (home.empty() || home == OthersHome(g))) return true;
  }
  auto [it, fresh] = asked_.try_emplace(*real, false);
  if (fresh) {
    it->second = nasUid_.has_value() && hasFileReadAccess(*nasUid_, *real);
    if (it->second) granted_.push_back(*real);
  }
  return it->second;
}

std::string ReadAccess::OthersHome(const std::string& real) const {
  if (!common::IsOthersDir(real, nasUid_.value_or(0))) return "";
  size_t second = real.find('/', 1);
  // For "/vol1/1001/a" the cut falls at index 10, giving "/vol1/1001"; with no later slash, npos
  // keeps the whole path.
  size_t end = second == std::string::npos ? std::string::npos : real.find('/', second + 1);
  return real.substr(0, end);
}

}  // namespace service
