/*
 * Maps a user's photo entry to its table and to the JSON object kept inside recycle-bin snapshots.
 * The two forms share the members but not the names: the table says "photo_id" where the JSON says
 * "PhotoId". A new member therefore needs an entry in the schema, the writer and the reader; one
 * missing from the reader would be lost when a snapshot is restored.
 */
#include "core/storage/entity/user_photo.h"

#include "core/storage/entity/json_fields.h"

namespace entity {

using hubdb::Field;
using internal::ReadKey;

std::string UserPhoto::TableName() { return "user_photo"; }

const hubdb::Schema<UserPhoto>& UserPhoto::Schema() {
  static const hubdb::Schema<UserPhoto> s(
      TableName(),
      {Field("id", &UserPhoto::Id), Field("photo_id", &UserPhoto::PhotoId), Field("user_id", &UserPhoto::UserId),
       Field("description", &UserPhoto::Description), Field("is_collect", &UserPhoto::IsCollect),
       Field("date_time", &UserPhoto::DateTime), Field("year", &UserPhoto::Year), Field("month", &UserPhoto::Month),
       Field("day", &UserPhoto::Day), Field("source", &UserPhoto::Source),
       Field("live_video_id", &UserPhoto::LiveVideoId), Field("is_live", &UserPhoto::IsLive),
       Field("created_at", &UserPhoto::CreatedAt), Field("updated_at", &UserPhoto::UpdatedAt)});
  return s;
}

namespace {

template <class J>
void WriteJson(J& j, const UserPhoto& v) {
  // Writes zero and empty members too, so a snapshot read into a used object replaces all of these
  // values. IsCollect and IsLive go out as numbers, not as JSON booleans.
  j = J{{"Id", v.Id},
        {"PhotoId", v.PhotoId},
        {"UserId", v.UserId},
        {"Description", v.Description},
        {"IsCollect", v.IsCollect},
        {"DateTime", v.DateTime},
        {"Year", v.Year},
        {"Month", v.Month},
        {"Day", v.Day},
        {"Source", v.Source},
        {"LiveVideoId", v.LiveVideoId},
        {"IsLive", v.IsLive},
        {"CreatedAt", v.CreatedAt},
        {"UpdatedAt", v.UpdatedAt}};
}

template <class J>
void ReadJson(const J& j, UserPhoto& v) {
  // Each key is read on its own, so the order of keys in the text does not matter.
  ReadKey(j, "Id", v.Id);
  ReadKey(j, "PhotoId", v.PhotoId);
  ReadKey(j, "UserId", v.UserId);
  ReadKey(j, "Description", v.Description);
  ReadKey(j, "IsCollect", v.IsCollect);
  ReadKey(j, "DateTime", v.DateTime);
  ReadKey(j, "Year", v.Year);
  ReadKey(j, "Month", v.Month);
  ReadKey(j, "Day", v.Day);
  ReadKey(j, "Source", v.Source);
  ReadKey(j, "LiveVideoId", v.LiveVideoId);
  ReadKey(j, "IsLive", v.IsLive);
  ReadKey(j, "CreatedAt", v.CreatedAt);
  ReadKey(j, "UpdatedAt", v.UpdatedAt);
}

}  // namespace

ENTITY_JSON_OVERLOADS(UserPhoto)

}  // namespace entity
