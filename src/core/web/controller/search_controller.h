#pragma once
// Handlers of the search routes under "/p/api/v1/search/", after the chain
// of their route rows; the user is the request's. Every answer is the
// envelope.
//
// Safe from any number of request threads; the handlers hold no state.

#include "core/search/search_filter.h"
#include "hubmodel/error.h"
#include "hubweb/context.h"

namespace controller {

struct searchController {
  // GET "filterlist": the user's filter list for the query
  // "show_shooting_information" ("1": with the shooting values and folders).
  static void GetSearchFilterList(hubweb::Context& ctx);
};

// How GetSearchFilterList answers a listing: its list, or on an error code
// 500 "获取搜索过滤器失败" and nothing else.
void AnswerSearchFilterList(hubweb::Context& ctx, const hubmodel::Result<search::SearchFilterList>& list);

}  // namespace controller
