#pragma once
// Handlers of the search routes under "/p/api/v1/search/" and
// "/p/api/v1/magic-search/", after the chain of their route rows; the user is the request's. Every answer is the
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
  // GET "index": starts a rebuild of the user's index. Data "更新索引请求成功";
  // a rebuild already running answers 4016, any other failure goes through
  // FailWithErr.
  static void UpdatePhotoIndex(hubweb::Context& ctx);
  // GET "index/status": 4016 while the user's rebuild runs, else (the state
  // is cleared) data "更新索引成功".
  static void GetPhotoIndexStatus(hubweb::Context& ctx);
  // GET "debug": query user_photo_id (decimal; otherwise 400 "参数异常") and
  // update. The stored fields of the document in the user's index, or null.
  // With update exactly "1" (and not both ids 0) the user photo is re-indexed
  // through a photo change message.
  static void DebugPhotoIndex(hubweb::Context& ctx);
  // GET "suggest/filter": the choices for the query "keyword" from the
  // filter list of "show_shooting_information". An empty keyword answers 400
  // "参数不能为空" before anything runs; a failure 500 with its text.
  static void SuggestFilters(hubweb::Context& ctx);
  // POST "results": the search of the JSON body (bound strictly: a body that
  // does not decode logs "ListSearchResults bind json error: %s" and answers
  // HTTP status 400 with 400 "参数异常"; a negative limit counts as such). A
  // search failure answers 500 "获取搜索结果失败".
  static void GetSearchResultList(hubweb::Context& ctx);

  // POST "ready": data null when magic search can run for the user; its
  // errors (20701 "model not found") go through FailWithErr.
  static void ReadyMagicSearch(hubweb::Context& ctx);
  // POST "do": the search by meaning of the body, bound by its content type
  // (a body that does not bind goes through FailWithErr: 1001 at HTTP status
  // 200). An empty keyword answers 400 "keywords can not be empty".
  static void DoMagicSearch(hubweb::Context& ctx);
  // GET "similar": query id and limit (integers), distance (a 32-bit
  // fraction) and viewMode; a number that does not parse reads 0.
  static void SearchSimilar(hubweb::Context& ctx);
  // GET "prompt": the 12 example phrases, whatever the user.
  static void GetMagicSearchPrompt(hubweb::Context& ctx);
  // GET "category-prompt": up to 3 smart-category names for query keyword.
  static void GetMagicSearchCategoryPrompt(hubweb::Context& ctx);
};

// How GetSearchFilterList answers a listing: its list, or on an error code
// 500 "获取搜索过滤器失败" and nothing else.
void AnswerSearchFilterList(hubweb::Context& ctx, const hubmodel::Result<search::SearchFilterList>& list);

}  // namespace controller
