/*
 * Splits a path into components and judges it by the first one or two. Clean does the splitting,
 * and CleanPath and the volume and owner checks build on it, so they accept raw text. PathWithin
 * and ReplaceDirPrefix compare characters without cleaning, so their arguments must go through
 * CleanPath first. IsOneComponent looks at a single name.
 */
#include "core/common/path_check.h"

#include <optional>
#include <string>
#include <vector>

namespace common {

namespace {

using Components = std::vector<std::string_view>;

// The components of the lexically cleaned path; std::nullopt when ".."
// climbs above the root or the path holds a NUL byte. Checking the raw text
// would let "/vol1/1000/../1001/x" pass for the home folder "1000".
std::optional<Components> Clean(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return std::nullopt;
  Components out;
  size_t start = 0;
  // With <= the empty path and a trailing slash get one more, empty part, which is skipped; start
  // then passes the end.
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    // The parts are views into the caller's text and last only as long as it does.
    std::string_view part = path.substr(start, slash - start);
    start = slash + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (out.empty()) return std::nullopt;
      out.pop_back();
      continue;
    }
    out.push_back(part);
  }
  return out;
}

// The root has no components; the empty view makes the starts_with("vol") tests false for it.
std::string_view First(const Components& c) { return c.empty() ? std::string_view() : c.front(); }

}  // namespace

std::optional<std::string> CleanPath(std::string_view path) {
  std::optional<Components> c = Clean(path);
  if (!c) return std::nullopt;
  if (c->empty()) return "/";
  std::string out;
  for (std::string_view part : *c) {
    out += '/';
    out += part;
  }
  return out;
}

bool IsValidDir(std::string_view path) {
  std::optional<Components> c = Clean(path);
  return c && First(*c).starts_with("vol");
}

bool IsSystemVol(std::string_view path) {
  std::optional<Components> c = Clean(path);
  return c && c->size() == 1 && First(*c).starts_with("vol") && !First(*c).starts_with("vol0");
}

bool IsSharedDir(std::string_view path) {
  std::optional<Components> c = Clean(path);
  return c && c->size() <= 2 && First(*c).starts_with("vol01");
}

bool IsRemovableVolume(std::string_view path) {
  std::optional<Components> c = Clean(path);
  return c && First(*c).starts_with("vol00");
}

bool IsOthersDir(std::string_view path, uint32_t uid) {
  std::optional<Components> c = Clean(path);
  if (!c) return true;
  if (c->size() < 2 || First(*c).starts_with("vol0")) return false;
  // Compared as text: for uid 1000, "/vol1/1000/x" gives false, "/vol1/01000" gives true.
  return (*c)[1] != std::to_string(uid);
}

bool AreInSameVolume(std::string_view p, std::string_view q) {
  std::optional<Components> a = Clean(p);
  std::optional<Components> b = Clean(q);
  return a && b && a->size() >= 2 && b->size() >= 2 && (*a)[0] == (*b)[0] && (*a)[1] == (*b)[1];
}

bool PathWithin(std::string_view path, std::string_view dir) {
  // Without this case "/a" would fail under "/", since the character after the prefix is "a" and
  // not a slash.
  if (dir == "/") return path.starts_with('/');
  return path.starts_with(dir) && (path.size() == dir.size() || path[dir.size()] == '/');
}

std::optional<std::string> ReplaceDirPrefix(std::string_view path, std::string_view oldDir, std::string_view newDir) {
  if (!PathWithin(path, oldDir)) return std::nullopt;
  // The rest keeps its leading slash: moving "/a/b" from "/a" to "/c" leaves "/b" and gives
  // "/c/b".
  std::string_view rest = path.substr(oldDir == "/" ? 0 : oldDir.size());
  if (newDir == "/") return rest.empty() ? std::string("/") : std::string(rest);
  std::string out(newDir);
  out += rest;
  return out;
}

bool IsOneComponent(std::string_view name) {
  constexpr size_t kMaxNameBytes = 255;
  return !name.empty() && name.size() <= kMaxNameBytes && name != "." && name != ".." &&
         name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

}  // namespace common
