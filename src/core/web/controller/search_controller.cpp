/*
 * Turns search and magic-search requests into calls of the search module and writes the outcome as
 * the envelope. Body requests pass through a bind helper that returns either a complete request or
 * an error, so no search starts from a half-filled one; numbers in the query are parsed where they
 * are used. Search results are written straight through a JsonWriter, while the smaller answers
 * are built as JSON values first. Failures differ by route: some pass on the service's error,
 * others replace it with a fixed code and text.
 */
#include "core/web/controller/search_controller.h"

#include <array>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <stop_token>
#include <string>

#include "core/mq/events/photo_change.h"
#include "core/search/magic_search.h"
#include "core/search/photo_index_service.h"
#include "core/search/search_results.h"
#include "core/search/search_suggest.h"
#include "core/web/controller/controller.h"
#include "core/web/controller/query_value.h"
#include "hublog/log.h"
#include "hubweb/binding.h"

namespace controller {
namespace {

// The search request of the body, or the binding error.
hubmodel::Result<req::SearchResultsReq> bindSearchResultsReq(hubweb::Context& ctx) {
  req::SearchResultsReq r;
  // Both filter keys are taken as raw JSON, so binding accepts them in whatever shape they come;
  // DecodeSearchFilters checks them afterwards and is given the key's name along with the value.
  nlohmann::json filters, antiFilters;
  hubweb::Binder b(ctx);
  b.Field("keyword", r.Keyword);
  b.Field("filters", filters);
  b.Field("antiFilters", antiFilters);
  b.Field("showFilterBar", r.ShowFilterBar);
  // 0 passes, -1 makes the whole body fail to bind.
  b.Field("limit", r.Limit).Min(0);
  b.Field("viewMode", r.ViewMode);
  if (auto st = b.BindJSON(); !st) return hubmodel::Fail(st.error());
  auto chosen = req::DecodeSearchFilters(filters, "filters");
  if (!chosen) return hubmodel::Fail(chosen.error());
  auto excluded = req::DecodeSearchFilters(antiFilters, "antiFilters");
  if (!excluded) return hubmodel::Fail(excluded.error());
  // Reached only when both lists have decoded, so a bad antiFilters also discards good filters.
  r.Filters = std::move(*chosen);
  r.AntiFilters = std::move(*excluded);
  return r;
}

// The example phrases of GetMagicSearchPrompt, in their order.
const std::array<const char*, 12> kMagicSearchPrompts = {"颜色鲜艳的花",   "证件",       "大合照",     "在公园散步",
                                                         "灯火通明的街道", "小桥流水",   "孩子在玩耍", "笑得很开心",
                                                         "美食",           "在餐厅吃饭", "登高望远",   "夕阳下的沙滩"};

// The magic-search request of the body, bound by its content type.
hubmodel::Result<req::MagicSearch> bindMagicSearch(hubweb::Context& ctx) {
  req::MagicSearch r;
  nlohmann::json antiFilters;
  hubweb::Binder b(ctx);
  b.Field("keyword", r.Keyword);
  b.Field("viewMode", r.ViewMode);
  b.Field("antiFilters", antiFilters);
  if (auto st = b.Bind(); !st) return hubmodel::Fail(st.error());
  auto excluded = req::DecodeSearchFilters(antiFilters, "antiFilters");
  if (!excluded) return hubmodel::Fail(excluded.error());
  r.AntiFilters = std::move(*excluded);
  return r;
}

// Gives DoMagicSearch and SearchSimilar the same answer shape and error path. The lambda holds
// resp by reference, and callers pass a temporary, so the writing has to finish before this
// function returns.
void answerMagicSearch(hubweb::Context& ctx, const hubmodel::Result<vo::MagicSearchResp>& resp) {
  if (!resp) {
    FailWithErr(ctx, resp.error());
    return;
  }
  SuccessWritten(ctx, [&](hubweb::JsonWriter& w) { vo::WriteJson(w, *resp); });
}

}  // namespace

void searchController::GetSearchFilterList(hubweb::Context& ctx) {
  AnswerSearchFilterList(ctx, search::ListSearchFilters(GetUserId(ctx), ctx.Query("show_shooting_information")));
}

void AnswerSearchFilterList(hubweb::Context& ctx, const hubmodel::Result<search::SearchFilterList>& list) {
  // The first test catches an error, the second a successful result that holds no list. Both get
  // the same answer, and the double dereference below relies on both tests.
  if (!list || !*list) {
    Fail(ctx, 500, "获取搜索过滤器失败");
    return;
  }
  SuccessOrdered(ctx, nlohmann::ordered_json(**list));
}

void searchController::UpdatePhotoIndex(hubweb::Context& ctx) {
  if (auto st = search::UpdateAllUserPhotoIndexByUserId(GetUserId(ctx)); !st) {
    FailWithErr(ctx, st.error());
    return;
  }
  Success(ctx, "更新索引请求成功");
}

void searchController::GetPhotoIndexStatus(hubweb::Context& ctx) {
  if (auto st = search::GetPhotoIndexStatus(GetUserId(ctx)); !st) {
    FailWithErr(ctx, st.error());
    return;
  }
  Success(ctx, "更新索引成功");
}

void searchController::DebugPhotoIndex(hubweb::Context& ctx) {
  const std::string idText = ctx.Query("user_photo_id");
  // ParseInt rather than ParseIntOrZero, because "abc" must be refused while "0" is accepted as an
  // id.
  const auto userPhotoId = ParseInt<int64_t>(idText);
  if (!userPhotoId) {
    hublog::Errorf("DebugPhotoIndex invalid user_photo_id: %s", idText);
    Fail(ctx, 400, "参数异常");
    return;
  }
  const int64_t userId = GetUserId(ctx);
  // Read before the change message goes out, so the answer shows the document as it stood before
  // the re-index that this request asks for.
  std::optional<nlohmann::json> fields = search::DebugById(userId, *userPhotoId);
  // Only the pair 0 and 0 is held back: user 7 with photo 0, or user 0 with photo 5, still sends.
  if (ctx.Query("update") == "1" && (userId != 0 || *userPhotoId != 0)) {
    events::PhotoChangeMsg msg{events::PhotoChangeEventType::kUserPhotoUpdated, userId, 0, *userPhotoId,
                               events::kSourcePlain};
    events::PhotoChangeStream* stream = events::Stream();
    // A missing stream counts as a failed send. Either is only logged, and the fields read above
    // are answered all the same.
    if (stream == nullptr || !stream->Send(msg)) {
      hublog::Errorf("DebugPhotoIndex send photo change failed, userPhotoId=%d", *userPhotoId);
    }
  }
  Success(ctx, fields ? *fields : nlohmann::json(nullptr));
}

void searchController::SuggestFilters(hubweb::Context& ctx) {
  const std::string keyword = ctx.Query("keyword");
  if (keyword.empty()) {
    Fail(ctx, 400, "参数不能为空");
    return;
  }
  auto resp = search::SuggestFilters(GetUserId(ctx), keyword, ctx.Query("show_shooting_information"));
  if (!resp) {
    Fail(ctx, 500, resp.error().Text());
    return;
  }
  SuccessOrdered(ctx, nlohmann::ordered_json(*resp));
}

void searchController::GetSearchResultList(hubweb::Context& ctx) {
  auto r = bindSearchResultsReq(ctx);
  // Three causes end here alike: a body that does not bind, a limit below 0, and a filter list
  // that does not decode.
  if (!r) {
    hublog::Errorf("ListSearchResults bind json error: %s", r.error().Text());
    FailBadBody(ctx, 400, "参数异常");
    return;
  }
  // The server gives handlers no stop of their own yet: the search runs to
  // its end even when the client has gone.
  auto resp = search::ListSearchResults(std::stop_token(), GetUserId(ctx), *r);
  if (!resp) {
    Fail(ctx, 500, "获取搜索结果失败");
    return;
  }
  SuccessWritten(ctx, [&](hubweb::JsonWriter& w) { search::WriteJson(w, *resp); });
}

void searchController::ReadyMagicSearch(hubweb::Context& ctx) {
  if (auto st = search::ReadyMagicSearch(GetUserId(ctx)); !st) {
    FailWithErr(ctx, st.error());
    return;
  }
  Success(ctx);
}

void searchController::DoMagicSearch(hubweb::Context& ctx) {
  auto r = bindMagicSearch(ctx);
  if (!r) {
    FailWithErr(ctx, r.error());
    return;
  }
  // Tested after binding instead of marking the field required, so an empty keyword gets this
  // message and not the binder's error.
  if (r->Keyword.empty()) {
    FailWithErr(ctx, hubmodel::bizerror::BadRequest("keywords can not be empty"));
    return;
  }
  answerMagicSearch(ctx, search::MagicSearch(GetUserId(ctx), *r));
}

void searchController::SearchSimilar(hubweb::Context& ctx) {
  // These numbers are passed on without a range check, and the search cannot tell "limit=abc" from
  // "limit=0"; both arrive as 0.
  const int64_t id = ParseIntOrZero<int64_t>(ctx.Query("id"));
  const int64_t limit = ParseIntOrZero<int64_t>(ctx.Query("limit"));
  const float distance = search::parseFloat32(ctx.Query("distance")).value_or(0);
  answerMagicSearch(ctx, search::SearchSimilar(GetUserId(ctx), id, limit, ctx.Query("viewMode"), distance));
}

void searchController::GetMagicSearchPrompt(hubweb::Context& ctx) {
  vo::MagicSearchPromptResp resp;
  // Each request copies the constant array into its own response, so threads share only data that
  // never changes.
  resp.List.assign(kMagicSearchPrompts.begin(), kMagicSearchPrompts.end());
  SuccessOrdered(ctx, nlohmann::ordered_json(resp));
}

void searchController::GetMagicSearchCategoryPrompt(hubweb::Context& ctx) {
  // The call yields its value directly, not a Result, so this route has no failure branch. An
  // empty keyword is passed on as it is.
  SuccessOrdered(ctx,
                 nlohmann::ordered_json(search::GetMagicSearchCategoryPrompt(GetUserId(ctx), ctx.Query("keyword"))));
}

}  // namespace controller
