#pragma once
// The access-token check of the public engine and the administrator guard.
// Each middleware uses only its own request's context; both are safe from
// any number of request threads.

#include "hubweb/context.h"

namespace service {
class UserService;
}  // namespace service

namespace web {

// Takes the login token from the header "accessToken" (else the first
// "qelo-token" cookie), ties it to a platform user and a local user (made on
// first sight) through `users`, stamps the inactivity monitor's request
// time, stores the user id and the platform user in the context
// (request_keys.h) and runs the rest of the chain. No token, a failing token
// query or registration, or a token of no user: 401, no body. `users` must
// outlive the handler.
hubweb::Handler MakeCheckAccessToken(service::UserService& users);

// The check on service::UserService::Instance(), as the route tables use it.
void checkAccessToken(hubweb::Context& ctx);

// After the access-token check: a platform user who is not an administrator
// (or none at all) gets 401 with no body.
void adminOnly(hubweb::Context& ctx);

}  // namespace web
