// vesk-sign METHOD TARGET: prints the `authx` header value of one request to
// the service's public routes, signed now with a random nonce. TARGET is the
// path and query as sent; a body (methods other than GET) comes on stdin.
// The frontend salt and API key come from the environment only
// (INFRA_WEB_FRONTEND__SALT, INFRA_WEB_FRONTEND__API__KEY), never from the
// command line. Exit status 2 for a usage error.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <iterator>
#include <random>
#include <string>

#include "hubtime/clock.h"
#include "hubweb/sign.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: vesk-sign METHOD TARGET < body\n");
    return 2;
  }
  const char* salt = std::getenv("INFRA_WEB_FRONTEND__SALT");
  const char* key = std::getenv("INFRA_WEB_FRONTEND__API__KEY");
  if (salt == nullptr || key == nullptr) {
    std::fprintf(stderr, "vesk-sign: INFRA_WEB_FRONTEND__SALT and INFRA_WEB_FRONTEND__API__KEY must be set\n");
    return 2;
  }
  const std::string method = argv[1];
  std::string body;
  if (method != "GET") body.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
  const int64_t now =
      std::chrono::duration_cast<std::chrono::milliseconds>(hubtime::SystemNow().time_since_epoch()).count();
  std::random_device random;
  const int64_t nonce = std::uniform_int_distribution<int64_t>(1, 999999999)(random);
  std::printf("%s\n", hubweb::ClientAuthx(salt, key, method, argv[2], body, now, nonce).c_str());
  return 0;
}
