#pragma once
// Which filter values and which "without" options one user's library
// offers: live photos, favourites, photos outside every album, untagged
// photos, photos without a place; the file types, categories, months,
// places, folders, cameras and exposure values that occur; and the album
// most of a set of user photos belong to.
//
// Stateless functions, one read statement each on the photo handle; safe
// from any thread. Every function raises (throws the database's
// hubmodel::Error for the filter service's recovery); an empty library
// gives false or an empty list. Value lists come in records with only the
// selected columns set.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/storage/entity/album.h"
#include "core/storage/entity/photo.h"
#include "core/storage/entity/user_photo.h"

namespace dao {

// Whether the user has a live photo, a favourite, a photo in no album, a
// photo with no tag, a photo without a place (geo NULL or empty).
bool CheckLivePhotoTypeIsExist(int64_t userId);
bool CheckCollectedPhotoIsExist(int64_t userId);
bool CheckNotAlbumPhotoIsExist(int64_t userId);
bool CheckNotTagPhotoIsExist(int64_t userId);
bool CheckNotGeoPhotoIsExist(int64_t userId);

// The distinct file types and categories of the user's photos, no order.
std::vector<std::string> CheckExistPhotoType(int64_t userId);
std::vector<std::string> CheckExistCategory(int64_t userId);
// Distinct (Year, Month), newest first.
std::vector<entity::UserPhoto> ListExistPhotosYearMonth(int64_t userId);
// Distinct (City, CountryCode) by country, then city; a photo without a
// place gives the empty pair.
std::vector<entity::Photo> ListExistPhotosLocationInfoList(int64_t userId);
// Distinct (Model, Make) by model.
std::vector<entity::Photo> ListExistPhotoModelAndMake(int64_t userId);
// Distinct FileDir, sorted.
std::vector<entity::Photo> ListExistPhotoFolder(int64_t userId);

// The shooting columns ListExistPhotoShootingInfoOrderCast accepts.
inline constexpr std::string_view kShootingIsoSpeedRatings = "ISO_speed_ratings";
inline constexpr std::string_view kShootingFocalLength = "focal_length";
inline constexpr std::string_view kShootingFumber = "fumber";

// The distinct values of one shooting column (one of the three above,
// exactly), in the numeric order of their leading number (none: 0), in the
// field of that column. Any other column name throws a hubmodel::Error and
// runs no statement.
std::vector<entity::Photo> ListExistPhotoShootingInfoOrderCast(int64_t userId, std::string_view column);
// Distinct ExposureTime, shortest fraction first; a value without "/"
// counts as 0 and comes first.
std::vector<entity::Photo> ListExistPhotoExposureTime(int64_t userId);

// The `count` albums (Id and Name) holding most of the user photos, most
// first, counted over the whole list however long it is; a tie keeps the
// order in which the albums were first met. A negative count gives every
// album. A failing fragment of a long list is logged and counts nothing.
std::vector<entity::UserAlbum> GetMostUserPhotoAlbumName(std::span<const int64_t> userPhotoIds, int count);

}  // namespace dao
