#pragma once
// The photo views every photo listing answers with: UserPhoto (the full
// view), UserPhotoV2 (the compact one of album previews) and
// UserPhotoFolderViewItem (folder views and duplicate groups). Plain values,
// filled by converter::UserPhotoConverter.
//
// JSON (ordered_json; UserPhoto also straight to text): the keys in the
// order of the fields. Each view has one set of keys it always writes;
// every other key is left out when empty, that is 0, "", false, null or an
// empty list.

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "core/model/vo/json_object.h"
#include "core/model/vo/user_tag.h"
#include "hubweb/json_writer.h"

namespace vo {

// The stream addresses of one user photo; VideoUrl is empty when it has no
// video to play. All six keys are always written.
struct Thumbnail {
  std::string MUrl;
  std::string SUrl;
  std::string XsUrl;
  std::string XxsUrl;
  std::string OriginalUrl;
  std::string VideoUrl;

  bool operator==(const Thumbnail&) const = default;
};

// Keys "thumbnail" (null when no addresses were asked for) and "tags" (a
// list, [] when none); both always written.
struct UserPhotoAdditional {
  std::optional<vo::Thumbnail> Thumbnail;
  std::vector<UserTag> Tags;

  bool operator==(const UserPhotoAdditional&) const = default;
};

// The keys from "id" to "isCanPreview", shared by UserPhoto and
// UserPhotoFolderViewItem with the same values.
struct UserPhotoBase {
  int64_t Id = 0;  // user photo id
  int64_t OwnerId = 0;
  std::string OwnerName;
  std::string DateTime;       // the user photo's
  std::string PhotoDateTime;  // the photo's
  std::string CreatedAt;      // StrDateTime text, empty for none
  std::string FileType;
  std::string Category;
  std::string FileName;
  int64_t FileSize = 0;
  int64_t OriginalSize = 0;
  std::string Description;
  int64_t IsCollect = 0;
  std::string Model;
  std::string Fumber;           // "f/2.8"
  std::string ExposureTime;     // "1/100s"
  std::string ISOSpeedRatings;  // "ISO100"
  std::string FocalLength;      // "26mm"
  std::string Mp;               // "12.2MP"
  std::string FilePath;
  std::string ShowFilePath;  // a display path some callers set
  int64_t Height = 0;        // display size: exchanged for angles 90 and 270
  int64_t Width = 0;
  std::string Make;
  std::string ExposureProgram;
  std::string MeteringMode;
  int64_t Flash = 0;  // 1, 0 or -1
  std::string Ext;
  int64_t VideoWidth = 0;
  int64_t VideoHeight = 0;
  std::string Geo;
  std::string City;
  int64_t IsLive = 0;
  int64_t MediaDuration = 0;
  int64_t Rotation = 0;  // the photo's angle
  int IsCanPreview = 0;

  bool operator==(const UserPhotoBase&) const = default;
};

// Always written: id, ownerId, dateTime, fileType, category, fileName,
// fileSize, description, isCollect, mp, filePath, showFilePath, height,
// width, isLive, rotation, isCanPreview, additional.
struct UserPhoto : UserPhotoBase {
  UserPhotoAdditional Additional;
  std::string GrantPermission;  // "read" or "add" for a photo seen through a
                                // granted album
  std::string CountryCode;
  std::string Latitude;
  std::string Longitude;
  std::string GeoLatitude;
  std::string GeoLongitude;
  std::string PhotoUUID;

  bool operator==(const UserPhoto&) const = default;
};

// Always written: id, ownerId, fileType, fileName, filePath, isCanPreview,
// tags ([] when none).
struct UserPhotoV2 {
  int64_t Id = 0;
  int64_t OwnerId = 0;
  std::string OwnerName;
  std::string DateTime;
  std::string CreatedAt;
  std::string FileType;
  std::string Category;
  std::string FileName;
  int64_t FileSize = 0;
  int64_t IsCollect = 0;
  std::string PhotoUUID;
  std::string FilePath;
  int64_t Height = 0;  // display size
  int64_t Width = 0;
  std::string City;
  int64_t IsLive = 0;
  int64_t MediaDuration = 0;
  int64_t Rotation = 0;
  int IsCanPreview = 0;
  std::vector<UserTag> Tags;
  int64_t DeleteAt = 0;

  bool operator==(const UserPhotoV2&) const = default;
};

// Always written: id, ownerId, fileSize, isCollect, height, width, isLive,
// rotation, isCanPreview, and fileHash (null when empty).
struct UserPhotoFolderViewItem : UserPhotoBase {
  std::string PhotoUUID;
  std::string GrantPermission;
  std::vector<UserTag> Tags;
  std::vector<std::string> FileHash;

  bool operator==(const UserPhotoFolderViewItem&) const = default;
};

namespace detail {

// The members of a view go into an ordered_json object (to_json) ...
class DocSink {
 public:
  DocSink(nlohmann::ordered_json& j, std::size_t keys) : o_(j, keys) {}
  template <class V>
  void Add(const char* key, const V& value) {
    o_.Add(key, nlohmann::ordered_json(value));
  }

 private:
  JsonObject o_;
};

// ... or straight into JSON text (WriteJson), for lists of thousands.
class TextSink {
 public:
  explicit TextSink(hubweb::JsonWriter& w) : w_(w) {}
  void Add(const char* key, int64_t v) { w_.Member(key, v); }
  void Add(const char* key, int v) { w_.Member(key, v); }
  void Add(const char* key, const std::string& v) { w_.Member(key, std::string_view(v)); }
  void Add(const char* key, std::nullptr_t) { w_.Key(key).Null(); }
  void Add(const char* key, const std::vector<std::string>& v) {
    w_.Key(key).BeginArray();
    for (const std::string& s : v) w_.String(s);
    w_.EndArray();
  }
  void Add(const char* key, const std::vector<UserTag>& tags) {
    w_.Key(key).BeginArray();
    for (const UserTag& t : tags) w_.BeginObject().Member("id", t.Id).Member("tagName", t.TagName).EndObject();
    w_.EndArray();
  }
  void Add(const char* key, const UserPhotoAdditional& v) {
    w_.Key(key).BeginObject().Key("thumbnail");
    if (const auto& t = v.Thumbnail) {
      w_.BeginObject()
          .Member("mUrl", t->MUrl)
          .Member("sUrl", t->SUrl)
          .Member("xsUrl", t->XsUrl)
          .Member("xxsUrl", t->XxsUrl)
          .Member("originalUrl", t->OriginalUrl)
          .Member("videoUrl", t->VideoUrl)
          .EndObject();
    } else {
      w_.Null();
    }
    Add("tags", v.Tags);
    w_.EndObject();
  }

 private:
  hubweb::JsonWriter& w_;
};

// Appends members, leaving out the empty values of keys not always written.
template <class Sink>
class OmitEmpty {
 public:
  explicit OmitEmpty(Sink& sink) : s_(sink) {}

  template <class V>
  OmitEmpty& Always(const char* key, const V& value) {
    s_.Add(key, value);
    return *this;
  }
  template <class V>
  OmitEmpty& Omit(const char* key, const V& value) {
    if (!IsEmpty(value)) Always(key, value);
    return *this;
  }
  // Always when `always`, else Omit.
  template <class V>
  OmitEmpty& Put(const char* key, const V& value, bool always) {
    return always ? Always(key, value) : Omit(key, value);
  }

 private:
  template <class V>
  static bool IsEmpty(const V& v) {
    if constexpr (std::is_arithmetic_v<V>) {
      return v == V{};
    } else {
      return v.empty();
    }
  }

  Sink& s_;
};

// The shared keys; `folderView` leaves the texts the folder item may drop
// out when empty.
template <class W>
void WriteUserPhotoBase(W& w, const UserPhotoBase& v, bool folderView) {
  const bool full = !folderView;
  w.Always("id", v.Id)
      .Always("ownerId", v.OwnerId)
      .Omit("ownerName", v.OwnerName)
      .Put("dateTime", v.DateTime, full)
      .Omit("photoDateTime", v.PhotoDateTime)
      .Omit("createdAt", v.CreatedAt)
      .Put("fileType", v.FileType, full)
      .Put("category", v.Category, full)
      .Put("fileName", v.FileName, full)
      .Always("fileSize", v.FileSize)
      .Omit("originalSize", v.OriginalSize)
      .Put("description", v.Description, full)
      .Always("isCollect", v.IsCollect)
      .Omit("model", v.Model)
      .Omit("fumber", v.Fumber)
      .Omit("exposureTime", v.ExposureTime)
      .Omit("isoSpeedRatings", v.ISOSpeedRatings)
      .Omit("focalLength", v.FocalLength)
      .Put("mp", v.Mp, full)
      .Put("filePath", v.FilePath, full)
      .Put("showFilePath", v.ShowFilePath, full)
      .Always("height", v.Height)
      .Always("width", v.Width)
      .Omit("make", v.Make)
      .Omit("exposureProgram", v.ExposureProgram)
      .Omit("meteringMode", v.MeteringMode)
      .Omit("flash", v.Flash)
      .Omit("ext", v.Ext)
      .Omit("videoWidth", v.VideoWidth)
      .Omit("videoHeight", v.VideoHeight)
      .Omit("geo", v.Geo)
      .Omit("city", v.City)
      .Always("isLive", v.IsLive)
      .Omit("mediaDuration", v.MediaDuration)
      .Always("rotation", v.Rotation)
      .Always("isCanPreview", v.IsCanPreview);
}

template <class W>
void WriteUserPhoto(W& w, const UserPhoto& v) {
  WriteUserPhotoBase(w, v, false);
  w.Always("additional", v.Additional)
      .Omit("grantPermission", v.GrantPermission)
      .Omit("countryCode", v.CountryCode)
      .Omit("latitude", v.Latitude)
      .Omit("longitude", v.Longitude)
      .Omit("geoLatitude", v.GeoLatitude)
      .Omit("geoLongitude", v.GeoLongitude)
      .Omit("photoUUID", v.PhotoUUID);
}

}  // namespace detail

inline void to_json(nlohmann::ordered_json& j, const Thumbnail& v) {
  JsonObject(j, 6)
      .Add("mUrl", v.MUrl)
      .Add("sUrl", v.SUrl)
      .Add("xsUrl", v.XsUrl)
      .Add("xxsUrl", v.XxsUrl)
      .Add("originalUrl", v.OriginalUrl)
      .Add("videoUrl", v.VideoUrl);
}

inline void to_json(nlohmann::ordered_json& j, const UserPhotoAdditional& v) {
  JsonObject(j, 2)
      .Add("thumbnail", v.Thumbnail ? nlohmann::ordered_json(*v.Thumbnail) : nlohmann::ordered_json(nullptr))
      .Add("tags", nlohmann::ordered_json(v.Tags));
}

inline void to_json(nlohmann::ordered_json& j, const UserPhoto& v) {
  detail::DocSink sink(j, 45);
  detail::OmitEmpty w(sink);
  detail::WriteUserPhoto(w, v);
}

// The same text as dumping to_json's document.
inline void WriteJson(hubweb::JsonWriter& out, const UserPhoto& v) {
  out.BeginObject();
  detail::TextSink sink(out);
  detail::OmitEmpty w(sink);
  detail::WriteUserPhoto(w, v);
  out.EndObject();
}

inline void to_json(nlohmann::ordered_json& j, const UserPhotoV2& v) {
  detail::DocSink sink(j, 21);
  detail::OmitEmpty(sink)
      .Always("id", v.Id)
      .Always("ownerId", v.OwnerId)
      .Omit("ownerName", v.OwnerName)
      .Omit("dateTime", v.DateTime)
      .Omit("createdAt", v.CreatedAt)
      .Always("fileType", v.FileType)
      .Omit("category", v.Category)
      .Always("fileName", v.FileName)
      .Omit("fileSize", v.FileSize)
      .Omit("isCollect", v.IsCollect)
      .Omit("photoUUID", v.PhotoUUID)
      .Always("filePath", v.FilePath)
      .Omit("height", v.Height)
      .Omit("width", v.Width)
      .Omit("city", v.City)
      .Omit("isLive", v.IsLive)
      .Omit("mediaDuration", v.MediaDuration)
      .Omit("rotation", v.Rotation)
      .Always("isCanPreview", v.IsCanPreview)
      .Always("tags", v.Tags)
      .Omit("deleteAt", v.DeleteAt);
}

inline void to_json(nlohmann::ordered_json& j, const UserPhotoFolderViewItem& v) {
  detail::DocSink sink(j, 40);
  detail::OmitEmpty w(sink);
  detail::WriteUserPhotoBase(w, v, true);
  w.Omit("photoUUID", v.PhotoUUID).Omit("grantPermission", v.GrantPermission).Omit("tags", v.Tags);
  if (v.FileHash.empty()) {
    w.Always("fileHash", nullptr);
  } else {
    w.Always("fileHash", v.FileHash);
  }
}

}  // namespace vo
