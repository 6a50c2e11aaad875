// The generator chain end to end: which maker takes which file, what it
// answers, and what the image service was asked.
#include <filesystem>
#include <fstream>
#include <optional>

#include "core/common/data_paths.h"
#include "core/common/errors.h"
#include "core/util/image/image.h"
#include "hubconfig/config.h"
#include "media/media_fixture.h"

namespace mediatest {
namespace {

namespace fs = std::filesystem;
using image::ThumbResp;

bool IsNotSupportedYet(const hubmodel::Result<ThumbResp>& r) {
  return !r && r.error().Is(common::ErrNotSupportedYet());
}

std::string Describe(const hubmodel::Result<ThumbResp>& r) {
  if (!r) return "error: " + r.error().Text();
  return std::to_string(r->OriginalWidth) + "x" + std::to_string(r->OriginalHeight) + " " +
         std::to_string(r->OriginalSize) + " bytes";
}

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class ThumbChainTest : public MediaTest {
 protected:
  // Puts a picture made in media_ under kMedia, which SetUp and TearDown empty, so tests can reuse
  // names. The returned path is the one the requests in the simulator's log are compared with.
  std::string Copy(const std::string& made, const std::string& name) {
    std::string path = std::string(kMedia) + "/" + name;
    fs::copy_file(made, path, fs::copy_options::overwrite_existing);
    return path;
  }
  exiftest::MediaDir media_;
};

// The types all belong to the image service's set and no fault is configured, so the first maker
// should answer. The figures in the reply describe the source, while the file at the destination
// is the thumbnail, and the two are checked apart.
TEST_F(ThumbChainTest, ServiceMakesEveryTypeItReads) {
  StartPlatform();
  struct Case {
    std::string name, fileType;
    std::string made;
  };
  const std::vector<Case> cases = {
      {"a.png", "png", media_.PngAlpha("a.png", 64, 48)}, {"b.jpg", "jpeg", media_.Jpeg("b.jpg", 300, 200)},
      {"c.tif", "tiff", media_.Tiff("c.tif", 90, 60)},    {"d.heic", "heic", media_.Heic("d.heic", 64, 48)},
      {"e.gif", "gif", media_.Gif("e.gif", 80, 40)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.made.empty());
    std::string src = Copy(c.made, c.name);
    Picture source = Probe(src);
    auto r = image::generateThumbWithMinBorderSize(src, Dst(c.name), c.fileType, 24);
    ASSERT_TRUE(r) << Describe(r);
    EXPECT_EQ(r->OriginalWidth, source.width);
    EXPECT_EQ(r->OriginalHeight, source.height);
    EXPECT_EQ(r->OriginalSize, static_cast<int64_t>(fs::file_size(src)));
    Picture thumb = Probe(Dst(c.name));
    EXPECT_EQ(thumb.loader, "jpegload");
    // The size sets the shorter side and the longer one follows: 300 x 200 at 24 gives a height of
    // 24 and a width near 36.
    EXPECT_EQ(std::min(thumb.width, thumb.height), 24);
    // Calls run one after another, so the last request in the log is the one this case caused.
    const std::string request = Resizes().back();
    EXPECT_TRUE(Contains(request, "\"file\":\"" + src + "\"")) << request;
    EXPECT_TRUE(Contains(request, "\"fileType\":\"." + c.fileType + "\"")) << request;
    EXPECT_TRUE(Contains(request, "\"jpgQuality\":75")) << request;
    EXPECT_TRUE(Contains(request, "\"shorterLength\":24")) << request;
  }
  // Five files and five requests: none was sent twice or came back to the service by way of an
  // extracted preview.
  EXPECT_EQ(Resizes().size(), cases.size());
}

// Refusing the type sends the chain on to the image library in this process. The log still shows
// the request for the PNG, which proves the service was asked first.
TEST_F(ThumbChainTest, LibraryTakesOverWhenTheServiceRefusesTheType) {
  StartPlatform(RefuseType(".png") + RefuseType(".jpeg"));
  std::string png = Copy(media_.PngAlpha("alpha.png", 64, 48), "alpha.png");
  auto r = image::generateThumbWithMinBorderSize(png, Dst("alpha"), "png", 24);
  ASSERT_TRUE(r) << Describe(r);
  EXPECT_EQ(r->OriginalWidth, 64);
  EXPECT_EQ(r->OriginalHeight, 48);
  EXPECT_EQ(r->OriginalSize, static_cast<int64_t>(fs::file_size(png)));
  Picture thumb = Probe(Dst("alpha"));
  EXPECT_EQ(thumb.loader, "jpegload");
  // Scaled by 24 / 48, so 64 x 48 becomes 32 x 24.
  EXPECT_EQ(thumb.width, 32);
  EXPECT_EQ(thumb.height, 24);
  EXPECT_EQ(thumb.bands, 3) << "alpha is flattened into a three-band JPEG";
  ASSERT_EQ(Resizes().size(), 1u);
  EXPECT_TRUE(Contains(Resizes()[0], png));

  // Never enlarged, and resized only when the size is below both sides.
  struct Case {
    int size;
    int width, height;
  };
  std::string jpeg = Copy(media_.Jpeg("wide.jpg", 300, 200), "wide.jpg");
  std::string tall = Copy(media_.Jpeg("tall.jpg", 200, 300), "tall.jpg");
  // The edges for the 300 x 200 picture: 240 is below the width but not the height, and 200 equals
  // the height, so both keep the full size. At 199 the width is 300 * 199 / 200 = 298.5, which
  // comes out as 299.
  for (const auto& [src, c] : std::vector<std::pair<std::string, Case>>{{jpeg, {100, 150, 100}},
                                                                        {jpeg, {240, 300, 200}},
                                                                        {jpeg, {200, 300, 200}},
                                                                        {jpeg, {199, 299, 199}},
                                                                        {jpeg, {1000, 300, 200}},
                                                                        {tall, {100, 100, 150}},
                                                                        {tall, {20, 20, 30}}}) {
    SCOPED_TRACE(src + " size " + std::to_string(c.size));
    auto made = image::generateThumbWithMinBorderSize(src, Dst("jpeg"), "jpeg", c.size);
    ASSERT_TRUE(made) << Describe(made);
    // The rounds share one destination, so finding 300 x 200 right after 150 x 100 also shows that
    // a new thumbnail replaces the old one.
    Picture thumb = Probe(Dst("jpeg"));
    EXPECT_EQ(thumb.width, c.width);
    EXPECT_EQ(thumb.height, c.height);
    EXPECT_EQ(made->OriginalWidth, Probe(src).width);
    EXPECT_EQ(made->OriginalHeight, Probe(src).height);
  }
}

TEST_F(ThumbChainTest, RawFileWithoutLibRawSupportComesFromTheMetadataPreview) {
  StartPlatform();
  std::string preview = exiftest::ReadBytes(media_.Jpeg("preview.jpg", 40, 30));
  // With jpgFromRaw empty, otherImage is the preview left to find. The file itself is no picture,
  // so the size and byte count expected below are those of the 40 x 30 preview, not of the .cr2
  // file.
  std::string src = media_.RawLike("shot.cr2", {.jpgFromRaw = "", .otherImage = preview});
  auto r = image::generateThumbWithMinBorderSize(src, Dst("shot"), "cr2", 20);
  ASSERT_TRUE(r) << Describe(r);
  EXPECT_EQ(r->OriginalWidth, 40);
  EXPECT_EQ(r->OriginalHeight, 30);
  EXPECT_EQ(r->OriginalSize, static_cast<int64_t>(preview.size()));
  // Service and library skip "cr2"; LibRaw cannot open the file.
  ASSERT_EQ(Resizes().size(), 1u);
  const std::string request = Resizes()[0];
  EXPECT_TRUE(Contains(request, "\"file\":\"" + TempDir() + "/")) << request;
  // The temporary file keeps the source's extension though it holds a JPEG, so the service has to
  // be told the type separately, as the next check shows.
  EXPECT_TRUE(Contains(request, ".cr2\"")) << request;
  EXPECT_TRUE(Contains(request, "\"fileType\":\".jpeg\"")) << request;
  EXPECT_EQ(Probe(Dst("shot")).height, 20);
}

// The fault matches .dng alone, so the first request is refused and the second, for the extracted
// preview sent as .jpeg, goes through. The 32 x 24 preview at size 12 gives a height of 12.
TEST_F(ThumbChainTest, DngRefusedByTheServiceGoesThroughLibRaw) {
  StartPlatform(RefuseType(".dng"));
  std::string src = media_.Dng("photo.dng", exiftest::MediaDir::DngPreview::kJpeg);
  auto r = image::generateThumbWithMinBorderSize(src, Dst("photo"), "dng", 12);
  ASSERT_TRUE(r) << Describe(r);
  EXPECT_EQ(r->OriginalWidth, 32) << "the figures are the preview's";
  EXPECT_EQ(r->OriginalHeight, 24);
  ASSERT_EQ(Resizes().size(), 2u);
  EXPECT_TRUE(Contains(Resizes()[0], "\"file\":\"" + src + "\""));
  EXPECT_TRUE(Contains(Resizes()[1], "\"file\":\"" + TempDir() + "/")) << Resizes()[1];
  EXPECT_TRUE(Contains(Resizes()[1], "\"fileType\":\".jpeg\""));
  EXPECT_EQ(Probe(Dst("photo")).height, 12);
}

// Among the type sets, bmp is in the video-frame one alone, so the service is not asked about the
// source. Its single request is for the frame written to the temporary folder.
TEST_F(ThumbChainTest, BmpIsMadeFromAVideoFrame) {
  StartPlatform();
  std::string src = Copy(media_.Bmp("pic.bmp", 64, 48), "pic.bmp");
  ASSERT_EQ(Probe(src).width, 64);
  auto r = image::generateThumbWithMinBorderSize(src, Dst("pic"), "bmp", 24);
  ASSERT_TRUE(r) << Describe(r);
  EXPECT_EQ(r->OriginalWidth, 64);
  EXPECT_EQ(r->OriginalHeight, 48);
  ASSERT_EQ(Resizes().size(), 1u);
  EXPECT_TRUE(Contains(Resizes()[0], "\"file\":\"" + TempDir() + "/")) << Resizes()[0];
  EXPECT_EQ(Probe(Dst("pic")).height, 24);
}

// The type docx is in none of the sets, so the chain ends without a request or an output file,
// whatever the bytes are.
TEST_F(ThumbChainTest, NoMakerTakesADocument) {
  StartPlatform();
  std::string src = std::string(kMedia) + "/letter.docx";
  exiftest::WriteBytes(src, std::string("PK\x03\x04 not really a document"));
  auto r = image::generateThumbWithMinBorderSize(src, Dst("letter"), "docx", 60);
  EXPECT_TRUE(IsNotSupportedYet(r)) << Describe(r);
  EXPECT_TRUE(Resizes().empty());
  EXPECT_FALSE(fs::exists(Dst("letter")));
}

TEST_F(ThumbChainTest, ServiceFailuresOtherThanRefusalEndTheChain) {
  // The 40 s reply limit of image.resize shortened; the reply comes later.
  exiftest::SetPeriods("vrpc-timeout-40s=300ms");
  // The JPEG's reply comes after 3000 ms against a limit of 300 ms, so that call times out. The
  // PNG fails with errno 5, which differs from the 10001 that RefuseType uses to send the chain
  // on.
  StartPlatform(
      "  - {service: com.vesk.imagesrv, method: image.resize, action: delay, delay_ms: 3000, match: {fileType: \".jpeg\"}}\n"
      "  - {service: com.vesk.imagesrv, method: image.resize, action: fail, errno: 5, errmsg: broken, match: {fileType: \".png\"}}\n");
  std::string jpeg = Copy(media_.Jpeg("slow.jpg", 64, 48), "slow.jpg");
  std::string png = Copy(media_.PngAlpha("broken.png", 64, 48), "broken.png");
  for (const auto& [src, type] : {std::pair{jpeg, "jpeg"}, std::pair{png, "png"}}) {
    SCOPED_TRACE(src);
    auto r = image::generateThumbWithMinBorderSize(src, Dst(type), type, 24);
    ASSERT_FALSE(r);
    EXPECT_FALSE(r.error().Is(common::ErrNotSupportedYet())) << r.error().Text();
    EXPECT_FALSE(fs::exists(Dst(type))) << "the image library was not tried";
  }
  // One request for each picture, so neither the timeout nor the failure was retried.
  EXPECT_EQ(Resizes().size(), 2u);
  exiftest::SetPeriods("");
}

// The source is absent and one type is empty, which would otherwise mean reading the file and
// failing with a different error. Getting "not supported yet" shows that the size is checked
// before the source is opened or the destination's folder is made.
TEST_F(ThumbChainTest, SizeZeroTouchesNothing) {
  StartPlatform();
  const std::string missing = std::string(kMedia) + "/absent.jpg";
  const std::string dst = std::string(kData) + "/never/made/thumb";
  for (const char* type : {"", "jpeg"}) {
    EXPECT_TRUE(IsNotSupportedYet(image::generateThumbWithMinBorderSize(missing, dst, type, 0))) << type;
  }
  EXPECT_FALSE(fs::exists(std::string(kData) + "/never"));
  EXPECT_TRUE(Resizes().empty());
}

TEST_F(ThumbChainTest, AnEmptyTypeIsReadFromTheFile) {
  StartPlatform();
  // The name ends in .bin, so the .jpeg in the request can only come from the contents.
  std::string src = Copy(media_.Jpeg("noext.jpg", 64, 48), "picture.bin");
  auto r = image::generateThumbWithMinBorderSize(src, Dst("noext"), "", 24);
  ASSERT_TRUE(r) << Describe(r);
  ASSERT_EQ(Resizes().size(), 1u);
  EXPECT_TRUE(Contains(Resizes()[0], "\"fileType\":\".jpeg\"")) << Resizes()[0];

  // With no type given, a missing file fails at the reading step. That error must stay distinct
  // from "not supported yet", which would hide the cause.
  auto missing = image::generateThumbWithMinBorderSize(std::string(kMedia) + "/gone.jpg", Dst("gone"), "", 24);
  ASSERT_FALSE(missing);
  EXPECT_FALSE(missing.error().Is(common::ErrNotSupportedYet())) << missing.error().Text();
}

TEST_F(ThumbChainTest, BrokenInputNeverCrashes) {
  // The service refuses all five types, and .jpeg covers extracted previews as well, so the
  // damaged bytes reach the makers that run behind it.
  StartPlatform(RefuseType(".jpeg") + RefuseType(".png") + RefuseType(".gif") + RefuseType(".dng") +
                RefuseType(".mp4"));
  std::vector<std::pair<std::string, std::string>> files = {
      {media_.Jpeg("t.jpg", 120, 80), "jpeg"},
      {media_.PngAlpha("t.png", 120, 80), "png"},
      {media_.Gif("t.gif", 120, 80), "gif"},
      {media_.Dng("t.dng", exiftest::MediaDir::DngPreview::kJpeg), "dng"},
      {media_.Mp4("t.mp4", 1), "mp4"},
  };
  int n = 0;
  for (const auto& [made, type] : files) {
    std::string whole = exiftest::ReadBytes(made);
    std::string noise(whole.size(), '\0');
    // A fixed formula instead of random numbers, so a failing file can be made again: byte 0 is 0
    // and byte 1 is 2654435761 >> 13 = 324027, cut to its low eight bits, 187.
    for (size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<char>((i * 2654435761u) >> 13);
    // An empty file is among them: libvips aborts the process when it maps one.
    for (const std::string& bytes : {whole.substr(0, whole.size() / 2), whole.substr(0, 40), noise, std::string()}) {
      std::string src = std::string(kMedia) + "/bad" + std::to_string(n++) + "." + type;
      exiftest::WriteBytes(src, bytes);
      SCOPED_TRACE(src);
      auto r = image::generateThumbWithMinBorderSize(src, Dst("bad"), type, 24);
      // Either outcome is accepted, since half a picture may still decode. What is ruled out is a
      // crash, or a success that leaves something other than a JPEG.
      if (r) {
        EXPECT_EQ(Probe(Dst("bad")).loader, "jpegload") << "a success leaves a JPEG";
      }
    }
  }
}

// Smaller sizes are made from the next larger thumbnail: xxs from xs, xs from s, s from m. That
// changes the type to jpeg, as for the heic picture at s. A gif at s is the exception and goes
// back to the source.
TEST(ThumbSizes, SourcesAndSides) {
  struct Case {
    std::string size, type;
    std::optional<int> side;
    std::string from, fileType;
  };
  // Set before the table, because GetThumbPath runs while the table is filled. MediaTest::SetUp
  // resets the configuration for the tests that use the fixture.
  hubconfig::SetForTest("app.storage.data", "/d");
  const std::vector<Case> cases = {
      {"m", "heic", 1280, "/src", "heic"},
      {"s", "heic", 240, common::GetThumbPath("u1", "m"), "jpeg"},
      {"s", "gif", 240, "/src", "gif"},
      {"xs", "gif", 180, common::GetThumbPath("u1", "s"), "jpeg"},
      {"xxs", "jpeg", 60, common::GetThumbPath("u1", "xs"), "jpeg"},
      {"o", "png", std::nullopt, "/src", "png"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size + " " + c.type);
    EXPECT_EQ(image::ShorterSide(c.size), c.side);
    auto source = image::SourceOf(c.size, "/src", c.type, "u1");
    ASSERT_TRUE(source);
    EXPECT_EQ(source->path, c.from);
    EXPECT_EQ(source->fileType, c.fileType);
  }
  // An unknown size name gives no source and no side. This differs from "o", which has a source
  // but no side.
  EXPECT_FALSE(image::SourceOf("xl", "/src", "jpeg", "u1"));
  EXPECT_FALSE(image::ShorterSide("xl"));
}

// The members are joined in order and compared as one string, so reordering a set fails here just
// as adding or dropping a type does. Sets may overlap: heic is both a service type and a
// raw-preview type.
TEST(ThumbTypeSets, MembersAreExact) {
  using image::TypeSet;
  auto joined = [](TypeSet set) {
    std::string out;
    // A space follows the last member too, which is why the expected strings end in one.
    for (std::string_view t : image::Types(set)) out += std::string(t) + " ";
    return out;
  };
  EXPECT_EQ(joined(TypeSet::kImageSrv),
            "jpeg jpg png webp tiff gif heif heic mp4 dng mkv mov avi flv wmv rmvb ts m4v vob mpeg apng ");
  EXPECT_EQ(joined(TypeSet::kImageLibrary), "jpeg png gif ");
  EXPECT_EQ(joined(TypeSet::kRawPreview),
            "raw arw srf sr2 cr2 crw nef cr3 raf rw2 dng tiff heic mrw pef 3fr erf orf ");
  EXPECT_EQ(joined(TypeSet::kVideoFrame), "mp4 mkv mov avi flv wmv rmvb ts png m4v vob jpeg bmp ");
  // Compared exactly: no case folding, no aliases.
  EXPECT_FALSE(image::InSet(TypeSet::kImageLibrary, "JPEG"));
  EXPECT_FALSE(image::InSet(TypeSet::kImageLibrary, "jpg"));
  EXPECT_TRUE(image::InSet(TypeSet::kVideoFrame, "bmp"));
}

}  // namespace
}  // namespace mediatest
