// The metadata record built from ExifTool's JSON tags of a file: whatever a
// user's file holds, each field stays within its documented form.
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "core/util/exif/exif.h"
#include "fuzz_check.h"

namespace {

// "-12.345678": a sign, digits, and exactly six decimals.
bool SixDecimals(std::string_view s) {
  // Only one leading sign is removed; a minus anywhere else fails the digit loop.
  if (s.starts_with('-')) s.remove_prefix(1);
  size_t dot = s.find('.');
  // "12.345678" has 9 characters with the dot at 2, and 9 - 2 - 1 = 6 decimals. A dot at 0 is
  // refused because a digit must precede it; a second dot fails the loop below.
  if (dot == 0 || dot == std::string_view::npos || s.size() - dot - 1 != 6) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    if (i != dot && (s[i] < '0' || s[i] > '9')) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
  nlohmann::json fields = nlohmann::json::parse(fuzz::Bytes(data, size), nullptr, false);
  // Input that is no JSON object is skipped, not counted as a failure.
  if (fields.is_discarded() || !fields.is_object()) return 0;
  exifdriver::FileMetadata meta;
  meta.File = "/vol1/1000/photo.jpg";
  meta.Fields = std::move(fields);

  exif::ExIf e = exif::FromFileMetadata(meta, 1234);
  FUZZ_CHECK(e.FileSize == 1234);
  FUZZ_CHECK(e.Rotation == 0 || e.Rotation == 90 || e.Rotation == 180 || e.Rotation == 270);
  FUZZ_CHECK(e.Rotation == exif::getRotation(meta));
  FUZZ_CHECK(e.Flash >= -1 && e.Flash <= 1);
  FUZZ_CHECK(e.LivePhotoVideoIndex >= 0 && e.MediaDuration >= 0);
  FUZZ_CHECK(e.ImageSize.find('x') != std::string::npos);
  for (char c : e.FileType) FUZZ_CHECK(!(c >= 'A' && c <= 'Z'));
  // An empty ISO passes, as the loop then has nothing to check.
  for (char c : e.ISO) FUZZ_CHECK(c >= '0' && c <= '9');
  if (!e.ExposureTime.empty()) FUZZ_CHECK(e.ExposureTime.find('/') != std::string::npos);
  // A position is whole or absent: one coordinate without the other breaks the contract.
  FUZZ_CHECK(e.Latitude.empty() == e.Longitude.empty());
  if (!e.Latitude.empty()) {
    FUZZ_CHECK(SixDecimals(e.Latitude) && SixDecimals(e.Longitude));
    // stod comes after the form check, so it is given only text with digits on both sides of the
    // dot.
    double lat = std::stod(e.Latitude), lon = std::stod(e.Longitude);
    FUZZ_CHECK(lat >= -90 && lat <= 90 && lon >= -180 && lon <= 180);
  } else {
    FUZZ_CHECK(e.GPSStandard.empty());
  }
  // The record depends on the tags alone.
  exif::ExIf again = exif::FromFileMetadata(meta, 1234);
  FUZZ_CHECK(again.DateTime.has_value() == e.DateTime.has_value() && again.Latitude == e.Latitude &&
             again.MediaDuration == e.MediaDuration && again.ImageSize == e.ImageSize);
  return 0;
}
