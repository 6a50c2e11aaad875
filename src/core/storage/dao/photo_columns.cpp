/*
 * Builds the photo select list as text from one array of column names, so the form for alias p and
 * the form without a table name hold the same columns in the same order.
 */
#include "core/storage/dao/photo_columns.h"

#include <array>
#include <string_view>

namespace dao {

namespace {

constexpr std::array<std::string_view, 22> kColumns = {
    "file_path", "date_time",        "file_type",     "category", "model", "fumber",         "exposure_time",
    "iso_speed_ratings", "focal_length", "file_size", "file_name", "width", "height",        "make",
    "exposure_program",  "metering_mode", "flash",    "geo",       "uuid",  "media_duration", "angle",
    "has_thumbnail"};

std::string Build(std::string_view table) {
  std::string out;
  for (std::string_view c : kColumns) {
    if (!out.empty()) out += ", ";
    // `table` brings its own dot: "p." and "geo" give "p.geo photo_geo", while "" gives "geo
    // photo_geo".
    out.append(table).append(c).append(" photo_").append(c);
  }
  return out;
}

}  // namespace

const std::string& PhotoColumnSet() {
  static const std::string s = Build("p.");
  return s;
}

const std::string& BarePhotoColumnSet() {
  static const std::string s = Build("");
  return s;
}

}  // namespace dao
