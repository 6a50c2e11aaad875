#pragma once
// Handlers of the explore routes under "/p/api/v1/explore/", after the
// chain of their route rows; the user is the request's. Every answer is the
// envelope whose data is a page {"count": null, "hasNext": null, "list"};
// a service error goes through FailWithErr.
//
// Numeric query values that do not read as decimal integers count as 0.
// Safe from any number of request threads; the handlers hold no state.

#include "hubweb/context.h"

namespace controller {

struct ExploreController {
  // GET "recent_timeline": the days of the last 30 on which photos were
  // added, newest first.
  static void RecentTimeline(hubweb::Context& ctx);
  // GET "recent_photos": query "start_time" and "end_time" (colon layout,
  // UTC; missing or malformed: 400 "invalid start/end time"), "offset"
  // (below 0: 0) and "limit" (0 or below: 100).
  static void RecentPhotos(hubweb::Context& ctx);
  // GET "geos": the places; "offset" (below 0: 0) and "limit" (-1: all;
  // otherwise 0 or below: 8).
  static void Geos(hubweb::Context& ctx);
  // GET "tags": the tags, paged as Geos.
  static void Tags(hubweb::Context& ctx);
  // GET "recommended_photos": "limit" (0 or below: 10) random favourites.
  static void RecommendedPhotos(hubweb::Context& ctx);
};

}  // namespace controller
