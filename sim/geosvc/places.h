#pragma once
// The geocoding simulator's place table: one place per time zone of the
// tzdata zone table (its country code, position and main city), named with
// the ISO 3166 country names.
//
// A PlaceTable is immutable once loaded; any number of threads may query it.

#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace sim::geo {

struct Place {
  std::string country_code;  // "CN"
  std::string country;       // "China"; the code again when no name is known
  std::string city;          // "Shanghai": the zone's last part, "_" as spaces
  std::string zone;          // "Asia/Shanghai", unique in the table
  double lat = 0, lon = 0;   // degrees
};

// A position in degrees; nullopt unless both texts are whole decimal numbers
// within -90..90 and -180..180.
struct Position {
  double lat, lon;
};
std::optional<Position> ParsePosition(const std::string& lat, const std::string& lon);

// "+DDMM+DDDMM" or "+DDMMSS+DDDMMSS" (either sign) as in the zone table;
// nullopt when the text is not of that form.
std::optional<Position> ParseZoneCoordinates(const std::string& text);

class PlaceTable {
 public:
  // Reads the zone table (tab-separated: code, coordinates, zone, comment;
  // "#" lines skipped) and the country list ({"3166-1": [{"alpha_2",
  // "name"}]}). An unreadable file, a malformed line or an empty table is
  // an error naming the file (and line).
  static std::expected<PlaceTable, std::string> Load(const std::string& zone_tab, const std::string& countries);

  // The place nearest to `p` on the sphere; ties go to the earlier line.
  const Place& Nearest(Position p) const;
  // At most `limit` places whose city, country or zone holds `keyword`
  // (ASCII case ignored; an empty keyword holds every place), nearest to
  // `near` first when given, else by city.
  std::vector<const Place*> Search(const std::string& keyword, std::optional<Position> near, size_t limit) const;

  const std::vector<Place>& Places() const { return places_; }

 private:
  std::vector<Place> places_;
};

}  // namespace sim::geo
