/*
 * Gives the recycle-bin record its two outside forms: a table row and a JSON object. The row form
 * is a list of column and member pairs plus an insert hook that stamps the deletion time; the JSON
 * form is a writer and a reader template for each type. The record's "data" value nests the
 * snapshot, which goes through its own pair of templates.
 */
#include "core/storage/entity/recycle_bin.h"

#include "core/storage/entity/json_fields.h"
#include "hubdb/mapper.h"

namespace entity {

using hubdb::Field;
using internal::ReadKey;

namespace {

template <class J>
void WriteJson(J& j, const RecycleBinData& v) {
  // Drops whatever j held, so a list left out below is really absent and not a leftover.
  j = J::object();
  j["userPhoto"] = v.UserPhoto;
  if (!v.AlbumInfo.empty()) j["albumInfos"] = v.AlbumInfo;
  if (!v.TagInfo.empty()) j["tagInfo"] = v.TagInfo;
}

template <class J>
void ReadJson(const J& j, RecycleBinData& v) {
  ReadKey(j, "userPhoto", v.UserPhoto);
  // The writer omits empty lists, so decoding into a used object would keep its old memberships;
  // start from a fresh value.
  ReadKey(j, "albumInfos", v.AlbumInfo);
  ReadKey(j, "tagInfo", v.TagInfo);
}

template <class J>
void WriteJson(J& j, const RecycleBin& v) {
  j = J{{"id", v.Id},
        {"user_id", v.UserId},
        {"user_photo_id", v.UserPhotoId},
        {"photo_id", v.PhotoId},
        {"live_video_id", v.LiveVideoId},
        {"recover_info", v.RecoverInfo},
        {"delete_at", v.DeleteAt},
        {"data", v.Data}};
}

template <class J>
void ReadJson(const J& j, RecycleBin& v) {
  ReadKey(j, "id", v.Id);
  ReadKey(j, "user_id", v.UserId);
  ReadKey(j, "user_photo_id", v.UserPhotoId);
  ReadKey(j, "photo_id", v.PhotoId);
  ReadKey(j, "live_video_id", v.LiveVideoId);
  ReadKey(j, "recover_info", v.RecoverInfo);
  ReadKey(j, "delete_at", v.DeleteAt);
  ReadKey(j, "data", v.Data);
}

}  // namespace

ENTITY_JSON_OVERLOADS(RecycleBinData)
ENTITY_JSON_OVERLOADS(RecycleBin)

std::string RecycleBin::TableName() { return "recycle_bin"; }

const hubdb::Schema<RecycleBin>& RecycleBin::Schema() {
  // No entry encodes Data: a caller that changes the snapshot has to put the text into RecoverInfo
  // itself.
  static const hubdb::Schema<RecycleBin> s(
      TableName(), {Field("id", &RecycleBin::Id), Field("user_id", &RecycleBin::UserId),
                    Field("user_photo_id", &RecycleBin::UserPhotoId), Field("photo_id", &RecycleBin::PhotoId),
                    Field("live_video_id", &RecycleBin::LiveVideoId), Field("recover_info", &RecycleBin::RecoverInfo),
                    Field("delete_at", &RecycleBin::DeleteAt)});
  return s;
}

// Assigns without a test, unlike ShareLink's hook, which keeps a nonzero time.
void RecycleBin::BeforeCreate() { DeleteAt = hubdb::NowSeconds(); }

}  // namespace entity
