/*
 * Runs tables of paths through the path checks and compares each answer with the expected one. The
 * rows share a pattern: paths are judged by what they mean after cleaning, so doubled slashes, "."
 * and ".." do not change the answer, while a path that climbs above the root or holds a NUL byte
 * is refused. For most checks refusal means false, but IsOthersDir answers true for such a path.
 */
#include "core/common/path_check.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace common::path_check_test {
namespace {

using namespace std::string_literals;

// Row type for checks that take one path and answer yes or no; tests with other inputs declare
// their own.
struct Case {
  std::string path;
  bool want;
};

TEST(PathCheckTest, CleanPath) {
  struct CleanCase {
    std::string path;
    std::optional<std::string> want;
  };
  // Climbing is judged step by step: "/vol1/.." ends at the root and is accepted, but
  // "/vol1/1000/../../../x" goes up three times from a depth of two and gives no path. The `s`
  // suffix keeps the text after "\0"; a plain literal would be cut to "/vol1/1000/a" and pass.
  const CleanCase cases[] = {
      {"/vol1/1000/Trips", "/vol1/1000/Trips"},
      {"vol1/1000/Trips", "/vol1/1000/Trips"},
      {"/vol1//1000/./Trips/", "/vol1/1000/Trips"},
      {"/vol1/1000/../1001/x", "/vol1/1001/x"},
      {"/vol1/..", "/"},
      {"", "/"},
      {"/", "/"},
      {"/vol1/1000/a..b/...", "/vol1/1000/a..b/..."},
      {"/..", std::nullopt},
      {"/vol1/1000/../../../x", std::nullopt},
      {"/vol1/1000/a\0b"s, std::nullopt},
  };
  for (const CleanCase& c : cases) EXPECT_EQ(CleanPath(c.path), c.want) << c.path;
}

TEST(PathCheckTest, PathWithinTakesWholeComponents) {
  struct WithinCase {
    std::string path, dir;
    bool want;
  };
  // "/vol1/10/Photos2" starts with the folder's text but is a sibling, so a plain prefix
  // comparison would be wrong. A folder counts as within itself.
  const WithinCase cases[] = {
      {"/vol1/10/Photos", "/vol1/10/Photos", true}, {"/vol1/10/Photos/a/b.jpg", "/vol1/10/Photos", true},
      {"/vol1/10/Photos", "/vol1/10", true},        {"/vol1/10/Photos2", "/vol1/10/Photos", false},
      {"/vol1/10", "/vol1/10/Photos", false},       {"/vol1/1", "/vol1/10", false},
      {"/vol1/x", "/", true},                       {"/", "/", true},
  };
  for (const WithinCase& c : cases) EXPECT_EQ(PathWithin(c.path, c.dir), c.want) << c.path << " in " << c.dir;
}

TEST(PathCheckTest, ReplaceDirPrefixMovesOnlyTheLeadingWholeFolder) {
  struct ReplaceCase {
    std::string path, oldDir, newDir;
    std::optional<std::string> want;
  };
  // Only the leading occurrence moves, even if the old folder's text comes again later. With the
  // root as old or new folder the slashes must still come out single: "/vol1/1000/A/x" moved to
  // "/" gives "/x".
  const ReplaceCase cases[] = {
      {"/vol1/1000/A", "/vol1/1000/A", "/vol1/1000/B", "/vol1/1000/B"},
      {"/vol1/1000/A/x/y.jpg", "/vol1/1000/A", "/vol1/1000/B", "/vol1/1000/B/x/y.jpg"},
      {"/vol1/1000/A/vol1/1000/A", "/vol1/1000/A", "/vol1/1000/B", "/vol1/1000/B/vol1/1000/A"},
      {"/vol1/1000/AB", "/vol1/1000/A", "/vol1/1000/B", std::nullopt},
      {"/vol1/1000/X/vol1/1000/A", "/vol1/1000/A", "/vol1/1000/B", std::nullopt},
      {"/vol1/1000/A/x", "/vol1/1000/A", "/", "/x"},
      {"/a", "/", "/vol2", "/vol2/a"},
  };
  for (const ReplaceCase& c : cases)
    EXPECT_EQ(ReplaceDirPrefix(c.path, c.oldDir, c.newDir), c.want) << c.path << " " << c.oldDir << " " << c.newDir;
}

TEST(PathCheckTest, IsOneComponent) {
  struct Case {
    std::string name;
    // A name may have 255 bytes but not 256. Dots are refused only as the whole names "." and
    // "..".
    bool want;
  } cases[] = {
      {"a.jpg", true},
      {"..a", true},
      {"a..", true},
      {"...", true},
      {" ", true},
      {std::string(255, 'n'), true},
      {std::string(256, 'n'), false},
      {"", false},
      {".", false},
      {"..", false},
      {"../x.jpg", false},
      {"a/b", false},
      {"/", false},
      {"a/", false},
      {"a\0b"s, false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsOneComponent(c.name), c.want) << c.name;
}

TEST(PathCheckTest, IsValidDir) {
  // The cleaned path has to begin with "/vol", with nothing required after it, so "/volume"
  // passes. "/vol1/.." fails because it cleans to "/".
  Case cases[] = {
      {"/vol1/1000/Photos", true}, {"/vol1", true},       {"/vol00/usb", true},   {"vol2/x", true},
      {"/vol1/", true},            {"//vol1//x", true},   {"/./vol1/x", true},    {"/vo/x", false},
      {"/volume", true},           {"/home/vol1", false}, {"/", false},           {"", false},
      {"/x/../vol1/y", true},      {"/vol1/..", false},   {"/../vol1/x", false},  {"/vol1/../../vol1", false},
      {"/vol1/x\0y"s, false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsValidDir(c.path), c.want) << c.path;
}

TEST(PathCheckTest, IsSystemVol) {
  // Accepts a volume's top folder only, not what lies below it, and leaves out vol00 and vol01.
  Case cases[] = {
      {"/vol2", true},          {"/vol2/", true},       {"/vol1/.", true},      {"/vol2/1000/..", true},
      {"/vol01", false},        {"/vol00", false},      {"/vol2/1000", false},  {"/vol", true},
      {"/vo", false},           {"/", false},           {"", false},            {"/other", false},
      {"/../vol2", false},      {"/vol2\0"s, false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsSystemVol(c.path), c.want) << c.path;
}

TEST(PathCheckTest, IsSharedDir) {
  // Holds for /vol01 and the folders directly in it. "/vol01/team/a" is one level too deep, but
  // "/vol01/team/a/.." cleans back to a shared folder.
  Case cases[] = {
      {"/vol01", true},          {"/vol01/team", true},     {"/vol01/team/", true},      {"/vol01/team/a", false},
      {"/vol01//team", true},    {"/vol01/team/a/..", true}, {"/vol1/team", false},      {"/vol02/team", false},
      {"/vol01/../../vol01", false}, {"/vol01/team\0/a"s, false}, {"/vol01/x/../../..", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsSharedDir(c.path), c.want) << c.path;
}

TEST(PathCheckTest, IsRemovableVolume) {
  // Decided by the first component after cleaning, so vol00 further down does not count.
  Case cases[] = {
      {"/vol00/usb1/DCIM", true}, {"/vol00", true},       {"/vol00/", true},        {"/vol01/x", false},
      {"/vol1/vol00", false},     {"/vol1/../vol00/a", true}, {"/../vol00/a", false}, {"/vol00\0"s, false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsRemovableVolume(c.path), c.want) << c.path;
}

TEST(PathCheckTest, IsOthersDir) {
  // The second component is compared as text with the uid, here 1000, so "01000" is someone
  // else's. Paths with fewer than two components belong to nobody.
  Case cases[] = {
      {"/vol1/1001/photos", true},
      {"/vol1/1000/photos", false},
      {"/vol1/1000", false},
      {"/vol1/1000/", false},
      {"/vol1/01000/photos", true},  // not the uid's decimal text
      {"/vol2/1001", true},
      {"/vol01/x/y", false},  // the shared volume
      {"/vol00/usb/y", false},
      {"/vol1", false},
      {"/vol1/", false},
      {"/", false},
      {"", false},
      {"/vol1/1000/../1001/x", true},  // someone else's home after all
      {"/vol1/1001/../1000/x", false},
      {"/vol1//1000/./x", false},
      {"/vol1/1000/../../x", false},   // "/x": too short to be anyone's
      {"/../vol1/1000/x", true},       // climbs above the root
      {"/vol1/1000/../../../x", true},
      {"/vol1/1000/x\0"s, true},
  };
  for (const Case& c : cases) EXPECT_EQ(IsOthersDir(c.path, 1000), c.want) << c.path;
}

TEST(PathCheckTest, AreInSameVolume) {
  struct Pair {
    std::string p, q;
    bool want;
  } cases[] = {
      {"/vol1/1000/a", "/vol1/1000/b/c", true},
      {"/vol1/1000", "/vol1/1000/", true},
      {"/vol1/1000/a", "/vol2/1000/a", false},
      {"/vol1/1000/a", "/vol1/1001/a", false},
      {"/vol1", "/vol1/1000", false},
      {"/vol1", "/vol1", false},
      {"/vol1//1000/a", "/vol1/1000/./b", true},
      {"/vol1/1001/../1000/a", "/vol1/1000/b", true},
      {"/vol1/1000/../1001/a", "/vol1/1000/b", false},
      {"/../vol1/1000/a", "/vol1/1000/b", false},
      {"/vol1/1000/a", "/vol1/1000/../../../b", false},
      {"/vol1/1000/a\0"s, "/vol1/1000/b", false},
  };
  for (const Pair& c : cases) {
    EXPECT_EQ(AreInSameVolume(c.p, c.q), c.want) << c.p << " | " << c.q;
    // Asked both ways round, since the answer must not depend on the order.
    EXPECT_EQ(AreInSameVolume(c.q, c.p), c.want) << c.q << " | " << c.p;
  }
}

}  // namespace
}  // namespace common::path_check_test
