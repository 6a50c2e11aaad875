#include "core/web/controller/search_controller.h"

#include <nlohmann/json.hpp>

#include "core/web/controller/controller.h"

namespace controller {

void searchController::GetSearchFilterList(hubweb::Context& ctx) {
  AnswerSearchFilterList(ctx, search::ListSearchFilters(GetUserId(ctx), ctx.Query("show_shooting_information")));
}

void AnswerSearchFilterList(hubweb::Context& ctx, const hubmodel::Result<search::SearchFilterList>& list) {
  if (!list || !*list) {
    Fail(ctx, 500, "获取搜索过滤器失败");
    return;
  }
  SuccessOrdered(ctx, nlohmann::ordered_json(**list));
}

}  // namespace controller
