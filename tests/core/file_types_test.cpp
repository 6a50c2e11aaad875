/*
 * Checks the file type sets and lists, the lookups on them, the bucket hash, the storage paths
 * built from the data directory and the client URLs. Expected sets are written as space-separated
 * words, split and sorted before comparison, while lists whose order matters are compared
 * unsorted. The path tests share a fixture that sets the data directory in the configuration and
 * resets it afterwards. Buckets link the two middle parts: the hash test fixes the number for a
 * name, and the path tests expect that number as a folder.
 */
#include "core/common/file_types.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "core/common/data_paths.h"
#include "hubconfig/config.h"

namespace common {
namespace {

// Puts a set into a fixed order, so that comparisons do not depend on how the set iterates.
std::vector<std::string> Sorted(const ExtensionSet& s) { return {s.begin(), s.end()}; }
// Takes its argument by value and sorts that copy, so the caller's list keeps its order.
std::vector<std::string> Sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}
// Splits at single spaces. Two spaces in a row would give an empty word, a trailing space gives
// none, and an empty text gives an empty list.
std::vector<std::string> Split(const std::string& words) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < words.size()) {
    size_t end = words.find(' ', start);
    // The last word has no space after it and runs to the end of the text.
    if (end == std::string::npos) end = words.size();
    out.push_back(words.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

TEST(FileTypesTest, SetsHoldExactlyTheirMembers) {
  struct Case {
    const char* name;
    std::vector<std::string> got;
    const char* members;
  };
  // The raw and thumbnail rotation sets are easily taken for the same list, but the second also
  // holds tiff and nrw, hence 25 members against 23.
  const Case cases[] = {
      {"photo", Sorted(PhotoExtensions()),
       "bmp jpeg jpg gif webp arw srf sr2 dcr k25 kdc cr2 cr3 crw nef nrw mrw ptx pef raf raw 3fr erf mef mos orf "
       "rw2 dng x3f tiff tif png heic heif apng livp"},
      {"video", Sorted(VideoExtensions()),
       "3g2 3gp asf avi divx m4v mov mp4 mpeg mpg mts m2ts m2t qt wmv xvid mkv ts rmvb"},
      {"raw", Sorted(RawExtensions()),
       "arw srf sr2 cr2 cr3 crw nef raf raw rw2 dng dcr k25 kdc mrw ptx pef 3fr erf mef mos orf x3f"},
      {"viewable", Sorted(ViewableImageExtensions()), "bmp jpeg jpg gif webp png apng heic"},
      {"rotatable", Sorted(RotatableFileTypes()), "jpeg jpg png bmp webp"},
      {"thumbnail rotation", Sorted(ThumbRotateFileTypes()),
       "tiff arw srf sr2 dcr k25 kdc cr2 cr3 crw nef nrw mrw ptx pef raf raw 3fr erf mef mos orf rw2 dng x3f"},
  };
  // Parallel to the cases above, in the same order. The separate count catches an edit that
  // changes a set and its expected words together.
  const size_t sizes[] = {36, 19, 23, 8, 5, 25};
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(cases[i].got, Sorted(Split(cases[i].members))) << cases[i].name;
    EXPECT_EQ(cases[i].got.size(), sizes[i]) << cases[i].name;
  }

  std::vector<std::string> both = Sorted(PhotoExtensions());
  // Appending keeps repeats, so an extension present in both sets would appear twice here and no
  // longer match the supported set. The total is 36 + 19 = 55.
  both.insert(both.end(), VideoExtensions().begin(), VideoExtensions().end());
  EXPECT_EQ(Sorted(SupportedExtensions()), Sorted(both));
  EXPECT_EQ(SupportedExtensions().size(), 55u) << "photo and video sets share nothing";

  // Compared without sorting. The positions checked in the IndexOf test, 0 for bmp and 34 for
  // livp, depend on this order.
  EXPECT_EQ(PreviewableTypes(),
            Split("bmp jpeg jpg gif webp arw srf sr2 cr2 nef cr3 raf rw2 kdc dcr dng tiff tif png heic heif pef 3fr "
                  "crw mrw mp4 mkv mov avi wmv rmvb m2ts m4v apng livp"))
      << "the order is part of the list";
  EXPECT_EQ(PreviewableTypes().size(), 35u);
  // Previewable types form a part of the supported ones: nrw and k25, for example, are photo types
  // but cannot be found in this list.
  for (const std::string& t : PreviewableTypes()) EXPECT_TRUE(SupportedExtensions().contains(t)) << t;

  EXPECT_EQ(RotationAngles(), (std::vector<int>{90, 180, 270}));
  EXPECT_EQ(SortOrders(), (std::vector<std::string>{"asc", "desc"}));
  EXPECT_EQ(DownloadModes(), (std::vector<std::string>{"original", "compress"}));
}

TEST(FileTypesTest, CategoriesAndSupport) {
  struct Case {
    const char* ext;
    const char* category;
  };
  // The category lookup wants a bare lower-case extension. "JPG" and ".jpg" both give the empty
  // category, so a caller has to strip the dot and lower the case first.
  const Case cases[] = {
      {"jpg", "photo"}, {"nrw", "photo"}, {"livp", "photo"}, {"tif", "photo"}, {"rmvb", "video"},
      {"ts", "video"},  {"3g2", "video"}, {"txt", ""},       {"JPG", ""},      {"", ""},
      {".jpg", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(GetFileCategory(c.ext), c.category) << c.ext;

  struct Path {
    const char* path;
    bool supported;
  };
  // This check takes a whole path and ignores case, so clip.MP4 is supported. In /vol1/a.jpg/file
  // the only dot sits in a folder name, and the file itself has no extension.
  const Path paths[] = {
      {"/x/clip.MP4", true},   {"/vol1/1000/Photos/IMG_1.HEIC", true}, {"/x/a.rmvb", true},
      {"/x/README", false},    {"/x/notes.txt", false},               {"/x/name.", false},
      {"/x/jpg", false},       {"/vol1/a.jpg/file", false},           {"", false},
  };
  for (const Path& p : paths) EXPECT_EQ(IsSupportedFileType(p.path), p.supported) << p.path;
}

TEST(FileTypesTest, IndexOf) {
  EXPECT_EQ(StringIndexOf(PreviewableTypes(), "bmp"), 0);
  EXPECT_EQ(StringIndexOf(PreviewableTypes(), "livp"), 34);
  EXPECT_EQ(StringIndexOf(PreviewableTypes(), "k25"), -1);
  EXPECT_EQ(StringIndexOf(PreviewableTypes(), "nrw"), -1);
  EXPECT_EQ(StringIndexOf(PreviewableTypes(), "JPG"), -1);
  EXPECT_EQ(StringIndexOf(SortOrders(), "desc"), 1);
  // An empty list gives -1, the same answer as for a missing value.
  EXPECT_EQ(StringIndexOf({}, "asc"), -1);
  const std::vector<std::string> repeated{"a", "b", "a"};
  EXPECT_EQ(StringIndexOf(repeated, "a"), 0) << "the first match";

  EXPECT_EQ(IntIndexOf(RotationAngles(), 90), 0);
  EXPECT_EQ(IntIndexOf(RotationAngles(), 270), 2);
  // Angles are compared as plain numbers and not reduced to a full turn, so -90 and 360 are not
  // found although 270 is.
  EXPECT_EQ(IntIndexOf(RotationAngles(), 0), -1);
  EXPECT_EQ(IntIndexOf(RotationAngles(), -90), -1);
  EXPECT_EQ(IntIndexOf(RotationAngles(), 360), -1);
}

TEST(BucketTest, Fnv1aAndItsSixteenBuckets) {
  // Published FNV-1a test vectors.
  EXPECT_EQ(Fnv1a32(""), 0x811C9DC5u);
  EXPECT_EQ(Fnv1a32("a"), 0xE40C292Cu);
  EXPECT_EQ(Fnv1a32("foobar"), 0xBF9CF968u);

  // For one byte b the low four bits of the hash are ((0x5 ^ low nibble of
  // b) * 0x3) mod 16: the low nibbles of the offset basis and the prime.
  struct Case {
    const char* name;
    const char* bucket;
  };
  // The bucket is the low four bits plus one, written with two digits: the basis ends in 5, which
  // gives "06", and 15 gives "16".
  const Case cases[] = {
      {"", "06"},   // the basis itself, 0x...5
      {"e", "01"},  // 0x65: (5^5)*3 = 0
      {"n", "02"},  // 0x6E: (5^E)*3 = 33 -> 1
      {"c", "03"},  // 0x63: (5^3)*3 = 18 -> 2
      {"a", "13"},  // 0x61: (5^1)*3 = 12
      {"p", "16"},  // 0x70: (5^0)*3 = 15
      {"0", "16"},  // 0x30
      {"foobar", "09"},  // 0x...68 -> 8
  };
  for (const Case& c : cases) EXPECT_EQ(GetBucket(c.name), c.bucket) << c.name;

  // Every name lands in one of "01".."16", and all sixteen are used.
  std::vector<std::string> seen;
  // XOR with a constant and multiplication by the odd number 3 are both one-to-one modulo 16. The
  // printable characters contain all sixteen low nibbles, so single letters are enough to reach
  // all buckets.
  for (char c = ' '; c <= '~'; ++c) seen.push_back(GetBucket(std::string(1, c)));
  // Sorting must come first, because unique removes only neighbouring repeats.
  std::sort(seen.begin(), seen.end());
  seen.erase(std::unique(seen.begin(), seen.end()), seen.end());
  ASSERT_EQ(seen.size(), 16u);
  EXPECT_EQ(seen.front(), "01");
  EXPECT_EQ(seen.back(), "16");
}

// Replaces the configured data directory for the length of one test and resets it afterwards, so
// that a path set here does not reach later tests.
class DataPathsTest : public testing::Test {
 protected:
  void SetUp() override { hubconfig::SetForTest("app.storage.data", "/vol1/@appdata/photos"); }
  void TearDown() override { hubconfig::ResetForTest(); }
};

TEST_F(DataPathsTest, PathsUnderTheDataDirectory) {
  const std::string d = "/vol1/@appdata/photos";
  const std::string uuid = "8d5e957f-2970-4a4b-9b3c-2f1d4c6e0a11";  // FNV-1a 0x932AC4B4: bucket 05
  struct Case {
    std::string got, want;
  };
  // Face files are spread by id modulo 16, from 00 to 15: 35 gives 03 and 16 gives 00. Name
  // buckets run from 01 to 16 instead. In the cluster file names the prefix stands before the id,
  // and an empty prefix leaves only the id.
  const Case cases[] = {
      {GetThumbPath(uuid, "m"), d + "/thumb/m/05/" + uuid},
      {GetThumbPath(uuid, "xxs"), d + "/thumb/xxs/05/" + uuid},
      {GetThumbPath("e", "o"), d + "/thumb/o/01/e"},
      {GetOriginalPhotoDir(), d + "/thumb/o"},
      {GetLivpTmpDir(), d + "/livp_tmp"},
      {GetFacePath(7, 35), d + "/face/7/03/35.jpeg"},
      {GetFacePath(1000, 16), d + "/face/1000/00/16.jpeg"},
      {GetFacePath(1000, 15), d + "/face/1000/15/15.jpeg"},
      {GetFaceDir(7), d + "/face/7"},
      {GetVideoFramePath(uuid), d + "/video-frame/05/" + uuid},
      {GetVideoFramePath("p"), d + "/video-frame/16/p"},
      {GetClusterReqPath(12, ""), d + "/cluster/12scanReq.json"},
      {GetClusterReqPath(12, "mess"), d + "/cluster/mess12scanReq.json"},
      {GetClusterRespPath(12, ""), d + "/cluster/12scanOut.json"},
      {GetClusterRespPath(12, "mess"), d + "/cluster/mess12scanOut.json"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST_F(DataPathsTest, AChangedDataDirectoryMovesEveryLaterPath) {
  EXPECT_EQ(GetLivpTmpDir(), "/vol1/@appdata/photos/livp_tmp");
  // Changed in the middle of the test on purpose: a path function that remembered the first
  // directory would still answer with /vol1.
  hubconfig::SetForTest("app.storage.data", "/vol2/elsewhere");
  EXPECT_EQ(GetThumbPath("e", "s"), "/vol2/elsewhere/thumb/s/01/e");
  EXPECT_EQ(GetOriginalPhotoDir(), "/vol2/elsewhere/thumb/o");
  EXPECT_EQ(GetLivpTmpDir(), "/vol2/elsewhere/livp_tmp");
  EXPECT_EQ(GetFacePath(7, 35), "/vol2/elsewhere/face/7/03/35.jpeg");
  EXPECT_EQ(GetFaceDir(7), "/vol2/elsewhere/face/7");
  EXPECT_EQ(GetVideoFramePath("e"), "/vol2/elsewhere/video-frame/01/e");
  EXPECT_EQ(GetClusterReqPath(3, ""), "/vol2/elsewhere/cluster/3scanReq.json");
  EXPECT_EQ(GetClusterRespPath(3, ""), "/vol2/elsewhere/cluster/3scanOut.json");
  // Other processes get these paths: a relative setting is made absolute.
  hubconfig::SetForTest("app.storage.data", "data/vesk-photos");
  // Taken at run time, because the absolute form depends on where the test was started.
  const std::string cwd = std::filesystem::current_path().string();
  EXPECT_EQ(GetThumbPath("e", "m"), cwd + "/data/vesk-photos/thumb/m/01/e");
  EXPECT_EQ(GetClusterReqPath(3, ""), cwd + "/data/vesk-photos/cluster/3scanReq.json");
}

// These are client routes and not disk paths: they carry the numeric id and the size name, but
// neither the data directory nor a bucket.
TEST(ClientUrlTest, StreamRoutesOfThumbnailsAndVideos) {
  const std::string uuid = "8d5e957f-2970-4a4b-9b3c-2f1d4c6e0a11";
  EXPECT_EQ(BuildImageMediumUrl(42, uuid), "/p/api/v1/stream/p/t/42/m/" + uuid);
  EXPECT_EQ(BuildImageSmallUrl(42, uuid), "/p/api/v1/stream/p/t/42/s/" + uuid);
  EXPECT_EQ(BuildImageXSUrl(42, uuid), "/p/api/v1/stream/p/t/42/xs/" + uuid);
  EXPECT_EQ(BuildImageXXSUrl(42, uuid), "/p/api/v1/stream/p/t/42/xxs/" + uuid);
  // This id is 2^53 + 1, the first whole number a double cannot hold, so an id that passed through
  // floating point would come out changed.
  EXPECT_EQ(BuildImageOriginalUrl(9007199254740993, uuid), "/p/api/v1/stream/p/t/9007199254740993/o/" + uuid);
  EXPECT_EQ(BuildVideoUrl(42), "/p/api/v1/stream/v/42");
}

}  // namespace
}  // namespace common
