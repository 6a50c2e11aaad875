#pragma once
// Search by meaning: a keyword becomes a vector of the image-text model that
// gave the user's photos their vectors (a smart category's stored prompt
// vector, or the AI manager's text-to-vector service), and the user's photos
// whose vectors lie within a distance of it are answered, nearest first.
// Photos similar to one photo are found the same way from that photo's
// vector. Every vector and row read is the requesting user's.
//
// Thread-safe: no state between calls; the stores and the AI-manager client
// are.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/smart_category.h"
#include "core/model/req/magic_search.h"
#include "core/model/vo/magic_search.h"
#include "hubmodel/error.h"

namespace search {

// Business errors made here.
extern const hubmodel::bizerror::BizError ErrModelNotFound;    // 20701 "model not found"
extern const hubmodel::bizerror::BizError ErrModelNotMatched;  // 4031 "model not matched"

inline constexpr int64_t kMagicSearchLimit = 5000;
inline constexpr int64_t kSimilarDefaultLimit = 10000;
inline constexpr std::size_t kQueryDim = 1024;

// The whole text as a finite 32-bit float (an optional sign, decimal or
// exponent form); nullopt for anything else, out-of-range values, "inf" and
// "nan" included.
std::optional<float> parseFloat32(std::string_view text);

// The "keyword:threshold" form: a keyword with exactly one ":" whose second
// part reads as a float above 0 gives the first part and that threshold;
// every other keyword is kept whole with threshold 0 (not given).
struct KeywordThreshold {
  std::string Keyword;
  float Threshold = 0;
  bool operator==(const KeywordThreshold&) const = default;
};
KeywordThreshold parseKeywordThreshold(std::string_view keyword);

// `text` without its ASCII punctuation (the 32 characters of [[:punct:]]);
// every other byte, UTF-8 punctuation included, stays.
std::string removePunct(std::string_view text);

// The number of components once trailing zeros are dropped, rounded up to
// a multiple of 256 (0 for an empty or all-zero vector).
int64_t effectiveDimension(std::span<const float> vector);

// The distance a keyword search uses when the keyword carried none: the
// category's distance for the dimension when `category` is not null and it
// is above 0, else 1.25 for dimension 1024 and 1.23 for any other.
float defaultThreshold(int64_t effectiveDim, const common::SmartCategory* category);

// The distance a similar-photo search uses for 0: 0.93 for dimension 1024,
// 0.90 for any other.
float similarThreshold(int64_t effectiveDim);

// `photoId` followed by `hits` without repeats (first occurrence kept) and
// without `photoId` itself.
std::vector<int64_t> similarIds(int64_t photoId, std::span<const int64_t> hits);

// The album id of the last anti-filter named "anti_album_id", read as a
// decimal integer (0 when it is not one or there is none).
int64_t antiAlbumId(const std::vector<req::SearchFilter>& antiFilters);

// The answer for the user's keyword (see MagicSearchResp): {[], []} for an
// empty keyword (after the threshold and the punctuation are taken off, so
// no service is asked) and whenever nothing is found. viewMode "simple"
// answers the ids in idList and an empty list; any other the photo views in
// list and a null idList.
//
// Errors: 20701 "model not found" (no image-text model: the user has no
// vectors and none is installed, or the text-to-vector service reports it
// for a keyword that is not a category); 4031 "model not matched" (the query
// vector's dimension is not the user's); 500 "system busy" (the service
// answered no vector); the AI manager's, the vector server's and the
// library's failures.
hubmodel::Result<vo::MagicSearchResp> MagicSearch(int64_t userId, const req::MagicSearch& req);

// Success when the user has a stored photo vector or an image-text model is
// installed; 20701 "model not found" when neither; the failure of the
// installed-model query (logged "ReadyMagicSearch GetInstalledImgTxtRecModel
// err:%v") or of the vector server.
hubmodel::Status ReadyMagicSearch(int64_t userId);

// At most 3 smart-category names that contain `keyword` (exact case) and in
// which the user has photos, most photos first; none for an empty keyword.
// Raises (throws hubmodel::Error) a failing library read.
vo::MagicSearchPromptResp GetMagicSearchCategoryPrompt(int64_t userId, const std::string& keyword);

// The user's photos within `threshold` (0: similarThreshold) of a vector of
// `userPhotoId`, that photo first, at most `limit` others (0: 10000), each
// once; answered as MagicSearch answers. Errors: 4041 (the photo has no
// vector), the vector server's and the library's failures.
hubmodel::Result<vo::MagicSearchResp> SearchSimilar(int64_t userId, int64_t userPhotoId, int64_t limit,
                                                    const std::string& viewMode, float threshold);

}  // namespace search
