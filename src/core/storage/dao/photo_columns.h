#pragma once
// The photo column set: the 22 columns of table photo that every joined
// user-photo listing selects, each under its own name with the prefix
// "photo_" as alias, so that they fill the Photo* fields of bo::UserPhoto:
// file_path, date_time, file_type, category, model, fumber, exposure_time,
// iso_speed_ratings, focal_length, file_size, file_name, width, height, make,
// exposure_program, metering_mode, flash, geo, uuid, media_duration, angle,
// has_thumbnail. Statements add the further columns they need.
//
// The texts are built once; safe to use from any thread.

#include <string>

namespace dao {

// "p.file_path photo_file_path, p.date_time photo_date_time, ...": the set
// for statements that name the photo table "p". No leading or trailing comma.
const std::string& PhotoColumnSet();

// "file_path photo_file_path, ...": the same set for statements over table
// photo alone, without a table name.
const std::string& BarePhotoColumnSet();

}  // namespace dao
