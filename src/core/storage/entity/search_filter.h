#pragma once
// The records of one index search: what the photos must match (filter) and
// what they must not (anti-filter). An empty text or list imposes nothing.
// Built by the search service, read by the index query; never exchanged.
// Plain values.

#include <cstdint>
#include <string>
#include <vector>

namespace entity {

struct SearchFilter {
  int64_t UserId = 0;           // selects the user's index
  std::string IsCollect{};      // only "1" restricts (favourites)
  std::string PhotoDateTime{};  // not searched
  std::string PhotoYear{};
  std::string PhotoMonth{};
  std::string FileType{};
  std::string CountryName{};
  std::string City{};
  std::string AlbumId{};  // matched in album_ids
  std::string Category{};
  std::vector<std::string> TagIds{};       // every one required
  std::vector<std::string> FuzzyTagIds{};  // widen the keyword
  std::string FileName{};                  // not searched
  std::string ExposureTime{};
  std::string ISOSpeedRatings{};
  std::string FocalLength{};
  std::string Fumber{};
  std::string Model{};
  std::string Make{};
  std::string IsRaw{};
  std::string IsLive{};
  std::string FileDir{};
  std::vector<std::string> PersonIds{};       // every one required
  std::vector<std::string> FuzzyPersonIds{};  // widen the keyword

  bool operator==(const SearchFilter &) const = default;
};

struct AntiSearchFilter {
  std::string AntiTagId{};    // a tag the photos must not carry
  std::string AntiAlbumId{};  // an album the photos must not be in
  bool NotAlbum = false;      // photos in no album
  bool NotTag = false;        // photos without tags
  bool NotGeo = false;        // photos without a place

  bool operator==(const AntiSearchFilter &) const = default;
};

}  // namespace entity
