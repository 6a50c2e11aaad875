/*
 * Checks the MD5 digest Md5sum gives for a file path against known values, and the error texts
 * when the file or the program behind it is missing. Each test writes its input into a temporary
 * directory of its own and passes the path on. Two tests change state of the whole process, the
 * working directory and PATH, and put it back before their first assertion, so a failure cannot
 * leave it changed for later tests.
 */
#include "core/util/md5/md5.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/temp_dir.h"

namespace md5 {
namespace {

namespace fs = std::filesystem;

class Md5sumTest : public ::testing::Test {
 protected:
  fs::path Write(const std::string& name, const std::string& content) {
    fs::path p = dir_ / name;
    // The unnamed stream dies at the end of this statement, which flushes and closes the file
    // before anyone reads it.
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }

  testproc::TempDir tmp_{"md5sum-test-"};
  // Built from tmp_, so it must stay declared after it.
  fs::path dir_ = tmp_.path();
};

TEST_F(Md5sumTest, DigestOfFile) {
  auto abc = Md5sum(Write("abc.txt", "abc").string());
  ASSERT_TRUE(abc.has_value()) << abc.error().Text();
  EXPECT_EQ(*abc, "900150983cd24fb0d6963f7d28e17f72");

  auto empty = Md5sum(Write("empty", "").string());
  ASSERT_TRUE(empty.has_value()) << empty.error().Text();
  EXPECT_EQ(*empty, "d41d8cd98f00b204e9800998ecf8427e");
}

TEST_F(Md5sumTest, AwkwardNamesAreStillPaths) {
  // A name md5sum escapes in its output, and a shell would misread.
  auto odd = Md5sum(Write("a\\b $(x) 'q'\n", "abc").string());
  ASSERT_TRUE(odd.has_value()) << odd.error().Text();
  EXPECT_EQ(*odd, "900150983cd24fb0d6963f7d28e17f72");

  Write("--help", "abc");
  std::string cwd = fs::current_path().string();
  fs::current_path(dir_);
  // Passed as a bare relative name, so it begins with dashes as an option would.
  auto dashed = Md5sum("--help");
  fs::current_path(cwd);
  ASSERT_TRUE(dashed.has_value()) << dashed.error().Text();
  EXPECT_EQ(*dashed, "900150983cd24fb0d6963f7d28e17f72");
}

TEST_F(Md5sumTest, MissingFileIsAnError) {
  auto r = Md5sum((dir_ / "missing").string());
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().Text().find("exit status 1"), std::string::npos) << r.error().Text();
  EXPECT_NE(r.error().Text().find("No such file"), std::string::npos) << r.error().Text();

  EXPECT_FALSE(Md5sum(dir_.string()).has_value());  // a directory
}

TEST_F(Md5sumTest, ProgramThatCannotStartIsAnError) {
  const char* old = std::getenv("PATH");
  // Copied at once, since setenv may invalidate the pointer getenv returned.
  std::string saved = old ? old : "";
  ::setenv("PATH", dir_.c_str(), 1);
  auto r = Md5sum(Write("f", "abc").string());
  ::setenv("PATH", saved.c_str(), 1);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().Text().find("cannot start"), std::string::npos) << r.error().Text();
}

}  // namespace
}  // namespace md5
