/*
 * Maps the photo table to its record and keeps the geom point in step with the position texts.
 * After an insert, or an update that changes the position, the hooks call WriteGeom, which parses
 * the texts, converts WGS-84 to GCJ-02 and sets geom with a second statement on the same row. A
 * database error there travels back through the hook to the mapper. The record in memory is not
 * refreshed, so its Geom can differ from the stored one afterwards.
 */
#include "core/storage/entity/photo.h"

#include <charconv>
#include <cmath>
#include <optional>
#include <string_view>

#include "core/common/coord.h"
#include "hubdb/db.h"
#include "hubdb/mapper.h"
#include "hublog/log.h"

namespace entity {

namespace {

using hubdb::Field;

// The geometry column binds an empty value as NULL: SpatiaLite refuses any
// other blob that is no geometry.
hubdb::Column<Photo> GeomColumn() {
  hubdb::Column<Photo> c;
  c.name = "geom";
  // NULL becomes an empty Blob and the writer below turns that back into NULL, so a row without a
  // point survives a read and a full update unchanged.
  c.read = [](Photo& p, const hubdb::Row& row, int i) { p.Geom = row.IsNull(i) ? hubdb::Blob{} : row.GetBlob(i); };
  c.write = [](const Photo& p) -> hubdb::Arg {
    if (p.Geom.bytes.empty()) return std::monostate{};
    return p.Geom;
  };
  return c;
}

// The whole text as a finite double (an optional leading "+"); nullopt for
// anything else, NaN and infinities included.
std::optional<double> ParseCoord(std::string_view s) {
  // std::from_chars takes a leading minus but no plus, so "+12.5" is cut to "12.5". "+-5" keeps
  // its plus and is refused; cutting it would let it pass as -5.
  if (s.size() > 1 && s[0] == '+' && s[1] != '-' && s[1] != '+') s.remove_prefix(1);
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // A parse may stop early without an error: "12.5N" yields 12.5 with end at the N, so the end is
  // compared too. The finite test is needed because from_chars accepts "inf" and "nan".
  if (ec != std::errc() || end != s.data() + s.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

// Grid step in degrees, one unit of the sixth decimal, to match the bound position texts.
constexpr double kGrid = 0.000001;

// Finds the row by p.Id, so the row must exist already. failure_log is a format string that
// receives the database error as its one argument.
hubmodel::Status WriteGeom(hubdb::Client& client, const Photo& p, const char* failure_log) {
  if (p.Latitude.empty() || p.Longitude.empty()) return {};
  std::optional<double> lat = ParseCoord(p.Latitude);
  std::optional<double> lon = ParseCoord(p.Longitude);
  // Reports success on purpose: an error would make the mapper undo the whole insert or update
  // because of one bad position text.
  if (!lat || !lon) {
    hublog::Errorf("Invalid latitude/longitude format for photo id=%d, lat=%s, lon=%s", p.Id, p.Latitude, p.Longitude);
    return {};
  }
  // The latitude comes first here but second in the SQL, because POINT takes x before y: latitude
  // 31.2 and longitude 121.5, already GCJ-02, give a point with 121.5 in front.
  common::LatLon pos{*lat, *lon};
  // Any value other than 0 counts as GCJ-02 already; converting such a position again would shift
  // it twice.
  if (p.GpsStandard == 0) pos = common::Wgs84ToGcj02(*lat, *lon);
  // Six decimals, as the position texts everywhere else; bound, never spliced.
  auto r = client.Exec(
      "UPDATE photo SET geom = ST_SnapToGrid(ST_GeomFromText('POINT(' || ? || ' ' || ? || ')', 4326), ?) "
      "WHERE id = ?",
      hubdb::MakeArgs(common::FormatCoord(pos.longitude), common::FormatCoord(pos.latitude), kGrid, p.Id));
  // The error has to be returned as well as logged, since the mapper undoes the statement only
  // when the hook fails.
  if (!r) {
    hublog::Errorf(failure_log, r.error());
    return hubmodel::Fail(r.error());
  }
  return {};
}

}  // namespace

std::string Photo::TableName() { return "photo"; }

const hubdb::Schema<Photo>& Photo::Schema() {
  static const hubdb::Schema<Photo> s(TableName(), {Field("id", &Photo::Id),
                                                    Field("file_path", &Photo::FilePath),
                                                    Field("file_dir", &Photo::FileDir),
                                                    Field("date_time", &Photo::DateTime),
                                                    Field("file_type", &Photo::FileType),
                                                    Field("category", &Photo::Category),
                                                    Field("model", &Photo::Model),
                                                    Field("fumber", &Photo::Fumber),
                                                    Field("exposure_time", &Photo::ExposureTime),
                                                    Field("ISO_speed_ratings", &Photo::ISOSpeedRatings),
                                                    Field("focal_length", &Photo::FocalLength),
                                                    Field("file_size", &Photo::FileSize),
                                                    Field("original_size", &Photo::OriginalSize),
                                                    Field("file_name", &Photo::FileName),
                                                    Field("width", &Photo::Width),
                                                    Field("height", &Photo::Height),
                                                    Field("make", &Photo::Make),
                                                    Field("exposure_program", &Photo::ExposureProgram),
                                                    Field("metering_mode", &Photo::MeteringMode),
                                                    Field("flash", &Photo::Flash),
                                                    Field("geo", &Photo::Geo),
                                                    Field("uuid", &Photo::UUID),
                                                    Field("media_duration", &Photo::MediaDuration),
                                                    Field("latitude", &Photo::Latitude),
                                                    Field("longitude", &Photo::Longitude),
                                                    Field("country_code", &Photo::CountryCode),
                                                    Field("city", &Photo::City),
                                                    Field("file_hash", &Photo::FileHash),
                                                    Field("original_hash", &Photo::OriginalHash),
                                                    Field("live_photo_video_index", &Photo::LivePhotoVideoIndex),
                                                    Field("content_identifier", &Photo::ContentIdentifier),
                                                    Field("angle", &Photo::Angle),
                                                    Field("has_thumbnail", &Photo::HasThumbnail),
                                                    Field("motion_type", &Photo::MotionType),
                                                    Field("mod_time", &Photo::ModTime),
                                                    Field("created_at", &Photo::CreatedAt),
                                                    Field("updated_at", &Photo::UpdatedAt),
                                                    Field("gps_standard", &Photo::GpsStandard),
                                                    GeomColumn()});
  return s;
}

// Runs ahead of the statement, so the new time is written by the update itself.
void Photo::BeforeUpdate() { UpdatedAt = hubdb::NowSeconds(); }

// Id must already be that of the new row. Geom in this record stays as it was, so read the row
// again before a full update.
hubmodel::Status Photo::AfterCreate(hubdb::Client& client) {
  return WriteGeom(client, *this, "AfterCreate geom failed, err: %v");
}

hubmodel::Status Photo::AfterUpdate(hubdb::Client& client, const Photo& stored) {
  // With an unchanged position the point is not rebuilt, and geom keeps what the update wrote from
  // the record; an empty Geom would thus erase a stored point. The texts are compared as they
  // stand: "31.2" against "31.20" counts as a change and merely writes the same point again.
  if (Longitude == stored.Longitude && Latitude == stored.Latitude && GpsStandard == stored.GpsStandard) return {};
  return WriteGeom(client, *this, "AfterUpdate geom failed, err: %v");
}

}  // namespace entity
