// The typed request values middleware hands to handlers, and the
// controller's readers of them.
#include "core/web/request_keys.h"

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "core/web/controller/controller.h"
#include "kit/hubweb_test_client.h"

namespace {

using hubweb::Context;
using nlohmann::json;

// Checks that what one handler sets on a request context is what the next one reads, through the
// optional getters and through the controller's readers. Each case becomes its own route, "/0",
// "/1" and so on: the first handler runs the case's setter, the second answers with both views as
// JSON. The getters keep an unset value apart from a zero one, while the readers give the same
// default for both.
template <class T>
json OrNull(const std::optional<T>& v) {
  return v ? json(*v) : json(nullptr);
}

class RequestKeys : public hubweb_test::ServerTest {};

TEST_F(RequestKeys, SetThenRead) {
  struct Case {
    std::string name;
    std::function<void(Context&)> set;
    // A value that was never set is null here, by way of OrNull.
    json values;   // what the getters read
    json readers;  // what the controller's readers give
  };
  const veskrpc::TokenQueryResp alice{1000, "alice", 1};
  const json aliceJson = {{"uid", 1000}, {"user_name", "alice"}, {"is_admin", 1}};
  // What the readers give when no user was set, and also what a default-constructed user looks
  // like as JSON.
  const json emptyUser = {{"uid", 0}, {"user_name", ""}, {"is_admin", 0}};
  const Case cases[] = {
      {"nothing",
       [](Context&) {},
       {{"user", nullptr}, {"nas", nullptr}, {"share", nullptr}},
       {{"user", 0}, {"nas", emptyUser}, {"share", ""}}},
      {"all",
       [&](Context& ctx) {
         web::SetUserId(ctx, 12);
         web::SetNasUser(ctx, alice);
         web::SetShareId(ctx, "s1");
       },
       {{"user", 12}, {"nas", aliceJson}, {"share", "s1"}},
       {{"user", 12}, {"nas", aliceJson}, {"share", "s1"}}},
      {"zero and empty values are present",
       [](Context& ctx) {
         // Compare with the first case: the readers answer the same, but the getters now return
         // values instead of null.
         web::SetUserId(ctx, 0);
         web::SetNasUser(ctx, {});
         web::SetShareId(ctx, "");
       },
       {{"user", 0}, {"nas", emptyUser}, {"share", ""}},
       {{"user", 0}, {"nas", emptyUser}, {"share", ""}}},
      {"a later set replaces",
       [&](Context& ctx) {
         // Set twice with different values, so keeping the first one would show as 1 and "a".
         web::SetUserId(ctx, 1);
         web::SetUserId(ctx, 2);
         web::SetShareId(ctx, "a");
         web::SetShareId(ctx, "b");
       },
       {{"user", 2}, {"nas", nullptr}, {"share", "b"}},
       {{"user", 2}, {"nas", emptyUser}, {"share", "b"}}},
      {"one value only",
       [](Context& ctx) { web::SetShareId(ctx, "s2"); },
       {{"user", nullptr}, {"nas", nullptr}, {"share", "s2"}},
       {{"user", 0}, {"nas", emptyUser}, {"share", "s2"}}},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    // The setter is copied into the handler, which therefore needs neither the loop index nor the
    // array when the request arrives.
    engine->GET(
        "/" + std::to_string(i),
        [set = cases[i].set](Context& ctx) {
          set(ctx);
          ctx.Next();
        },
        [](Context& ctx) {
          ctx.JSON(200, json{{"values",
                              {{"user", OrNull(web::UserId(ctx))},
                               {"nas", OrNull(web::NasUser(ctx))},
                               {"share", OrNull(web::ShareId(ctx))}}},
                             {"readers",
                              {{"user", controller::GetUserId(ctx)},
                               {"nas", controller::GetNasUserInfo(ctx)},
                               {"share", controller::GetShareId(ctx)}}}});
        });
  }
  // The routes are all registered before the server starts.
  Start();
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    auto body = json::parse(Get("/" + std::to_string(i)).body);
    EXPECT_EQ(body["values"], cases[i].values);
    EXPECT_EQ(body["readers"], cases[i].readers);
  }
}

}  // namespace
