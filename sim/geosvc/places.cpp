/*
 * Builds an in-memory table of places from a tab-separated zone file and a JSON list of country
 * names, then answers nearest-place and keyword queries by scanning it. Load reads the country
 * names first, then turns zone lines into places; the first bad line ends the load with an error.
 * Nearest and Search rank by the same Distance and hand out references or pointers into the
 * table's own storage, so results must not outlive the table.
 */
#include "geosvc/places.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

namespace sim::geo {

namespace {

std::optional<double> ParseNumber(const std::string& text) {
  double v = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, v);
  // from_chars stops at the first character it can't use, so ptr must reach the end: "31.2x" and
  // "31.2 " fail. It also takes "inf" and "nan", which isfinite turns away.
  if (text.empty() || ec != std::errc() || ptr != end || !std::isfinite(v)) return std::nullopt;
  return v;
}

// Sign, then `deg` degree digits, two minute digits and maybe two second digits.
std::optional<double> ParseAngle(std::string_view text, size_t deg) {
  if (text.size() != 1 + deg + 2 && text.size() != 1 + deg + 4) return std::nullopt;
  if (text[0] != '+' && text[0] != '-') return std::nullopt;
  if (!std::all_of(text.begin() + 1, text.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  auto num = [&](size_t at, size_t n) { return std::stoi(std::string(text.substr(at, n))); };
  int minutes = num(1 + deg, 2), seconds = text.size() > 1 + deg + 2 ? num(3 + deg, 2) : 0;
  if (minutes > 59 || seconds > 59) return std::nullopt;
  double v = num(1, deg) + minutes / 60.0 + seconds / 3600.0;
  // The sign goes on last, over the whole sum: "-0030" gives -0.5, where a signed degree part of 0
  // would lose it.
  return text[0] == '-' ? -v : v;
}

double Radians(double deg) { return deg * M_PI / 180.0; }

// Great-circle distance on the unit sphere (haversine).
double Distance(Position a, Position b) {
  // Longitudes need no wrapping: 179 and -179 differ by 358 degrees, but the squared sine of half
  // of that equals the one for 2 degrees.
  double dlat = Radians(b.lat - a.lat), dlon = Radians(b.lon - a.lon);
  double h = std::sin(dlat / 2) * std::sin(dlat / 2) +
             std::cos(Radians(a.lat)) * std::cos(Radians(b.lat)) * std::sin(dlon / 2) * std::sin(dlon / 2);
  // Rounding can push h just above 1 for opposite points; asin would then give NaN and spoil the
  // comparisons. The result is in radians, 0 to pi.
  return 2 * std::asin(std::sqrt(std::min(1.0, h)));
}

std::string Lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

std::expected<std::map<std::string, std::string>, std::string> LoadCountries(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::unexpected(path + ": cannot open");
  // With exceptions off, broken JSON yields a discarded value, which is no object and so ends in
  // the error below.
  nlohmann::json doc = nlohmann::json::parse(in, nullptr, false);
  auto list = doc.is_object() ? doc.find("3166-1") : doc.end();
  if (list == doc.end() || !list->is_array()) return std::unexpected(path + ": no \"3166-1\" list");
  std::map<std::string, std::string> names;
  for (const auto& c : *list) {
    // is_object comes first because value() throws on other types; a missing key falls back to
    // null, which is no string.
    if (!c.is_object() || !c.value("alpha_2", nlohmann::json()).is_string() ||
        !c.value("name", nlohmann::json()).is_string()) {
      return std::unexpected(path + ": an entry without \"alpha_2\" and \"name\"");
    }
    names[c["alpha_2"].get<std::string>()] = c["name"].get<std::string>();
  }
  return names;
}

}  // namespace

std::optional<Position> ParsePosition(const std::string& lat, const std::string& lon) {
  auto a = ParseNumber(lat), o = ParseNumber(lon);
  if (!a || !o || *a < -90 || *a > 90 || *o < -180 || *o > 180) return std::nullopt;
  return Position{*a, *o};
}

std::optional<Position> ParseZoneCoordinates(const std::string& text) {
  // Starting at 1 skips the latitude's own sign: "+3114+12128" splits into "+3114" and "+12128",
  // giving about 31.2333 and 121.4667.
  size_t split = text.find_first_of("+-", 1);
  if (split == std::string::npos) return std::nullopt;
  auto lat = ParseAngle(std::string_view(text).substr(0, split), 2);
  auto lon = ParseAngle(std::string_view(text).substr(split), 3);
  // ParseAngle bounds only minutes and seconds, so 95 degrees of latitude is caught here.
  if (!lat || !lon || std::abs(*lat) > 90 || std::abs(*lon) > 180) return std::nullopt;
  return Position{*lat, *lon};
}

std::expected<PlaceTable, std::string> PlaceTable::Load(const std::string& zone_tab, const std::string& countries) {
  auto names = LoadCountries(countries);
  if (!names) return std::unexpected(names.error());
  std::ifstream in(zone_tab);
  if (!in) return std::unexpected(zone_tab + ": cannot open");
  PlaceTable table;
  size_t line_no = 0;
  for (std::string line; std::getline(in, line);) {
    ++line_no;
    if (line.empty() || line[0] == '#') continue;
    std::vector<std::string> fields;
    std::stringstream parts(line);
    for (std::string f; std::getline(parts, f, '\t');) fields.push_back(f);
    auto where = [&] { return zone_tab + ":" + std::to_string(line_no); };
    if (fields.size() < 3 || fields[0].size() != 2 || fields[2].empty()) {
      return std::unexpected(where() + ": expected code, coordinates and zone");
    }
    auto pos = ParseZoneCoordinates(fields[1]);
    if (!pos) return std::unexpected(where() + ": bad coordinates \"" + fields[1] + "\"");
    Place p;
    p.country_code = fields[0];
    auto name = names->find(p.country_code);
    p.country = name == names->end() ? p.country_code : name->second;
    p.zone = fields[2];
    // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole zone name is the
    // city; "America/Argentina/Buenos_Aires" gives "Buenos Aires".
    p.city = p.zone.substr(p.zone.rfind('/') + 1);
    std::replace(p.city.begin(), p.city.end(), '_', ' ');
    p.lat = pos->lat;
    p.lon = pos->lon;
    table.places_.push_back(std::move(p));
  }
  // Nearest takes places_.front() unchecked and relies on this refusal.
  if (table.places_.empty()) return std::unexpected(zone_tab + ": no places");
  return table;
}

const Place& PlaceTable::Nearest(Position p) const {
  const Place* best = &places_.front();
  double best_d = Distance(p, {best->lat, best->lon});
  for (const Place& c : places_) {
    double d = Distance(p, {c.lat, c.lon});
    if (d < best_d) {
      best = &c;
      best_d = d;
    }
  }
  return *best;
}

std::vector<const Place*> PlaceTable::Search(const std::string& keyword, std::optional<Position> near,
                                             size_t limit) const {
  const std::string k = Lower(keyword);
  std::vector<const Place*> found;
  for (const Place& p : places_) {
    if (Lower(p.city).find(k) != std::string::npos || Lower(p.country).find(k) != std::string::npos ||
        Lower(p.zone).find(k) != std::string::npos) {
      found.push_back(&p);
    }
  }
  auto order = [&](const Place* a, const Place* b) {
    if (near) return Distance(*near, {a->lat, a->lon}) < Distance(*near, {b->lat, b->lon});
    return a->city < b->city;
  };
  // Stable, so equal places keep the order of the zone table. The cut comes after the sort, or
  // nearer matches late in the file would be lost.
  std::stable_sort(found.begin(), found.end(), order);
  if (found.size() > limit) found.resize(limit);
  return found;
}

}  // namespace sim::geo
