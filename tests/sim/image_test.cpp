// The image service renders real JPEGs with libvips.
#include <sys/stat.h>

#include <filesystem>

#include "hubutils/process/child.h"
#include "sim/bus_sim_fixture.h"

namespace simtest {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// The defaulted comparison lets EXPECT_EQ compare whole sizes. The default 0x0 is what JpegSize
// returns for bytes it cannot read, so it never equals a real picture's size.
struct Size {
  int width = 0;
  int height = 0;
  bool operator==(const Size&) const = default;
};

// Lives in the namespace of Size so that GoogleTest finds it by argument-dependent lookup and
// prints a failure as 320x240 rather than as raw bytes.
std::ostream& operator<<(std::ostream& out, const Size& s) { return out << s.width << "x" << s.height; }

// Frame size from the JPEG's start-of-frame segment; 0x0 when the bytes are
// not a JPEG.
Size JpegSize(const std::string& bytes) {
  // A JPEG starts with the bytes FF D8. The casts matter because plain char may be signed, and
  // then 0xFF would read as -1 and match nothing.
  if (bytes.size() < 4 || static_cast<unsigned char>(bytes[0]) != 0xFF || static_cast<unsigned char>(bytes[1]) != 0xD8) {
    return {};
  }
  auto byte = [&](size_t at) { return static_cast<unsigned char>(bytes[at]); };
  size_t at = 2;
  // The reads below reach at most at + 8, so this bound keeps them inside the string even when a
  // file is cut off.
  while (at + 9 < bytes.size()) {
    // Each segment has to begin with FF. Anything else means the walk has lost its place, so it
    // gives up instead of reading a size from random bytes.
    if (byte(at) != 0xFF) return {};
    unsigned marker = byte(at + 1);
    // Big-endian, and the count includes its own two bytes but not the two marker bytes. That is
    // why the step below adds 2: a length of 16 moves `at` on by 18.
    size_t length = byte(at + 2) << 8 | byte(at + 3);
    // C0 to CF mark frame headers except C4, C8 and CC, which are Huffman tables, a reserved code
    // and arithmetic coding conditions. Without the exceptions a table could be read as a frame
    // size.
    bool sof = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
    // The frame header stores height before width, after marker, length and one precision byte,
    // hence width from offset 7 and height from offset 5.
    if (sof) return {byte(at + 7) << 8 | byte(at + 8), byte(at + 5) << 8 | byte(at + 6)};
    at += 2 + length;
  }
  return {};
}

// The same JPEG with an Exif segment saying "rotate 90° clockwise to show"
// (orientation 6), so the upright picture swaps width and height.
std::string WithOrientation6(const std::string& jpeg) {
  const unsigned char exif[] = {0xFF, 0xE1, 0x00, 0x22, 'E',  'x',  'i',  'f',  0x00, 0x00, 'I',  'I',
                                0x2A, 0x00, 0x08, 0x00, 0x00, 0x00, 0x01, 0x00, 0x12, 0x01, 0x03, 0x00,
                                0x01, 0x00, 0x00, 0x00, 0x06, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
  // The segment goes right after the two start bytes, and everything behind it stays as it was, so
  // the stored frame size does not change. The explicit length is needed because the array
  // contains zero bytes, at which a plain C string would end.
  return jpeg.substr(0, 2) + std::string(reinterpret_cast<const char*>(exif), sizeof exif) + jpeg.substr(2);
}

class SimImageTest : public BusSimTest {
 protected:
  // Makes the source pictures before the simulator starts: noise of 640x480 and a black portrait
  // of 300x600. A failed assertion here keeps the test body from running, so no test works on
  // missing pictures.
  void SetUp() override {
    std::filesystem::create_directories("/vol1/img");
    for (const std::vector<std::string>& argv : {std::vector<std::string>{"vips", "gaussnoise", kLandscape, "640", "480"},
                                                  {"vips", "black", kPortrait, "300", "600", "--bands", "3"}}) {
      // `run` may be empty, so it is tested before its status and again before its output is
      // printed.
      auto run = hubutils::process::Run(argv);
      ASSERT_TRUE(run && hubutils::process::Succeeded(run->status)) << argv[1] << ": " << (run ? run->out : "");
    }
    // Built from the landscape written just above, so it has to come after the loop. It is stored
    // as 640x480 but upright it is 480x640.
    WriteFile(kRotated, WithOrientation6(ReadFile(kLandscape)));
    WriteFile(kText, "this is no picture\n");
    StartSim(BusSim::Config());
  }

  // fileType is ".jpg" whatever the file really is, even for the PNG portrait. A call that needs
  // another type, as in the fault test, must be written out by hand.
  json Resize(const std::string& file, int quality, const ordered_json& outputs) {
    return Call("com.vesk.imagesrv", "image.resize",
                {{"choice", 1},
                 {"file", file},
                 {"fileType", ".jpg"},
                 {"imageQuality", 1},
                 {"jpgQuality", quality},
                 {"orientationTag", -1},
                 {"output", outputs}});
  }

  static constexpr const char* kLandscape = "/vol1/img/noise.jpg";
  static constexpr const char* kPortrait = "/vol1/img/portrait.png";
  static constexpr const char* kRotated = "/vol1/img/rotated.jpg";
  static constexpr const char* kText = "/vol1/img/notes.txt";
};

// `side` is itself the JSON key, "longerLength" or "shorterLength", and `length` is the wanted
// size of that side in pixels.
ordered_json Output(const char* side, int length, const std::string& path) {
  return {{side, length}, {"output", path}, {"encoder", ".jpg"}};
}

TEST_F(SimImageTest, ResizeScalesTheChosenSideAndNeverEnlarges) {
  struct Case {
    const char* source;
    Size source_size;  // as stored, which the reply reports
    const char* side;
    int length;
    Size out;
  };
  // The other side follows in proportion: longer side 640 to 160 is a quarter, so 480 becomes 120.
  // Asking 1000 for a shorter side of 480 would enlarge, so the size stays. The rotated file is
  // measured upright, as 480x640, which makes its longer side the height and gives 120x160.
  const Case cases[] = {
      {kLandscape, {640, 480}, "longerLength", 160, {160, 120}},
      {kLandscape, {640, 480}, "shorterLength", 240, {320, 240}},
      {kLandscape, {640, 480}, "shorterLength", 1000, {640, 480}},
      {kLandscape, {640, 480}, "longerLength", 640, {640, 480}},
      {kPortrait, {300, 600}, "longerLength", 100, {50, 100}},
      {kPortrait, {300, 600}, "shorterLength", 150, {150, 300}},
      {kRotated, {640, 480}, "longerLength", 160, {120, 160}},
      {kRotated, {640, 480}, "shorterLength", 240, {240, 320}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.source) + " " + c.side + " " + std::to_string(c.length));
    // A new name for each case, so a call that writes nothing cannot pass on the picture of an
    // earlier case.
    std::string out = "/vol1/img/out" + std::to_string(n++) + ".jpg";
    json reply = Resize(c.source, 75, ordered_json::array({Output(c.side, c.length, out)}));
    ASSERT_EQ("succ", reply.value("result", "")) << reply;
    struct stat st;
    ASSERT_EQ(0, stat(c.source, &st));
    EXPECT_EQ(c.source_size.width, reply["data"].value("width", 0));
    EXPECT_EQ(c.source_size.height, reply["data"].value("height", 0));
    // The reported size is that of the source file on disk, not of the output. The int64_t default
    // also sets the type in which the value is read.
    EXPECT_EQ(static_cast<int64_t>(st.st_size), reply["data"].value("size", int64_t{0}));
    EXPECT_EQ(c.out, JpegSize(ReadFile(out)));
  }
}

TEST_F(SimImageTest, ResizeWritesEveryOutputAtTheAskedQuality) {
  // One call with two outputs, each scaled from the source on its own: longer side 320 halves it
  // to 320x240, and shorter side 120 quarters it to 160x120.
  json low = Resize(kLandscape, 10,
                    ordered_json::array({Output("longerLength", 320, "/vol1/img/low.jpg"),
                                         Output("shorterLength", 120, "/vol1/img/low-small.jpg")}));
  ASSERT_EQ("succ", low.value("result", "")) << low;
  json high = Resize(kLandscape, 95, ordered_json::array({Output("longerLength", 320, "/vol1/img/high.jpg")}));
  ASSERT_EQ("succ", high.value("result", "")) << high;
  std::string low_bytes = ReadFile("/vol1/img/low.jpg"), high_bytes = ReadFile("/vol1/img/high.jpg");
  EXPECT_EQ((Size{320, 240}), JpegSize(low_bytes));
  EXPECT_EQ((Size{320, 240}), JpegSize(high_bytes));
  EXPECT_EQ((Size{160, 120}), JpegSize(ReadFile("/vol1/img/low-small.jpg")));
  // Noise barely compresses, so the quality shows plainly in the size.
  EXPECT_LT(low_bytes.size() * 2, high_bytes.size());
}

TEST_F(SimImageTest, CroppingClampsBoxesToTheUprightPicture) {
  // A box is left, top, right, bottom. The first gives 110 - 10 by 70 - 20, so 100x50. The second
  // is cut at the right and bottom edges to 640 - 600 by 480 - 400, so 40x80. The third has its
  // negative corner moved to 0,0, which leaves 20x10.
  json reply = Call("com.vesk.imagesrv", "cropping",
                    {{"file", kLandscape},
                     {"bboxes", ordered_json::array({{{"bbox", {10, 20, 110, 70}}, {"outFile", "/vol1/img/c1.jpg"}},
                                                     {{"bbox", {600, 400, 900, 900}}, {"outFile", "/vol1/img/c2.jpg"}},
                                                     {{"bbox", {-5, -5, 20, 10}}, {"outFile", "/vol1/img/c3.jpg"}}})}});
  ASSERT_EQ("succ", reply.value("result", "")) << reply;
  EXPECT_FALSE(reply.contains("data"));
  EXPECT_EQ((Size{100, 50}), JpegSize(ReadFile("/vol1/img/c1.jpg")));
  EXPECT_EQ((Size{40, 80}), JpegSize(ReadFile("/vol1/img/c2.jpg")));
  EXPECT_EQ((Size{20, 10}), JpegSize(ReadFile("/vol1/img/c3.jpg")));

  // The box is larger than the picture both ways, so the output shows the bounds used: 480x640,
  // the upright size, not the stored 640x480.
  json rotated = Call("com.vesk.imagesrv", "cropping",
                      {{"file", kRotated},
                       {"bboxes", ordered_json::array({{{"bbox", {0, 0, 1000, 1000}}, {"outFile", "/vol1/img/r.jpg"}}})}});
  ASSERT_EQ("succ", rotated.value("result", "")) << rotated;
  EXPECT_EQ((Size{480, 640}), JpegSize(ReadFile("/vol1/img/r.jpg")));
}

TEST_F(SimImageTest, FilesVipsCannotLoadAreNotSupported) {
  // One file exists but holds text and the other does not exist. Both methods answer the two cases
  // with the same errno.
  for (const char* file : {kText, "/vol1/img/missing.jpg"}) {
    SCOPED_TRACE(file);
    json resize = Resize(file, 75, ordered_json::array({Output("shorterLength", 100, "/vol1/img/never.jpg")}));
    EXPECT_EQ("fail", resize.value("result", "")) << resize;
    EXPECT_EQ(10001, resize.value("errno", 0));
    json crop = Call("com.vesk.imagesrv", "cropping",
                     {{"file", file},
                      {"bboxes", ordered_json::array({{{"bbox", {0, 0, 5, 5}}, {"outFile", "/vol1/img/never.jpg"}}})}});
    EXPECT_EQ("fail", crop.value("result", "")) << crop;
    EXPECT_EQ(10001, crop.value("errno", 0));
  }
  struct stat st;
  // None of the four failed calls may leave an output file behind.
  EXPECT_NE(0, stat("/vol1/img/never.jpg", &st));

  // The picture is fine here but the output names no side to scale, which is a parameter error
  // with its own errno.
  json no_side = Resize(kLandscape, 75, ordered_json::array({{{"output", "/vol1/img/never.jpg"}}}));
  EXPECT_EQ(10003, no_side.value("errno", 0)) << no_side;
}

// Resizes on one connection are rendered side by side, and a fault may pick
// the calls of one file type.
TEST_F(SimImageTest, ResizesOverlapAndFaultsMatchTheirFileType) {
  // Runs with faults, unlike the simulator from SetUp. The first rule applies only to ".png"
  // calls, and the second delays two calls by 300 ms each.
  StartSim(BusSim::Config(
      "faults:\n"
      "  - {service: com.vesk.imagesrv, method: image.resize, action: fail, errno: 10001, errmsg: no, "
      "match: {fileType: \".png\"}}\n"
      "  - {service: com.vesk.imagesrv, method: image.resize, action: delay, delay_ms: 300, times: 2}\n"));
  auto request = [](const char* id, const char* type, const std::string& out) {
    return RequestText("com.vesk.imagesrv", "image.resize", id,
                       {{"file", kLandscape}, {"fileType", type}, {"jpgQuality", 75},
                        {"output", ordered_json::array({Output("shorterLength", 48, out)})}});
  };
  Conn conn(SocketOf("com.vesk.imagesrv"));
  ASSERT_TRUE(conn.ok());
  // Both requests are sent before any reply is read. The delay keeps the first in progress while
  // the second arrives, which is what puts in_flight=2 in the log.
  ASSERT_TRUE(conn.Send(JsonPacket(1, request("000000000000000a", ".jpg", "/vol1/img/a.jpg"))));
  ASSERT_TRUE(conn.Send(JsonPacket(2, request("000000000000000b", ".jpg", "/vol1/img/b.jpg"))));
  for (int i = 0; i < 2; ++i) {
    auto reply = conn.ReadJsonReply();
    ASSERT_TRUE(reply && reply->complete);
    EXPECT_EQ("succ", json::parse(reply->data)["data"].value("result", "")) << reply->data;
  }
  EXPECT_NE(sim_->Log().find("in_flight=2"), std::string::npos) << sim_->Log();

  // The two delays are used up and the fail rule wants ".png", so this call is served normally.
  json refused = Resize(kLandscape, 75, ordered_json::array({Output("shorterLength", 48, "/vol1/img/c.jpg")}));
  EXPECT_EQ("succ", refused.value("result", "")) << "\".jpg\" is not matched: " << refused;
  // Matched by the fileType sent in the request.
  json png = Call("com.vesk.imagesrv", "image.resize",
                  {{"file", kPortrait}, {"fileType", ".png"}, {"jpgQuality", 75},
                   {"output", ordered_json::array({Output("shorterLength", 48, "/vol1/img/d.jpg")})}});
  EXPECT_EQ(10001, png.value("errno", 0)) << png;
}

}  // namespace
}  // namespace simtest
