#pragma once
// The file extensions the library knows and how they are grouped, plus the
// small value lists requests are checked against. Extensions are lower case
// without the dot (fileutil::GetExtendType). Every list is built on first use
// and never changes; safe from any thread; the references stay valid for the
// life of the process.

#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace common {

using ExtensionSet = std::set<std::string, std::less<>>;

// Category "photo" (36), raw formats included.
const ExtensionSet& PhotoExtensions();
// Category "video" (19).
const ExtensionSet& VideoExtensions();
// Photo and video extensions together (55): what the library takes in.
const ExtensionSet& SupportedExtensions();
// Raw camera formats (23); "nrw", "tiff" and "tif" are photos but not raw.
const ExtensionSet& RawExtensions();
// Formats a client gets as they are when it asks for the full-size picture
// (8); others get a full-size JPEG conversion.
const ExtensionSet& ViewableImageExtensions();
// Types that get thumbnails (35), in their fixed order.
const std::vector<std::string>& PreviewableTypes();
// Whether `fileType` is one of PreviewableTypes().
bool IsPreviewable(std::string_view fileType);
// Types whose file itself is rewritten when rotated (5).
const ExtensionSet& RotatableFileTypes();
// Types of which only the thumbnails turn when rotated (25).
const ExtensionSet& ThumbRotateFileTypes();

// 90, 180, 270: the only angles a rotate request may carry.
const std::vector<int>& RotationAngles();
// "asc", "desc".
const std::vector<std::string>& SortOrders();
// "original", "compress".
const std::vector<std::string>& DownloadModes();

// "photo" for a photo extension, else "video" for a video extension, else
// empty. The extension must already be lower case.
std::string GetFileCategory(std::string_view extension);

// The path's extension (case ignored) is a supported one.
bool IsSupportedFileType(std::string_view path);

// Index of the first element equal to `value`; -1 when none.
int StringIndexOf(std::span<const std::string> list, std::string_view value);
int IntIndexOf(std::span<const int> list, int value);

}  // namespace common
