/*
 * Checks that LogTarget masks the values of query parameters named uuid and keeps the rest of the
 * target byte for byte. The name is compared percent-decoded and without regard to case, but as a
 * whole, so uuids and xuuid are left alone.
 */
#include <gtest/gtest.h>

#include <string>

#include "hubweb/request_logger.h"

namespace {

TEST(LogTarget, HidesTheDownloadKeyAndKeepsEverythingElse) {
  struct Case {
    const char* target;
    const char* logged;
  };
  const Case cases[] = {
      {"/p/api/v1/file/download?uuid=0a1b-7", "/p/api/v1/file/download?uuid=***"},
      {"/p/api/v1/file/download?x=1&uuid=k-1&y=2", "/p/api/v1/file/download?x=1&uuid=***&y=2"},
      {"/d?uuid=a&uuid=b", "/d?uuid=***&uuid=***"},
      {"/d?%75uid=k", "/d?%75uid=***"},
      {"/d?UUID=k", "/d?UUID=***"},
      {"/d?uuid=", "/d?uuid=***"},
      {"/d?uuids=k&xuuid=k&uuid", "/d?uuids=k&xuuid=k&uuid"},
      {"/d?&&uuid=k&", "/d?&&uuid=***&"},
      {"/p/api/v1/file/task/list", "/p/api/v1/file/task/list"},
      {"/d?id=5", "/d?id=5"},
      {"/d?%zzid=5", "/d?%zzid=5"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.logged, hubweb::LogTarget(c.target)) << c.target;
}

}  // namespace
