/*
 * Turns photo records into Xapian documents, commits them through a single writer per index and
 * reads the stored fields back. BuildDocument passes each field to a DocumentWriter, which appends
 * it to the stored data, adds its search terms and, for some fields, places its tokens in the
 * "_all" field as well. Apply, Reader and Close share db_ under mu_, and an empty db_ means the
 * index is closed. Xapian exceptions from opening, writing and closing the database are caught
 * here and returned as errors. StoredFields parses the format that DocumentWriter::Store writes,
 * so the two must change together.
 */
#include "core/storage/search_index/xapian_index.h"

#include <charconv>
#include <chrono>
#include <filesystem>

#include "core/storage/search_index/index_terms.h"
#include "hubutils/strings/ascii.h"

namespace search_index {
namespace {

hubmodel::Error XapianError(const Xapian::Error& e) { return hubmodel::Error(e.get_description()); }

// Digits of `text` at [pos, pos + n) as a number; false when any is not one.
bool Digits(std::string_view text, size_t pos, size_t n, int* out) {
  // Checked before any pointer is formed, so callers may ask for digits past the end of a short
  // text and just get false.
  if (pos + n > text.size()) return false;
  auto [p, ec] = std::from_chars(text.data() + pos, text.data() + pos + n, *out);
  // from_chars stops at the first character it cannot use, so "2x" parses as 2 but ends one short
  // of the range and is refused.
  return ec == std::errc() && p == text.data() + pos + n;
}

// Seconds since the epoch of an RFC 3339 date-time ("2023-05-06T07:08:09Z",
// fractions and numeric offsets allowed).
std::optional<double> ParseRfc3339(std::string_view s) {
  int y, mo, d, h, mi, sec;
  // The first Digits call and the size test come before the indexed reads, which makes s[4] to
  // s[16] valid. The minimum of 20 is 19 characters of date and time plus at least one for the
  // zone, so s[19] below exists too.
  if (!Digits(s, 0, 4, &y) || s.size() < 20 || s[4] != '-' || !Digits(s, 5, 2, &mo) || s[7] != '-' ||
      !Digits(s, 8, 2, &d) || (s[10] != 'T' && s[10] != 't') || !Digits(s, 11, 2, &h) || s[13] != ':' ||
      !Digits(s, 14, 2, &mi) || s[16] != ':' || !Digits(s, 17, 2, &sec)) {
    return std::nullopt;
  }
  const std::chrono::year_month_day date{std::chrono::year(y), std::chrono::month(mo), std::chrono::day(d)};
  // date.ok() refuses days such as February 30. Second 60 is let through for leap seconds and
  // counts as the first second of the next minute.
  if (!date.ok() || h > 23 || mi > 59 || sec > 60) return std::nullopt;
  size_t pos = 19;
  double fraction = 0;
  // A point needs at least one digit after it. ".25" adds 2 * 0.1 and 5 * 0.01.
  if (s[pos] == '.') {
    double scale = 0.1;
    size_t start = ++pos;
    for (; pos < s.size() && s[pos] >= '0' && s[pos] <= '9'; ++pos, scale /= 10) fraction += (s[pos] - '0') * scale;
    if (pos == start) return std::nullopt;
  }
  int offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!Digits(s, pos + 1, 2, &oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !Digits(s, pos + 4, 2, &om) ||
        oh > 23 || om > 59) {
      return std::nullopt;
    }
    // The offset is local time minus UTC, so it is subtracted in the result: "07:08:09+08:00"
    // gives 28800 and becomes 23:08:09 UTC on the day before.
    offset = (s[pos] == '+' ? 1 : -1) * (oh * 3600 + om * 60);
    pos += 6;
  } else {
    return std::nullopt;
  }
  // Anything left after the zone makes the whole text invalid.
  if (pos != s.size()) return std::nullopt;
  const auto days = std::chrono::sys_days(date).time_since_epoch().count();
  return static_cast<double>(days) * 86400 + h * 3600 + mi * 60 + sec - offset + fraction;
}

// Builds one document field by field, in the order the stored data keeps.
class DocumentWriter {
 public:
  // A "keyword" field: the whole value is one term.
  void Keyword(std::string_view field, const std::string& value, bool composite) {
    // Stored before the empty test, so an empty value still appears in the stored fields but gets
    // no term.
    Store(field, value);
    if (value.empty()) return;
    doc_.add_posting(PrefixedTerm(FieldPrefix(field), value), 1);
    if (composite) AddAll({Token{value, 0, value.size(), 1}});
  }

  // A list field: one term per element.
  void List(std::string_view field, const std::vector<std::string>& values) {
    // Store runs once per element, so the field name repeats in the stored data and an empty list
    // leaves no entry there.
    Xapian::termpos pos = 0;
    for (const auto& v : values) {
      Store(field, v);
      doc_.add_posting(PrefixedTerm(FieldPrefix(field), v), ++pos);
    }
  }

  // The analyzer's positions are kept in the field's own terms, which lets phrase queries work;
  // the same tokens are reused for "_all", where AddAll shifts them.
  void Analyzed(std::string_view field, const std::string& value, Analyzer analyzer, bool composite) {
    Store(field, value);
    std::vector<Token> tokens = analyzer(value);
    for (const auto& t : tokens) doc_.add_posting(PrefixedTerm(FieldPrefix(field), t.term), t.position);
    if (composite) AddAll(tokens);
  }

  void Boolean(std::string_view field, bool value) {
    std::string text(value ? kTrueTerm : kFalseTerm);
    Store(field, text);
    // A boolean term adds nothing to the within-document frequency, so it filters without
    // affecting the relevance score.
    doc_.add_boolean_term(PrefixedTerm(FieldPrefix(field), text));
    AddAll({Token{text, 0, 1, 1}});
  }

  // An empty date-time leaves the field out (the document sorts last). A
  // text that is not RFC 3339 is kept for the record but neither searched
  // nor sorted on.
  void DateTime(std::string_view field, const std::string& value) {
    if (value.empty()) return;
    Store(field, value);
    auto seconds = ParseRfc3339(value);
    if (!seconds) return;
    // The term is the text as written, so one instant written with two different offsets gives two
    // terms, while the slot value below is the same for both.
    doc_.add_boolean_term(PrefixedTerm(FieldPrefix(field), value));
    // sortable_serialise gives strings whose byte order is the numeric order, which sorting on a
    // value slot needs.
    doc_.add_value(kDateTimeSlot, Xapian::sortable_serialise(*seconds));
    AddAll({Token{value, 0, value.size(), 1}});
  }

  // Text the mapping does not name: lower-cased, one term, in "_all".
  void Unmapped(std::string_view field, const std::string& value) {
    Store(field, value);
    if (value.empty()) return;
    std::string term = hubutils::strings::ToLowerAscii(value);
    doc_.add_posting(PrefixedTerm(FieldPrefix(field), term), 1);
    AddAll({Token{term, 0, term.size(), 1}});
  }

  // Must be the last call on a writer, as it moves the document out. The id term added here is
  // what makes a later replace or delete by id term find this document.
  Xapian::Document Finish(const std::string& id) {
    doc_.add_boolean_term(IdTerm(id));
    doc_.add_value(kIdSlot, id);
    doc_.set_data(stored_);
    return std::move(doc_);
  }

 private:
  // Length-prefixed, so any bytes survive (text from files need not be UTF-8).
  void Store(std::string_view field, std::string_view value) {
    // "city" with the value "Rome" becomes "4:city4:Rome". Lengths count bytes, and a colon inside
    // a value does no harm because the reader skips by length.
    for (std::string_view part : {field, value}) stored_.append(std::to_string(part.size())).append(":").append(part);
  }

  // Each field's tokens follow the previous field's with a gap, so a phrase
  // never spans two fields.
  void AddAll(const std::vector<Token>& tokens) {
    const std::string_view prefix = FieldPrefix(kAllField);
    int last = 0;
    for (const auto& t : tokens) {
      doc_.add_posting(PrefixedTerm(prefix, t.term), allBase_ + t.position);
      last = std::max(last, t.position);
    }
    // With allBase_ at 0, tokens at 1 to 3 keep those positions and the base becomes 4; the next
    // field's first token lands on 5, and the unused 4 is the gap. A field without tokens still
    // moves the base by one.
    allBase_ += last + 1;
  }

  Xapian::Document doc_;
  std::string stored_;
  Xapian::termpos allBase_ = 0;
};

// Create and Open call this before touching the disk, so an unknown analyzer name leaves no
// directory or database behind.
hubmodel::Result<std::pair<Analyzer, Analyzer>> MappingAnalyzers() {
  auto cn = LookupAnalyzer("cn_analyzer");
  if (!cn) return hubmodel::Fail(cn.error());
  auto fileName = LookupAnalyzer("file_name_analyzer");
  if (!fileName) return hubmodel::Fail(fileName.error());
  return std::pair{*cn, *fileName};
}

}  // namespace

PhotoSearchIndex::PhotoSearchIndex(std::string location, Xapian::WritableDatabase db, Analyzer cn, Analyzer fileName)
    : location_(std::move(location)), cn_(cn), fileName_(fileName), db_(std::move(db)) {}

hubmodel::Result<IndexPtr> PhotoSearchIndex::Create(const std::string& location) {
  auto analyzers = MappingAnalyzers();
  if (!analyzers) return hubmodel::Fail(analyzers.error());
  std::error_code ec;
  // An existing directory is not an error here; only ec tells of a failure.
  std::filesystem::create_directories(location, ec);
  if (ec) return hubmodel::Fail(hubmodel::Error("mkdir " + location + ": " + ec.message()));
  try {
    Xapian::WritableDatabase db(location, Xapian::DB_CREATE | Xapian::DB_BACKEND_GLASS);
    // The constructor is private, so std::make_shared could not call it.
    return IndexPtr(new PhotoSearchIndex(location, std::move(db), analyzers->first, analyzers->second));
  } catch (const Xapian::Error& e) {
    return hubmodel::Fail(XapianError(e));
  }
}

hubmodel::Result<IndexPtr> PhotoSearchIndex::Open(const std::string& location) {
  auto analyzers = MappingAnalyzers();
  if (!analyzers) return hubmodel::Fail(analyzers.error());
  try {
    // The writer holds Xapian's write lock on the location while it is open, so a second writer on
    // the same directory fails until this one is closed.
    Xapian::WritableDatabase db(location, Xapian::DB_OPEN);
    return IndexPtr(new PhotoSearchIndex(location, std::move(db), analyzers->first, analyzers->second));
  } catch (const Xapian::Error& e) {
    return hubmodel::Fail(XapianError(e));
  }
}

hubmodel::Result<Xapian::Document> PhotoSearchIndex::BuildDocument(const entity::PhotoIndex& d) const {
  if (d.UserPhotoId.empty()) return hubmodel::Fail(hubmodel::Error("document without user_photo_id"));
  // The order of these calls is the order StoredFields returns and also sets the positions in
  // "_all". The last argument of Keyword and Analyzed decides whether the field reaches "_all";
  // DateTime, Unmapped and Boolean add to it without being asked.
  DocumentWriter w;
  w.Keyword("user_photo_id", d.UserPhotoId, false);
  w.Keyword("photo_id", d.PhotoId, false);
  w.Keyword("is_collect", d.IsCollect, false);
  w.DateTime("date_time", d.DateTime);
  w.Analyzed("geo", d.Geo, cn_, true);
  w.Keyword("photo_year", d.PhotoYear, true);
  w.Keyword("photo_month", d.PhotoMonth, true);
  w.Keyword("photo_day", d.PhotoDay, true);
  w.Keyword("file_type", d.FileType, false);
  w.Unmapped("country_code", d.CountryCode);
  w.Keyword("country_name", d.CountryName, true);
  w.Keyword("city", d.City, true);
  w.Keyword("category", d.Category, false);
  w.Keyword("is_raw", d.IsRaw, false);
  w.Keyword("is_live", d.IsLive, false);
  w.List("tag_ids", d.TagIds);
  w.Analyzed("file_name", d.FileName, fileName_, false);
  w.Keyword("exposure_time", d.ExposureTime, false);
  w.Keyword("ISO_speed_ratings", d.ISOSpeedRatings, false);
  w.Keyword("focal_length", d.FocalLength, false);
  w.Keyword("fumber", d.Fumber, false);
  w.Keyword("model", d.Model, false);
  w.Keyword("make", d.Make, false);
  w.List("album_ids", d.AlbumIds);
  w.Analyzed("description", d.Description, cn_, true);
  w.Keyword("file_dir", d.FileDir, false);
  w.List("person_ids", d.PersonIds);
  w.Boolean("has_album", d.HasAlbum);
  w.Boolean("has_tag", d.HasTag);
  w.Boolean("has_geo", d.HasGeo);
  return w.Finish(d.UserPhotoId);
}

hubmodel::Status PhotoSearchIndex::Apply(const std::vector<std::pair<std::string, Xapian::Document>>& upserts,
                                         const std::vector<std::string>& deleteIdTerms) {
  std::lock_guard lock(mu_);
  if (!db_) return hubmodel::Fail(hubmodel::Error("index closed"));
  try {
    // A flushed transaction: its changes are written to disk by the commit itself and do not wait
    // for a later one.
    db_->begin_transaction(true);
    try {
      // Upserts run before deletes, so an id term in both lists ends up deleted. replace_document
      // adds the document when no other has the term, and deleting a term that matches nothing is
      // not an error.
      for (const auto& [idTerm, doc] : upserts) db_->replace_document(idTerm, doc);
      for (const auto& idTerm : deleteIdTerms) db_->delete_document(idTerm);
      db_->commit_transaction();
    } catch (const Xapian::Error&) {
      // Drops the partial changes so that they cannot slip into the next commit. The rethrow, or a
      // failure of the cancel itself, is caught by the outer handler.
      db_->cancel_transaction();
      throw;
    }
  } catch (const Xapian::Error& e) {
    return hubmodel::Fail(XapianError(e));
  }
  return {};
}

hubmodel::Result<Xapian::Database> PhotoSearchIndex::Reader() const {
  {
    // The lock covers only the closed test, so opening a reader does not hold up a running Apply
    // or wait inside the lock. A Close just after the test does not stop this reader from opening.
    std::lock_guard lock(mu_);
    if (!db_) return hubmodel::Fail(hubmodel::Error("index closed"));
  }
  try {
    return Xapian::Database(location_);
  } catch (const Xapian::Error& e) {
    return hubmodel::Fail(XapianError(e));
  }
}

hubmodel::Status PhotoSearchIndex::Close() {
  std::lock_guard lock(mu_);
  if (!db_) return {};
  try {
    db_->close();
  } catch (const Xapian::Error& e) {
    return hubmodel::Fail(XapianError(e));
  }
  // Reached only when close() succeeded; after a failure db_ stays set and the index does not
  // count as closed.
  db_.reset();
  return {};
}

hubmodel::Result<std::vector<std::pair<std::string, std::string>>> StoredFields(const Xapian::Document& doc) {
  // Kept in a local string because `rest` is a view into it.
  const std::string data = doc.get_data();
  std::string_view rest = data;
  // One length-prefixed part ("5:hello"), or nothing when malformed.
  auto next = [&rest]() -> std::optional<std::string> {
    size_t colon = rest.find(':');
    size_t n = 0;
    if (colon == std::string_view::npos) return std::nullopt;
    auto [p, ec] = std::from_chars(rest.data(), rest.data() + colon, n);
    // The remaining size is compared by subtraction, since colon + 1 + n could overflow for a huge
    // length. From "4:city4:Rome" the first call takes "city" and leaves "4:Rome".
    if (ec != std::errc() || p != rest.data() + colon || rest.size() - colon - 1 < n) return std::nullopt;
    std::string part(rest.substr(colon + 1, n));
    rest.remove_prefix(colon + 1 + n);
    return part;
  };
  std::vector<std::pair<std::string, std::string>> out;
  while (!rest.empty()) {
    auto name = next();
    // A name without a value fails as well, as next() finds no colon in the empty rest. Empty
    // document data gives an empty list.
    auto value = name ? next() : std::nullopt;
    if (!value) return hubmodel::Fail(hubmodel::Error("document data holds a malformed field"));
    out.emplace_back(std::move(*name), std::move(*value));
  }
  return out;
}

}  // namespace search_index
