/*
 * Turns the query of each explore request into arguments for ExploreService and the result into an
 * ordered envelope. Numbers pass through queryInt, and the limit rules then replace its 0 by a
 * default. Results that already have the answer's shape go through answer, plain lists through
 * answerList; both leave errors to FailWithErr.
 */
#include "core/web/controller/explore_controller.h"

#include <algorithm>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/service/explore_service.h"
#include "core/web/controller/controller.h"
#include "core/web/controller/query_value.h"

namespace controller {
namespace {

constexpr int64_t kRecentPhotosLimit = 100;
constexpr int64_t kStatLimit = 8;
constexpr int64_t kAllRows = -1;
constexpr int64_t kRecommendedLimit = 10;

int64_t queryInt(const hubweb::Context& ctx, const char* name) { return ParseIntOrZero<int64_t>(ctx.Query(name)); }

// A negative offset such as -3 becomes 0. The template argument is spelled out because the literal
// 0 is an int and std::max needs both sides of one type.
int64_t offsetOf(const hubweb::Context& ctx) { return std::max<int64_t>(queryInt(ctx, "offset"), 0); }

int64_t statLimitOf(const hubweb::Context& ctx) {
  const int64_t limit = queryInt(ctx, "limit");
  // Tested before the default rule, which would otherwise swallow it: -1 stays -1, while 0 and -5
  // become 8 and 20 stays 20. No upper bound is applied here.
  if (limit == kAllRows) return kAllRows;
  return limit <= 0 ? kStatLimit : limit;
}

template <class T>
void answer(hubweb::Context& ctx, const hubmodel::Result<T>& result) {
  if (!result) {
    FailWithErr(ctx, result.error());
    return;
  }
  SuccessOrdered(ctx, nlohmann::ordered_json(*result));
}

// A plain list answered as the page that carries only it.
template <class T>
void answerList(hubweb::Context& ctx, hubmodel::Result<std::vector<T>> result) {
  if (!result) {
    FailWithErr(ctx, result.error());
    return;
  }
  vo::Page<T> page;
  // The result was taken by value, so its list can be moved out instead of copied.
  page.List = std::move(*result);
  SuccessOrdered(ctx, nlohmann::ordered_json(page));
}

}  // namespace

void ExploreController::RecentTimeline(hubweb::Context& ctx) {
  answerList(ctx, service::ExploreService::Instance().RecentPhotoTimeLine(GetUserId(ctx)));
}

void ExploreController::RecentPhotos(hubweb::Context& ctx) {
  // The -1 of statLimitOf has no special meaning here: it becomes 100 like 0 does.
  const int64_t limit = queryInt(ctx, "limit");
  answer(ctx, service::ExploreService::Instance().RecentPhotoList(GetUserId(ctx), ctx.Query("start_time"),
                                                                  ctx.Query("end_time"), offsetOf(ctx),
                                                                  limit <= 0 ? kRecentPhotosLimit : limit));
}

void ExploreController::Geos(hubweb::Context& ctx) {
  answer(ctx, service::ExploreService::Instance().Geos(GetUserId(ctx), offsetOf(ctx), statLimitOf(ctx)));
}

void ExploreController::Tags(hubweb::Context& ctx) {
  answer(ctx, service::ExploreService::Instance().Tags(GetUserId(ctx), offsetOf(ctx), statLimitOf(ctx)));
}

void ExploreController::RecommendedPhotos(hubweb::Context& ctx) {
  const int64_t limit = queryInt(ctx, "limit");
  answerList(ctx, service::ExploreService::Instance().RecommendedPhotos(GetUserId(ctx),
                                                                        limit <= 0 ? kRecommendedLimit : limit));
}

}  // namespace controller
