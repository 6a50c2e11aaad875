#include "core/storage/search_index/index_terms.h"

#include <map>

#include "hubutils/digest/sha256.h"

namespace search_index {
namespace {

// Xapian refuses terms longer than this many bytes.
constexpr size_t kMaxTermBytes = 245;
constexpr size_t kDigestBytes = 64;  // SHA-256 in hex

// The id's "Q" aside, every prefix starts with 'X' and ends at its only ':',
// so no term of one field can be read as another field's.
const std::map<std::string_view, std::string_view, std::less<>> kPrefixes = {
    {"_id", "Q"},
    {"_all", "XALL:"},
    {"user_photo_id", "XUPID:"},
    {"photo_id", "XPID:"},
    {"is_collect", "XCOLLECT:"},
    {"date_time", "XDATETIME:"},
    {"geo", "XGEO:"},
    {"photo_year", "XYEAR:"},
    {"photo_month", "XMONTH:"},
    {"photo_day", "XDAY:"},
    {"file_type", "XFILETYPE:"},
    {"country_code", "XCOUNTRYCODE:"},
    {"country_name", "XCOUNTRYNAME:"},
    {"city", "XCITY:"},
    {"category", "XCATEGORY:"},
    {"is_raw", "XRAW:"},
    {"is_live", "XLIVE:"},
    {"tag_ids", "XTAG:"},
    {"file_name", "XFILENAME:"},
    {"exposure_time", "XEXPOSURE:"},
    {"ISO_speed_ratings", "XISO:"},
    {"focal_length", "XFOCAL:"},
    {"fumber", "XFUMBER:"},
    {"model", "XMODEL:"},
    {"make", "XMAKE:"},
    {"album_ids", "XALBUM:"},
    {"description", "XDESC:"},
    {"file_dir", "XFILEDIR:"},
    {"person_ids", "XPERSON:"},
    {"has_album", "XHASALBUM:"},
    {"has_tag", "XHASTAG:"},
    {"has_geo", "XHASGEO:"},
};

}  // namespace

std::string_view FieldPrefix(std::string_view field) {
  auto it = kPrefixes.find(field);
  return it == kPrefixes.end() ? std::string_view() : it->second;
}

std::string PrefixedTerm(std::string_view prefix, std::string_view value) {
  std::string term(prefix);
  if (prefix.size() + value.size() <= kMaxTermBytes) return term.append(value);
  // prefix + head + "#" + digest fills the limit exactly.
  const size_t head = kMaxTermBytes - prefix.size() - 1 - kDigestBytes;
  return term.append(value.substr(0, head)).append("#").append(hubutils::digest::Sha256Hex(value));
}

std::string IdTerm(std::string_view id) { return PrefixedTerm(FieldPrefix("_id"), id); }

}  // namespace search_index
