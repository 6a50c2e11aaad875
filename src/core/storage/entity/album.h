#pragma once
// Records of the albums: the album, its members, the conditions that fill
// it and the grants that share it (photo.db tables "user_album",
// "album_user_photo", "album_condition" and "user_album_grant").
//
// AlbumUserPhoto JSON (the recycle-bin snapshot): the keys are the field
// names ("Id", "AlbumId", ...); reading leaves fields whose key is missing
// or null as they are, ignores unknown keys and throws
// nlohmann::json::type_error for a value of the wrong type.
//
// Plain values; Schema() is built once and safe to share between threads.

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>

#include "hubdb/record.h"

namespace entity {

// The store turns a taken name (a unique-constraint error) into its own code.
struct UserAlbum {
  int64_t Id = 0;
  std::string Name;
  std::string NamePinyin;
  int64_t UserId = 0;                  // owner
  int64_t PosterAlbumUserPhotoId = 0;  // the album_user_photo row shown as cover
  int64_t Shared = 0;
  std::string Source;
  int64_t ModTime = 0;
  int64_t ShareModTime = 0;
  int64_t Category = 0;  // album kind
  int64_t DisplayType = 0;
  std::string Birthday;  // baby albums
  int64_t CreatedAt = 0;
  int64_t UpdatedAt = 0;

  static std::string TableName();  // "user_album"
  static const hubdb::Schema<UserAlbum>& Schema();
};

struct AlbumUserPhoto {
  int64_t Id = 0;
  int64_t AlbumId = 0;
  int64_t UserPhotoId = 0;
  std::string Source{};  // who added it
  int64_t CreatedAt = 0;
  int64_t UpdatedAt = 0;

  static std::string TableName();  // "album_user_photo"
  static const hubdb::Schema<AlbumUserPhoto>& Schema();
  bool operator==(const AlbumUserPhoto&) const = default;
};

void to_json(nlohmann::json& j, const AlbumUserPhoto& v);
void to_json(nlohmann::ordered_json& j, const AlbumUserPhoto& v);
void from_json(const nlohmann::json& j, AlbumUserPhoto& v);
void from_json(const nlohmann::ordered_json& j, AlbumUserPhoto& v);

struct AlbumCondition {
  int64_t Id = 0;
  int64_t AlbumId = 0;
  int64_t AddUserId = 0;
  std::string RelatedFolderPath;
  int64_t RelatedTagId = 0;
  int64_t RelatedPersonId = 0;
  int64_t CreatedAt = 0;  // Unix seconds

  static std::string TableName();  // "album_condition"
  static const hubdb::Schema<AlbumCondition>& Schema();
  // Insert hook: CreatedAt becomes now in Unix seconds, whatever it held.
  void BeforeCreate();
};

struct UserAlbumGrant {
  int64_t Id = 0;
  int64_t AlbumId = 0;
  std::string Type;
  std::string Permission;
  int64_t TargetId = 0;
  int64_t CreatedAt = 0;
  int64_t UpdatedAt = 0;

  static std::string TableName();  // "user_album_grant"
  static const hubdb::Schema<UserAlbumGrant>& Schema();
};

}  // namespace entity
