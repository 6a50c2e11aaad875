#pragma once
// Classifies the system's absolute paths ("/vol1/1000/Photos") by volume and
// owner. A path is first cleaned lexically: repeated "/" and "." components
// go, ".." removes the component before it, a trailing "/" does not matter.
// A path whose ".." climbs above the root, or that holds a NUL byte, is never
// taken for a valid, shared, system or removable location, nor for the same
// volume as another path, and always counts as someone else's.
// Thread-safe, no state; nothing touches the file system.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace common {

// The cleaned path as an absolute text: "/" and the components joined by
// "/" ("/" alone when none is left). std::nullopt for a path that does not
// clean.
std::optional<std::string> CleanPath(std::string_view path);

// True when `path` lies inside `dir` or is `dir`, on whole components: path
// + "/" begins with dir + "/" (/vol1/10/Photos2 is not inside
// /vol1/10/Photos). Both are taken as they are, already cleaned.
bool PathWithin(std::string_view path, std::string_view dir);

// `path` with its leading `oldDir` replaced by `newDir` when it lies inside
// oldDir (PathWithin); std::nullopt when it does not. Only the leading
// prefix moves: a deeper repeat of oldDir is kept.
std::optional<std::string> ReplaceDirPrefix(std::string_view path, std::string_view oldDir, std::string_view newDir);

// True for a name that is one path component: not empty, "." or "..",
// without "/" or NUL, at most 255 bytes. Names a client sends for items
// inside a folder must pass this before they are joined to it.
bool IsOneComponent(std::string_view name);

// True when the path lies on a data volume: its first component starts with
// "vol" ("/vol1/...", "/vol00/...").
bool IsValidDir(std::string_view path);

// True for the bare root of a data volume that is not removable: one
// component starting with "vol" but not "vol0" ("/vol2", not "/vol01").
bool IsSystemVol(std::string_view path);

// True for the shared volume itself or a folder directly in it: the path
// starts with "vol01" and has at most two components.
bool IsSharedDir(std::string_view path);

// True for paths on removable media: the path starts with "vol00".
bool IsRemovableVolume(std::string_view path);

// True when the path is inside another user's home folder: the path has at
// least two components, its volume does not start with "vol0" and its second
// component is not `uid` in decimal.
bool IsOthersDir(std::string_view path, uint32_t uid);

// True when both paths have at least two components and share the first two
// (volume and home folder), so a move between them can be a rename.
bool AreInSameVolume(std::string_view p, std::string_view q);

}  // namespace common
