#pragma once
// What a platform user may read of a tree walked with its links followed:
// the tree itself was checked by whoever chose it; a place a link leads to
// outside it, or a directory in another user's space while the tree is not,
// is asked about once (hasFileReadAccess), and what lies below a granted
// place needs no further question unless it enters yet another user's space.
//
// One object per walk, used from one thread at a time.

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace service {

// `path` with every link resolved; none when that fails (*err the errno).
std::optional<std::string> RealPath(const std::string& path, int* err);

class ReadAccess {
 public:
  // `realRoot` is the walked tree, resolved. Without `nasUid` every question
  // answers no.
  ReadAccess(std::optional<uint32_t> nasUid, std::string realRoot);

  // Whether the walk may enter (or index) the entry at `path`; an entry
  // that does not resolve may not.
  bool Allowed(const std::string& path);

 private:
  // "/volN/<uid>" of another user's space holding `real`; empty otherwise.
  std::string OthersHome(const std::string& real) const;

  const std::optional<uint32_t> nasUid_;
  std::vector<std::string> granted_;
  std::unordered_map<std::string, bool> asked_;
};

}  // namespace service
