#pragma once
// How the fields of the photo index become index terms, shared by the code
// that writes documents and the code that builds queries, so both spell a
// term alike. Pure functions, safe from any thread.

#include <string>
#include <string_view>

namespace search_index {

// The composite field of the keyword search.
inline constexpr std::string_view kAllField = "_all";

// The term prefix of a document field ("tag_ids", "_all", ...); empty for a
// field the mapping does not know.
std::string_view FieldPrefix(std::string_view field);

// The index term of `value` in the field with `prefix`. A term longer than
// the index allows (deep folders) keeps a head of the value and ends in a
// digest of the whole value, so equal values still give equal terms.
std::string PrefixedTerm(std::string_view prefix, std::string_view value);

// The terms of booleans.
inline constexpr std::string_view kTrueTerm = "T";
inline constexpr std::string_view kFalseTerm = "F";

// Value slots of the sort keys: the date-time (sortable, absent when the
// document has none) and the document id text.
inline constexpr unsigned kDateTimeSlot = 0;
inline constexpr unsigned kIdSlot = 1;

// The term that names a document by its id (user photo id in decimal).
std::string IdTerm(std::string_view id);

}  // namespace search_index
