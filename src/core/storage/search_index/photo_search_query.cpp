/*
 * Turns the filter records and the keyword into one boolean Xapian query and returns a sorted page
 * of photo ids. QueryUserPhotoIdList gets the user's index from CheckAndGetIndex and opens a
 * reader; BuildQuery then adds a clause for each filter that is set and joins them with AND.
 * KeywordClause supplies the keyword's clause, an OR over several fields, for which FuzzyTerms
 * looks up matching terms in that same reader. The stop token is checked before the index is
 * fetched, after the query is built, during the match and after it.
 */
#include "core/storage/search_index/photo_search_query.h"

#include <xapian.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <string>

#include "core/storage/search_index/analyzers.h"
#include "core/storage/search_index/code_point.h"
#include "core/storage/search_index/index_terms.h"
#include "core/storage/search_index/xapian_index.h"
#include "core/util/text/text.h"
#include "hublog/log.h"
#include "hubtime/clock.h"
#include "hubtime/period.h"

namespace search_index {
namespace {

const hubmodel::Error& Canceled() {
  static const hubmodel::Error err("context canceled");
  return err;
}

// Goes through the same prefix and digest rules as the indexing side, so an overlong value is
// still found by its shortened term.
Xapian::Query Term(std::string_view field, std::string_view value) {
  return Xapian::Query(PrefixedTerm(FieldPrefix(field), value));
}

// Finds photos without an album, tag or place through the indexed term "F", so it matches only
// documents that carry that term for the field.
Xapian::Query FalseFlag(std::string_view field) { return Term(field, kFalseTerm); }

// AND_NOT needs a left side, hence MatchAll. As the sole clause it yields every photo except those
// with the value.
Xapian::Query Exclusion(std::string_view field, std::string_view value) {
  return Xapian::Query(Xapian::Query::OP_AND_NOT, Xapian::Query::MatchAll, Term(field, value));
}

// A photo must carry every value: tags 3 and 7 match only photos with both. Callers check for an
// empty list first, since an empty AND matches nothing and would blank the whole search.
Xapian::Query AllOf(std::string_view field, const std::vector<std::string>& values) {
  std::vector<Xapian::Query> terms;
  for (const auto& v : values) terms.push_back(Term(field, v));
  return Xapian::Query(Xapian::Query::OP_AND, terms.begin(), terms.end());
}

Xapian::Query AnyOf(std::vector<Xapian::Query> parts) {
  return Xapian::Query(Xapian::Query::OP_OR, parts.begin(), parts.end());
}

// The composite-field terms equal to `token` or longer by exactly one code
// point. A token whose term is a digest (longer than the index keeps) can
// only match itself.
std::vector<Xapian::Query> FuzzyTerms(const Xapian::Database& db, std::string_view token) {
  const std::string_view prefix = FieldPrefix(kAllField);
  const std::string exact = PrefixedTerm(prefix, token);
  std::vector<Xapian::Query> out;
  // An unshortened term is exactly prefix plus token, so a different size shows that the token was
  // replaced by head and digest. Extending a digest by a character would be meaningless.
  if (exact.size() != prefix.size() + token.size()) {
    out.emplace_back(exact);
    return out;
  }
  // Walks every indexed term that begins with the token, so a very short token costs more than a
  // long one.
  for (auto t = db.allterms_begin(exact); t != db.allterms_end(exact); ++t) {
    // Copied into a local because `rest` is a view into it and must outlive the iterator's
    // temporary.
    const std::string term = *t;
    const std::string_view rest = std::string_view(term).substr(exact.size());
    // For token "sun", the term of "suns" leaves "s", one code point, and is kept; "sunset" leaves
    // "set", whose first code point covers 1 of 3 bytes, and is dropped. Comparing with the code
    // point's length also admits one multi-byte character.
    if (rest.empty() || NextCodePoint(rest, 0).len == rest.size()) out.emplace_back(term);
  }
  return out;
}

// One hit in any part is enough. The composite field and the file name are matched by analyzer
// tokens, the remaining fields by the whole keyword, and a keyword cut into two tokens matches
// photos holding either.
hubmodel::Result<Xapian::Query> KeywordClause(const Xapian::Database& db, const entity::SearchFilter& in,
                                              std::string_view keyword) {
  auto cn = LookupAnalyzer("cn_analyzer");
  if (!cn) return hubmodel::Fail(cn.error());
  auto fileName = LookupAnalyzer("file_name_analyzer");
  if (!fileName) return hubmodel::Fail(fileName.error());

  std::vector<Xapian::Query> parts;
  // An OR without subqueries is the query that matches nothing.
  std::vector<Xapian::Query> all;
  // If no indexed term fits any token, `all` stays empty and this part adds no matches, while the
  // other parts still can.
  for (const Token& t : (*cn)(keyword)) {
    auto terms = FuzzyTerms(db, t.term);
    all.insert(all.end(), terms.begin(), terms.end());
  }
  parts.push_back(AnyOf(std::move(all)));

  std::vector<Xapian::Query> names;
  for (const Token& t : (*fileName)(keyword)) names.push_back(Term("file_name", t.term));
  parts.push_back(AnyOf(std::move(names)));
  parts.push_back(Term("file_type", keyword));
  const std::string lower = text::ToLower(keyword);
  for (std::string_view field : {"make", "model", "file_dir"}) parts.push_back(Term(field, lower));

  // These ids widen the keyword's matches instead of narrowing the search, and they count only
  // with a non-empty keyword, as BuildQuery calls this function only then.
  for (const auto& id : in.FuzzyTagIds) parts.push_back(Term("tag_ids", id));
  for (const auto& id : in.FuzzyPersonIds) parts.push_back(Term("person_ids", id));
  return AnyOf(std::move(parts));
}

// Empty strings, empty lists and false flags add no clause, so an unset filter does not restrict
// the result. What is set has to hold together: a city and a year give photos from that city in
// that year.
hubmodel::Result<Xapian::Query> BuildQuery(const Xapian::Database& db, const entity::SearchFilter& in,
                                           const entity::AntiSearchFilter& anti, std::string_view keyword) {
  std::vector<Xapian::Query> clauses;
  if (anti.NotAlbum) clauses.push_back(FalseFlag("has_album"));
  if (anti.NotTag) clauses.push_back(FalseFlag("has_tag"));
  if (anti.NotGeo) clauses.push_back(FalseFlag("has_geo"));
  if (!anti.AntiAlbumId.empty()) clauses.push_back(Exclusion("album_ids", anti.AntiAlbumId));
  if (!anti.AntiTagId.empty()) clauses.push_back(Exclusion("tag_ids", anti.AntiTagId));
  const std::pair<std::string_view, const std::string*> before[] = {
      {"photo_year", &in.PhotoYear},
      {"photo_month", &in.PhotoMonth},
  };
  for (const auto& [field, value] : before) {
    if (!value->empty()) clauses.push_back(Term(field, *value));
  }
  // Only "1" filters; "0" or any other text is the same as unset. is_raw and is_live below differ:
  // whatever non-empty value they hold is matched.
  if (in.IsCollect == "1") clauses.push_back(Term("is_collect", "1"));
  if (!in.AlbumId.empty()) clauses.push_back(Term("album_ids", in.AlbumId));
  if (!in.TagIds.empty()) clauses.push_back(AllOf("tag_ids", in.TagIds));
  const std::pair<std::string_view, const std::string*> terms[] = {
      {"file_type", &in.FileType},
      {"file_dir", &in.FileDir},
      {"country_name", &in.CountryName},
      {"city", &in.City},
      {"category", &in.Category},
      {"fumber", &in.Fumber},
      {"make", &in.Make},
      {"model", &in.Model},
      {"ISO_speed_ratings", &in.ISOSpeedRatings},
      {"focal_length", &in.FocalLength},
      {"exposure_time", &in.ExposureTime},
      {"is_raw", &in.IsRaw},
      {"is_live", &in.IsLive},
  };
  for (const auto& [field, value] : terms) {
    if (!value->empty()) clauses.push_back(Term(field, *value));
  }
  if (!in.PersonIds.empty()) clauses.push_back(AllOf("person_ids", in.PersonIds));
  // The keyword is one clause among the others, so it narrows the filtered photos and cannot bring
  // back one that a filter rules out.
  if (!keyword.empty()) {
    auto clause = KeywordClause(db, in, keyword);
    if (!clause) return hubmodel::Fail(clause.error());
    clauses.push_back(std::move(*clause));
  }
  // An AND without subqueries matches nothing, as a search without any
  // clause must.
  return Xapian::Query(Xapian::Query::OP_AND, clauses.begin(), clauses.end());
}

// Rejects every document once a stop is requested, so the match ends
// quickly; the caller then reports the stop.
class StopDecider : public Xapian::MatchDecider {
 public:
  explicit StopDecider(std::stop_token stop) : stop_(std::move(stop)) {}
  bool operator()(const Xapian::Document&) const override { return !stop_.stop_requested(); }

 private:
  std::stop_token stop_;
};

}  // namespace

hubmodel::Result<std::vector<int64_t>> QueryUserPhotoIdList(std::stop_token stop, const entity::SearchFilter* in,
                                                            const entity::AntiSearchFilter& anti,
                                                            std::string_view keyword, int64_t size, int64_t from) {
  if (in == nullptr) return hubmodel::Fail(hubmodel::Error("in is nil"));
  // The values are cast to Xapian's unsigned count below, where -1 would wrap to a huge number.
  if (size < 0 || from < 0) return hubmodel::Fail(hubmodel::Error("size and from must not be negative"));
  if (stop.stop_requested()) return hubmodel::Fail(Canceled());
  auto index = CheckAndGetIndex(std::to_string(in->UserId));
  if (!index) return hubmodel::Fail(index.error());
  auto reader = (*index)->Reader();
  if (!reader) return hubmodel::Fail(reader.error());

  // Taken after the index is open, so the logged time covers building the query and matching, not
  // opening or creating an index.
  const auto start = hubtime::SteadyNow();
  std::vector<int64_t> ids;
  try {
    Xapian::Database& db = *reader;
    auto query = BuildQuery(db, *in, anti, keyword);
    if (!query) return hubmodel::Fail(query.error());
    // Expanding the keyword walks the term list and can take a while, so a stop is noticed here
    // before the match begins.
    if (stop.stop_requested()) return hubmodel::Fail(Canceled());

    Xapian::Enquire enquire(db);
    enquire.set_query(*query);
    // Gives every match the weight 0; the order comes from the sort keys alone.
    enquire.set_weighting_scheme(Xapian::BoolWeight());
    // Both keys descending; a reversed key puts an empty value (no
    // date-time) after every other.
    Xapian::MultiValueKeyMaker keys;
    keys.add_value(kDateTimeSlot, true);
    // Ids compare as text, so among equal date-times "9" comes before "10".
    keys.add_value(kIdSlot, true);
    // The descending order is already built into the keys; passing true here would turn it round
    // again. `keys` is handed over by pointer and has to live until get_mset has run.
    enquire.set_sort_by_key(&keys, false);

    const Xapian::doccount docs = db.get_doccount();
    // Limits both numbers to the document count: with 500 documents, size 1000 becomes 500, and
    // from 700 becomes 500, which gives an empty page rather than an error.
    auto clamp = [docs](int64_t n) { return static_cast<Xapian::doccount>(std::min<int64_t>(n, docs)); };
    StopDecider decider(stop);
    // The third argument makes Xapian check all matches instead of stopping once the page is
    // settled, so the logged total does not rest on a rough estimate.
    Xapian::MSet mset = enquire.get_mset(clamp(from), clamp(size), docs, nullptr, &decider);
    // Needed because the decider only rejects documents: without this check a stopped match would
    // pass for a complete, shorter result.
    if (stop.stop_requested()) return hubmodel::Fail(Canceled());

    hublog::Debugf("searchResult cost:%v took:%v MaxScore:%v Total:%d", query->get_length(),
                   hubtime::DurationText(std::chrono::duration_cast<hubtime::Duration>(hubtime::SteadyNow() - start)),
                   mset.get_max_attained(), mset.get_matches_estimated());
    ids.reserve(mset.size());
    for (auto it = mset.begin(); it != mset.end(); ++it) {
      const std::string id = it.get_document().get_value(kIdSlot);
      int64_t n = 0;
      auto [p, ec] = std::from_chars(id.data(), id.data() + id.size(), n);
      // The whole text must be a number that fits int64: "12a" stops at the "a" and is skipped, as
      // is a value out of range. The page then holds fewer than `size` ids and is not refilled.
      if (ec != std::errc() || p != id.data() + id.size() || id.empty()) {
        hublog::Errorf("ID(%s) convert to int error:%v", id, "invalid syntax");
        continue;
      }
      ids.push_back(n);
    }
  } catch (const Xapian::Error& e) {
    return hubmodel::Fail(hubmodel::Error(e.get_description()));
  }
  return ids;
}

}  // namespace search_index
