/*
 * Holds the tables that sort file extensions into groups, and the lookups over them.
 * GetFileCategory and IsSupportedFileType draw on the photo and video sets, IsPreviewable on its
 * own list. The groups are written out separately and overlap, so a new format has to be entered
 * in each one that applies to it; only SupportedExtensions is derived from others. Matching
 * against the tables is exact, so upper-case text finds nothing.
 */
#include "core/common/file_types.h"

#include <algorithm>

#include "core/util/fileutil/fileutil.h"

namespace common {

const ExtensionSet& PhotoExtensions() {
  static const ExtensionSet kSet{"bmp", "jpeg", "jpg", "gif", "webp", "arw",  "srf",  "sr2",  "dcr",
                                 "k25", "kdc",  "cr2", "cr3", "crw",  "nef",  "nrw",  "mrw",  "ptx",
                                 "pef", "raf",  "raw", "3fr", "erf",  "mef",  "mos",  "orf",  "rw2",
                                 "dng", "x3f",  "tiff", "tif", "png", "heic", "heif", "apng", "livp"};
  return kSet;
}

const ExtensionSet& VideoExtensions() {
  static const ExtensionSet kSet{"3g2", "3gp", "asf", "avi", "divx", "m4v", "mov",  "mp4", "mpeg", "mpg",
                                 "mts", "m2ts", "m2t", "qt", "wmv",  "xvid", "mkv", "ts",  "rmvb"};
  return kSet;
}

const ExtensionSet& SupportedExtensions() {
  // The union is built in a local copy inside the static's initialiser, so other threads wait and
  // never see it half filled. The photo set itself stays unchanged.
  static const ExtensionSet kSet = [] {
    ExtensionSet s = PhotoExtensions();
    s.insert(VideoExtensions().begin(), VideoExtensions().end());
    return s;
  }();
  return kSet;
}

const ExtensionSet& RawExtensions() {
  static const ExtensionSet kSet{"arw", "srf", "sr2", "cr2", "cr3", "crw", "nef", "raf", "raw", "rw2", "dng", "dcr",
                                 "k25", "kdc", "mrw", "ptx", "pef", "3fr", "erf", "mef", "mos", "orf", "x3f"};
  return kSet;
}

const ExtensionSet& ViewableImageExtensions() {
  static const ExtensionSet kSet{"bmp", "jpeg", "jpg", "gif", "webp", "png", "apng", "heic"};
  return kSet;
}

const std::vector<std::string>& PreviewableTypes() {
  // Narrower than SupportedExtensions: "orf" and "mpg" are taken in but have no entry here.
  static const std::vector<std::string> kList{"bmp", "jpeg", "jpg",  "gif",  "webp", "arw", "srf", "sr2", "cr2",
                                              "nef", "cr3",  "raf",  "rw2",  "kdc",  "dcr", "dng", "tiff", "tif",
                                              "png", "heic", "heif", "pef",  "3fr",  "crw", "mrw", "mp4", "mkv",
                                              "mov", "avi",  "wmv",  "rmvb", "m2ts", "m4v", "apng", "livp"};
  return kList;
}

bool IsPreviewable(std::string_view fileType) {
  const auto& types = PreviewableTypes();
  return std::ranges::find(types, fileType) != types.end();
}

const ExtensionSet& RotatableFileTypes() {
  // gif and heic are in neither this set nor ThumbRotateFileTypes, so a photo type can miss both.
  static const ExtensionSet kSet{"jpeg", "jpg", "png", "bmp", "webp"};
  return kSet;
}

const ExtensionSet& ThumbRotateFileTypes() {
  // The raw formats plus nrw and tiff; nothing here is also in RotatableFileTypes.
  static const ExtensionSet kSet{"tiff", "arw", "srf", "sr2", "dcr", "k25", "kdc", "cr2", "cr3",
                                 "crw",  "nef", "nrw", "mrw", "ptx", "pef", "raf", "raw", "3fr",
                                 "erf",  "mef", "mos", "orf", "rw2", "dng", "x3f"};
  return kSet;
}

const std::vector<int>& RotationAngles() {
  static const std::vector<int> kList{90, 180, 270};
  return kList;
}

const std::vector<std::string>& SortOrders() {
  static const std::vector<std::string> kList{"asc", "desc"};
  return kList;
}

const std::vector<std::string>& DownloadModes() {
  static const std::vector<std::string> kList{"original", "compress"};
  return kList;
}

std::string GetFileCategory(std::string_view extension) {
  // The std::less<> in ExtensionSet lets a string_view be looked up without making a string. "JPG"
  // or ".jpg" matches neither set and gives the empty text.
  if (PhotoExtensions().contains(extension)) return "photo";
  if (VideoExtensions().contains(extension)) return "video";
  return "";
}

bool IsSupportedFileType(std::string_view path) {
  std::string ext = fileutil::GetExtendType(path);
  return !ext.empty() && SupportedExtensions().contains(ext);
}

int StringIndexOf(std::span<const std::string> list, std::string_view value) {
  auto it = std::find(list.begin(), list.end(), value);
  // Index 0 is a hit, so callers must compare with -1: "asc" in SortOrders() gives 0, "up" gives
  // -1.
  return it == list.end() ? -1 : static_cast<int>(it - list.begin());
}

int IntIndexOf(std::span<const int> list, int value) {
  auto it = std::find(list.begin(), list.end(), value);
  return it == list.end() ? -1 : static_cast<int>(it - list.begin());
}

}  // namespace common
