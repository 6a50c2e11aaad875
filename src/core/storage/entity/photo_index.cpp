/*
 * Pairs the columns of a query result with the fields of a search document. No table name is
 * given, so the query has to name its result columns exactly as listed here.
 */
#include "core/storage/entity/photo_index.h"

namespace entity {

const hubdb::Schema<PhotoIndex>& PhotoIndex::Schema() {
  using hubdb::Field;
  using P = PhotoIndex;
  // is_live, album_ids and tag_ids land in the helper fields IsLiveValue, AlbumIdsText and
  // TagIdsText. In a new record filled through this schema, IsLive, AlbumIds and TagIds are
  // therefore still empty and have to be derived before the document is used.
  static const hubdb::Schema<P> s(
      "", {Field("user_photo_id", &P::UserPhotoId),   Field("photo_id", &P::PhotoId),
           Field("user_id", &P::UserId),              Field("is_collect", &P::IsCollect),
           Field("photo_year", &P::PhotoYear),        Field("photo_month", &P::PhotoMonth),
           Field("photo_day", &P::PhotoDay),          Field("is_live", &P::IsLiveValue),
           Field("date_time", &P::DateTime),          Field("file_type", &P::FileType),
           Field("country_code", &P::CountryCode),    Field("city", &P::City),
           Field("geo", &P::Geo),                     Field("category", &P::Category),
           Field("file_name", &P::FileName),          Field("file_dir", &P::FileDir),
           Field("exposure_time", &P::ExposureTime),  Field("ISO_speed_ratings", &P::ISOSpeedRatings),
           Field("focal_length", &P::FocalLength),    Field("fumber", &P::Fumber),
           Field("model", &P::Model),                 Field("make", &P::Make),
           Field("description", &P::Description),     Field("album_ids", &P::AlbumIdsText),
           Field("tag_ids", &P::TagIdsText)});
  return s;
}

}  // namespace entity
