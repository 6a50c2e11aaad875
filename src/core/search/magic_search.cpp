/*
 * Finds a user's photos by keyword or by likeness to another photo. A keyword is split from its
 * optional threshold, stripped of punctuation and turned into a query vector, which must have the
 * same effective dimension as the user's stored vectors; a known category can be listed by name
 * when no vector is available. Both searches produce an ordered id list that is then joined with
 * the photo rows. Store exceptions on these paths are converted to error results.
 */
#include "core/search/magic_search.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <exception>
#include <unordered_map>
#include <unordered_set>

#include "core/common/common.h"
#include "core/model/converter/user_photo_converter.h"
#include "core/storage/dao/album_user_photo.h"
#include "core/storage/dao/user_photo_category.h"
#include "core/storage/vectordb/category_prompt_vector.h"
#include "core/storage/vectordb/user_photo_vector.h"
#include "hublog/log.h"
#include "inferclient/aimanager.h"

namespace search {

const hubmodel::bizerror::BizError ErrModelNotFound{20701, "model not found"};
const hubmodel::bizerror::BizError ErrModelNotMatched{4031, "model not matched"};

namespace {

using hubmodel::Fail;
using hubmodel::Result;
namespace bizerror = hubmodel::bizerror;

constexpr int64_t kTxtModelMissingCode = 20701;

// The stores raise their failures (an unreachable server included): they
// come back here as errors.
template <class F>
auto Guarded(F&& f) -> Result<decltype(f())> {
  try {
    return f();
  } catch (...) {
    auto err = common::ErrFromRecover(std::current_exception());
    return Fail(err ? *err : hubmodel::Error("unknown panic"));
  }
}

vo::MagicSearchResp EmptyResp() { return vo::MagicSearchResp{}; }

// The user's photos among `ids` in the order of `ids`, those without a row
// left out, as the view mode asks.
Result<vo::MagicSearchResp> BuildResp(int64_t userId, std::span<const int64_t> ids, const std::string& viewMode) {
  auto read = dao::ListUserPhotoBoByUserIdAndUserPhotoIds(dao::Context(), userId, ids);
  if (read.err) return Fail(*read.err);
  std::unordered_map<int64_t, std::size_t> at;
  at.reserve(read.rows.size());
  // Maps each id to its row index, so the answer follows `ids` whatever order the rows come in.
  for (std::size_t i = 0; i < read.rows.size(); ++i) at.emplace(read.rows[i].Id, i);

  vo::MagicSearchResp resp;
  std::vector<int64_t> found;
  found.reserve(read.rows.size());
  for (int64_t id : ids) {
    auto it = at.find(id);
    if (it == at.end()) continue;
    found.push_back(id);
    if (viewMode != "simple") {
      resp.List.push_back(converter::UserPhotoConverter::BO2VOWithCondition(read.rows[it->second], {}, "", true));
    }
    // Erasing makes a repeated id count once: {9, 4, 9} with rows for both gives 9, 4.
    at.erase(it);
  }
  if (viewMode == "simple") {
    resp.IdList = std::move(found);
  } else {
    // Outside simple mode the id list is cleared and only List carries the photos; in simple mode
    // it is set even when nothing was found.
    resp.IdList.reset();
  }
  return resp;
}

// `ids` without the members of the album, in their order (the store reads
// them in fragments of 1500).
Result<std::vector<int64_t>> WithoutAlbumMembers(int64_t albumId, std::vector<int64_t> ids) {
  auto rows = Guarded([&] { return dao::AlbumUserPhotoDao.ListByAlbumIdUserPhotoIds(albumId, ids); });
  if (!rows) return Fail(rows.error());
  std::unordered_set<int64_t> members;
  for (const auto& r : *rows) members.insert(r.UserPhotoId);
  std::erase_if(ids, [&](int64_t id) { return members.contains(id); });
  return ids;
}

// Whether an image-text model is installed; 20701 when none is.
hubmodel::Status CheckInstalledModel() {
  auto model = aimanager::GetInstalledImgTxtRecModel();
  if (!model) return Fail(model.error());
  // A failed lookup passes on its own error; an empty answer means the lookup worked but no model
  // is installed.
  if (model->empty()) return Fail(ErrModelNotFound);
  return {};
}

// The query vector of the keyword: the category's stored prompt vector when
// its dimension is the user's, else the text-to-vector answer. An empty
// vector with `modelMissing` set is the service's 20701.
struct QueryVector {
  std::vector<float> Vector;
  bool ModelMissing = false;
};

Result<QueryVector> FindQueryVector(const std::string& keyword, const common::SmartCategory* category,
                                    int64_t userDim) {
  if (category != nullptr) {
    auto prompt = Guarded([&] { return vectordb::CategoryPromptVectorDao.SelectByPrompt(keyword); });
    if (!prompt) return Fail(prompt.error());
    // A stored vector of another dimension would make MagicSearch fail with ErrModelNotMatched, so
    // it is passed over and the text is converted afresh.
    if (*prompt && effectiveDimension((*prompt)->Vector) == userDim) return QueryVector{std::move((*prompt)->Vector)};
  }
  auto answer = aimanager::SrvCallTxt2Vec(keyword);
  if (!answer) {
    const bizerror::BizError* biz = answer.error().Biz();
    // Returned as a value, not an error, so that MagicSearch can still list a known category by
    // name.
    if (biz != nullptr && biz->Code == kTxtModelMissingCode) return QueryVector{{}, true};
    return Fail(answer.error());
  }
  if (!*answer) return QueryVector{};
  return QueryVector{std::move((*answer)->Embedding)};
}

}  // namespace

std::optional<float> parseFloat32(std::string_view text) {
  const char* begin = text.data();
  const char* end = text.data() + text.size();
  // std::from_chars does not accept a leading plus, so one is stepped over here.
  if (begin != end && *begin == '+') ++begin;
  if (begin == end || *begin == '+') return std::nullopt;
  float value = 0;
  auto [stop, ec] = std::from_chars(begin, end, value, std::chars_format::general);
  // Requiring `stop` to reach the end refuses "0.8x"; the finite test refuses "inf" and "nan",
  // which from_chars parses.
  if (ec != std::errc() || stop != end || !std::isfinite(value)) return std::nullopt;
  return value;
}

KeywordThreshold parseKeywordThreshold(std::string_view keyword) {
  const std::size_t colon = keyword.find(':');
  // Only a single colon can mark a threshold: "sea:1.1" gives "sea" and 1.1, while "a:b:1" and
  // "sea:0" stay whole with threshold 0, meaning none was given.
  if (colon != std::string_view::npos && keyword.find(':', colon + 1) == std::string_view::npos) {
    auto threshold = parseFloat32(keyword.substr(colon + 1));
    if (threshold && *threshold > 0) return {std::string(keyword.substr(0, colon)), *threshold};
  }
  return {std::string(keyword), 0};
}

std::string removePunct(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    // These ranges are the ASCII punctuation marks. Bytes of multi-byte UTF-8 characters are 0x80
    // or above and pass through unbroken, and spaces are kept.
    const bool punct = (u >= 0x21 && u <= 0x2f) || (u >= 0x3a && u <= 0x40) || (u >= 0x5b && u <= 0x60) ||
                       (u >= 0x7b && u <= 0x7e);
    if (!punct) out.push_back(c);
  }
  return out;
}

int64_t effectiveDimension(std::span<const float> vector) {
  std::size_t n = vector.size();
  while (n > 0 && vector[n - 1] == 0) --n;
  // Rounds the length without trailing zeros up to a multiple of 256, so a 768-value vector padded
  // to 1024 still counts as 768. Rounding also absorbs a few genuine zeros at the end: 700 becomes
  // 768. An empty or all-zero vector gives 0.
  return static_cast<int64_t>((n + 255) / 256 * 256);
}

float defaultThreshold(int64_t effectiveDim, const common::SmartCategory* category) {
  if (effectiveDim == 1024) {
    return category != nullptr && category->SearchDistance1024 > 0 ? category->SearchDistance1024 : 1.25f;
  }
  // Every dimension other than 1024 lands here. A category distance of 0 or less counts as not
  // set, leaving 1.23.
  return category != nullptr && category->SearchDistance768 > 0 ? category->SearchDistance768 : 1.23f;
}

float similarThreshold(int64_t effectiveDim) { return effectiveDim == 1024 ? 0.93f : 0.90f; }

std::vector<int64_t> similarIds(int64_t photoId, std::span<const int64_t> hits) {
  std::vector<int64_t> out{photoId};
  // Seeding the set with the photo itself keeps it first and single: photo 7 with hits {7, 3, 3,
  // 5} gives {7, 3, 5}.
  std::unordered_set<int64_t> seen{photoId};
  for (int64_t id : hits) {
    if (seen.insert(id).second) out.push_back(id);
  }
  return out;
}

int64_t antiAlbumId(const std::vector<req::SearchFilter>& antiFilters) {
  const req::SearchFilter* last = nullptr;
  for (const auto& f : antiFilters) {
    // When the filter is repeated, the last one decides, even if its value turns out not to be a
    // number.
    if (f.FilterName == "anti_album_id") last = &f;
  }
  if (last == nullptr) return 0;
  const std::string& text = last->FilterValue;
  const char* begin = text.data();
  const char* end = text.data() + text.size();
  if (begin != end && *begin == '+') ++begin;
  int64_t value = 0;
  auto [stop, ec] = std::from_chars(begin, end, value);
  // The whole text must be a number in range: "+12" gives 12, "12a" gives 0. Zero means no album
  // to exclude.
  return begin != end && ec == std::errc() && stop == end ? value : 0;
}

Result<vo::MagicSearchResp> MagicSearch(int64_t userId, const req::MagicSearch& req) {
  // The threshold has to be split off before punctuation goes; otherwise "sea:1.1" would become
  // the keyword "sea11".
  KeywordThreshold kt = parseKeywordThreshold(req.Keyword);
  const std::string keyword = removePunct(kt.Keyword);
  if (keyword.empty()) return EmptyResp();

  auto first = Guarded([&] { return vectordb::UserPhotoVectorDao.SelectFirstNotNull(userId); });
  if (!first) return Fail(first.error());
  if (!*first || !(*first)->Vector) {
    // Without any photo vector there is nothing to compare: an installed model gives an empty
    // result, a missing one gives an error.
    if (auto st = CheckInstalledModel(); !st) return Fail(st.error());
    return EmptyResp();
  }
  // The first stored vector stands for all of the user's photos when dimensions are compared.
  const int64_t userDim = effectiveDimension(*(*first)->Vector);

  const common::SmartCategory* category = common::FindSmartCategory(keyword);
  auto query = FindQueryVector(keyword, category, userDim);
  if (!query) return Fail(query.error());

  std::vector<int64_t> ids;
  if (!query->Vector.empty()) {
    const int64_t dim = effectiveDimension(query->Vector);
    if (dim != userDim) return Fail(ErrModelNotMatched);
    // A threshold typed with the keyword takes precedence over the category's and the built-in
    // one.
    const float threshold = kt.Threshold > 0 ? kt.Threshold : defaultThreshold(dim, category);
    // Shorter queries are filled with zeros to the search width; longer ones are not cut. The
    // dimension was settled above, before the padding.
    if (query->Vector.size() < kQueryDim) query->Vector.resize(kQueryDim, 0.0f);
    auto hits = Guarded([&] {
      return vectordb::UserPhotoVectorDao.Search(userId, query->Vector, kMagicSearchLimit,
                                                 static_cast<double>(threshold));
    });
    if (!hits) return Fail(hits.error());
    ids.reserve(hits->size());
    for (const auto& h : *hits) ids.push_back(h.BizId);
  } else if (category == nullptr) {
    return Fail(query->ModelMissing ? ErrModelNotFound : bizerror::ErrSystemBusy);
  } else {
    // The fallback for a known category: photos already filed under its name, with no distance
    // threshold involved.
    auto listed = Guarded([&] {
      return dao::UserPhotoCategoryDao.ListUserPhotoIdsByUserIdCategoryName(userId, keyword, kMagicSearchLimit);
    });
    if (!listed) return Fail(listed.error());
    ids = std::move(*listed);
  }
  if (ids.empty()) return EmptyResp();

  // Album ids below 1 exclude nothing, which covers both an absent filter and an unreadable one.
  if (const int64_t albumId = antiAlbumId(req.AntiFilters); albumId >= 1) {
    auto kept = WithoutAlbumMembers(albumId, std::move(ids));
    if (!kept) return Fail(kept.error());
    ids = std::move(*kept);
    if (ids.empty()) return EmptyResp();
  }
  return BuildResp(userId, ids, req.ViewMode);
}

hubmodel::Status ReadyMagicSearch(int64_t userId) {
  auto first = Guarded([&] { return vectordb::UserPhotoVectorDao.SelectFirstNotNull(userId); });
  if (!first) return Fail(first.error());
  // An existing vector entry is enough to be ready; the model is asked about only when there is
  // none.
  if (*first) return {};
  auto model = aimanager::GetInstalledImgTxtRecModel();
  if (!model) {
    hublog::Errorf("ReadyMagicSearch GetInstalledImgTxtRecModel err:%v", model.error().Text());
    return Fail(model.error());
  }
  if (model->empty()) return Fail(ErrModelNotFound);
  return {};
}

vo::MagicSearchPromptResp GetMagicSearchCategoryPrompt(int64_t userId, const std::string& keyword) {
  vo::MagicSearchPromptResp resp;
  if (keyword.empty()) return resp;
  std::unordered_set<std::string_view> matching;
  for (const auto& c : common::SmartCategories()) {
    // The set holds views into the category names, so those strings must outlive it. The match is
    // a case-sensitive substring test.
    if (c.Name.find(keyword) != std::string::npos) matching.insert(c.Name);
  }
  if (matching.empty()) return resp;
  for (const auto& stat : dao::UserPhotoCategoryDao.StatUserCategoryByUserId(userId)) {
    if (!matching.contains(stat.CategoryName)) continue;
    resp.List.push_back(stat.CategoryName);
    // Stops at three prompts, taken in the order the store returns the user's categories.
    if (resp.List.size() == 3) break;
  }
  return resp;
}

Result<vo::MagicSearchResp> SearchSimilar(int64_t userId, int64_t userPhotoId, int64_t limit,
                                          const std::string& viewMode, float threshold) {
  auto own = Guarded([&] { return vectordb::UserPhotoVectorDao.SelectFirstNotNullByUserPhotoId(userId, userPhotoId); });
  if (!own) return Fail(own.error());
  if (!*own || !(*own)->Vector) return Fail(bizerror::ErrPhotoNotRecognized);
  // Zero for the threshold or the limit asks for the default; the default threshold depends on
  // this photo's own vector.
  if (threshold == 0) threshold = similarThreshold(effectiveDimension(*(*own)->Vector));
  if (limit == 0) limit = kSimilarDefaultLimit;
  auto hits = Guarded([&] {
    return vectordb::UserPhotoVectorDao.SearchSimilarByUserPhotoId(userId, userPhotoId, limit,
                                                                   static_cast<double>(threshold));
  });
  if (!hits) return Fail(hits.error());
  // The photo itself leads the list, so it can appear in the answer even when the search finds
  // nothing else.
  return BuildResp(userId, similarIds(userPhotoId, *hits), viewMode);
}

}  // namespace search
