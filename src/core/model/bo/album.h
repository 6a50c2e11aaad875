#pragma once
// Result records of the album stores: the statistics of one album and the
// per-user member count of an album.
//
// Read-only result records: Schema() names no table and maps each field to
// the result column of the same name; a column a statement does not select
// leaves its field at the zero value (NULL reads as zero or empty). Plain
// values; Schema() is built once and safe to share between threads.

#include <cstdint>
#include <string>

#include "hubdb/record.h"

namespace bo {

// One album with figures over its members.
struct UserAlbum {
  int64_t Id = 0;
  int64_t UserId = 0;  // owner
  std::string Name;
  int64_t Shared = 0;
  std::string Source;                  // "user" or "share"
  int64_t PosterAlbumUserPhotoId = 0;  // cover membership row, 0 when none
  int64_t FirstAlbumUserPhotoId = 0;   // smallest membership row id, 0 without members
  std::string StartDateTime;           // earliest member date; empty without members
  std::string EndDateTime;             // latest member date; empty without members
  int64_t PhotoCount = 0;
  int64_t VideoCount = 0;
  int64_t Category = 0;  // 0 ordinary, 1 baby, 2 share-link album
  std::string Birthday;
  int64_t DisplayType = 0;

  static const hubdb::Schema<UserAlbum>& Schema();
  bool operator==(const UserAlbum&) const = default;
};

// How many members of an album belong to one user.
struct UserItemCount {
  int64_t UserId = 0;
  int64_t ItemCount = 0;

  static const hubdb::Schema<UserItemCount>& Schema();
  bool operator==(const UserItemCount&) const = default;
};

// Inline for the reason given in bo/user_photo.h: only the stores scan rows.
inline const hubdb::Schema<UserAlbum>& UserAlbum::Schema() {
  using hubdb::Field;
  static const hubdb::Schema<UserAlbum> s(
      "", {Field("id", &UserAlbum::Id),
           Field("user_id", &UserAlbum::UserId),
           Field("name", &UserAlbum::Name),
           Field("shared", &UserAlbum::Shared),
           Field("source", &UserAlbum::Source),
           Field("poster_album_user_photo_id", &UserAlbum::PosterAlbumUserPhotoId),
           Field("first_album_user_photo_id", &UserAlbum::FirstAlbumUserPhotoId),
           Field("start_date_time", &UserAlbum::StartDateTime),
           Field("end_date_time", &UserAlbum::EndDateTime),
           Field("photo_count", &UserAlbum::PhotoCount),
           Field("video_count", &UserAlbum::VideoCount),
           Field("category", &UserAlbum::Category),
           Field("birthday", &UserAlbum::Birthday),
           Field("display_type", &UserAlbum::DisplayType)});
  return s;
}

inline const hubdb::Schema<UserItemCount>& UserItemCount::Schema() {
  using hubdb::Field;
  static const hubdb::Schema<UserItemCount> s(
      "", {Field("user_id", &UserItemCount::UserId), Field("item_count", &UserItemCount::ItemCount)});
  return s;
}

}  // namespace bo
