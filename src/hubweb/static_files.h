#pragma once
// File lookup for static directories and the content types of files.
// Context::File (the sending) is implemented with these.
//
// Thread-safe.

#include <optional>
#include <string>
#include <string_view>

namespace hubweb {

// The regular file at `root` joined with `relative`, with every symlink of
// both resolved. Returns nullopt when the file is missing or not a regular
// file, or when the resolved file lies outside the resolved root.
std::optional<std::string> ResolveUnder(const std::string& root, std::string_view relative);

// The content type for a file name by its lower-cased extension;
// "application/octet-stream" for an unknown one.
std::string_view ContentTypeByExtension(std::string_view name);

}  // namespace hubweb
