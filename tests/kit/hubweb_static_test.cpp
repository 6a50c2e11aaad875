/*
 * Runs a hubweb engine over a small directory tree and checks what its static file routes return.
 * The fixture builds the tree, mounts it at a plain path and inside a group, and starts the
 * server; each test then sends requests over the unix socket. Misses reach a no-route handler that
 * answers 200 with a fixed body, so the tests recognise them by body rather than status.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "hubweb/context.h"
#include "kit/hubweb_test_client.h"

namespace {

using hubweb::Context;
using hubweb_test::ServerTest;

class StaticTest : public ServerTest {
 protected:
  void SetUp() override {
    root_ = dir_ / "www";
    // Creates `root_` and both levels below it, which must exist before the writes because an
    // ofstream makes no directories.
    std::filesystem::create_directories(root_ + "/assets/sub");
    Write(root_ + "/assets/app.js", "console.log(1);");
    Write(root_ + "/assets/sub/data.bin", "0123456789");
    Write(root_ + "/assets/sub/index.html", "<p>sub</p>");
    Write(dir_ / "secret.txt", "outside");
    // The target sits in `dir_`, one level above `root_`, so this link leaves the mounted
    // directory while the next one stays within it.
    std::filesystem::create_symlink(dir_ / "secret.txt", root_ + "/assets/leak.txt");
    std::filesystem::create_symlink(root_ + "/assets/app.js", root_ + "/assets/alias.js");

    engine->StaticDir("/p/assets", root_ + "/assets");
    engine->Group("/g/2").StaticDir("/files", root_ + "/assets");
    // The handler reads `root_` through `this` on each request; TearDown stops the server before
    // the fixture's members are destroyed.
    engine->GET("/file", [this](Context& ctx) { ctx.File(root_ + "/assets/sub/data.bin"); });
    engine->GET("/dirfile", [this](Context& ctx) { ctx.File(root_ + "/assets"); });
    engine->NoRoute([](Context& ctx) { ctx.String(200, "fallback page"); });
    Start();
  }
  // The temporary stream closes at the end of the statement, so the text is flushed before any
  // request reads it.
  static void Write(const std::string& path, const std::string& text) { std::ofstream(path) << text; }
  std::string root_;
};

TEST_F(StaticTest, GroupDirectoryLivesUnderTheGroupPrefix) {
  EXPECT_EQ(Get("/g/2/files/app.js").body, "console.log(1);");
  // The group prefix must be applied once, not doubled.
  EXPECT_EQ(Get("/g/2/g/2/files/app.js").body, "fallback page");
}

TEST_F(StaticTest, ServesFilesWithTypeLengthAndHead) {
  auto r = Get("/p/assets/app.js");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "console.log(1);");
  EXPECT_EQ(r.Header("Content-Type").value_or(""), "text/javascript; charset=utf-8");
  EXPECT_EQ(r.Header("Content-Length").value_or(""), "15");
  EXPECT_EQ(r.Header("Accept-Ranges").value_or(""), "bytes");
  ASSERT_TRUE(r.Header("Last-Modified"));

  // HEAD and GET share one connection: body bytes wrongly sent after the HEAD would corrupt the
  // reading of the next response.
  hubweb_test::Conn c(sock());
  auto head = c.Request("HEAD", "/p/assets/sub/data.bin");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->Header("Content-Length").value_or(""), "10");
  EXPECT_EQ(head->Header("Content-Type").value_or(""), "application/octet-stream");
  auto after = c.Request("GET", "/p/assets/app.js");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->body, "console.log(1);");

  auto not_modified = Get("/p/assets/app.js", {{"If-Modified-Since", *r.Header("Last-Modified")}});
  EXPECT_EQ(not_modified.status, 304);
  EXPECT_EQ(not_modified.body, "");
}

TEST_F(StaticTest, SingleByteRanges) {
  struct Case {
    std::string range;
    int status;
    std::string body, content_range;
  };
  // Both ends are inclusive and the file has 10 bytes: a suffix of 3 starts at 10 - 3 = 7, an end
  // of 100 is cut to 9, and a start of 10 is already past the end.
  const Case cases[] = {
      {"bytes=2-5", 206, "2345", "bytes 2-5/10"},
      {"bytes=7-", 206, "789", "bytes 7-9/10"},
      {"bytes=-3", 206, "789", "bytes 7-9/10"},
      {"bytes=8-100", 206, "89", "bytes 8-9/10"},
      {"bytes=10-12", 416, "416 Requested Range Not Satisfiable", "bytes */10"},
      // Several ranges or another unit: the whole file.
      {"bytes=0-1,4-5", 200, "0123456789", ""},
      {"items=0-1", 200, "0123456789", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range);
    auto r = Get("/file", {{"Range", c.range}});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.Header("Content-Range").value_or(""), c.content_range);
  }
}

TEST_F(StaticTest, NothingOutsideTheDirectoryAndNoListings) {
  // Missing files and directories go to the no-route handler.
  EXPECT_EQ(Get("/p/assets/nope.js").body, "fallback page");
  // This directory holds an index.html, yet it is not served in the directory's place.
  EXPECT_EQ(Get("/p/assets/sub").body, "fallback page");
  EXPECT_EQ(Get("/p/assets/").body, "fallback page");
  // A symlink that leaves the directory is treated as missing; one that
  // stays inside is served.
  EXPECT_EQ(Get("/p/assets/leak.txt").body, "fallback page");
  EXPECT_EQ(Get("/p/assets/alias.js").body, "console.log(1);");
  // ".." segments, plain or escaped, are refused.
  EXPECT_EQ(Get("/p/assets/../secret.txt").status, 400);
  EXPECT_EQ(Get("/p/assets/sub/%2e%2e/%2e%2e/secret.txt").status, 400);
  // File() refuses a directory.
  EXPECT_EQ(Get("/dirfile").status, 404);
}

}  // namespace
