// Image-service permits sized from the resource monitor: overlapping resizes
// seen in the simulator's log, and the image step's own start-up failure.
#include <future>

#include "core/util/image/image.h"
#include "media/media_fixture.h"
#include "veskrpc/client.h"
#include "veskrpc/sysinfo_api.h"

namespace mediatest {
namespace {

class ServicePermitsTest : public MediaTest, public testing::WithParamInterface<std::pair<int, int>> {};

TEST_P(ServicePermitsTest, ConcurrentCallsAreBoundedByHalfTheThreads) {
  const auto [threads, permits] = GetParam();
  StartPlatform("  - {service: com.vesk.imagesrv, method: image.resize, action: delay, delay_ms: 150}\n", threads);
  EXPECT_EQ(image::PermitCount(), permits);
  exiftest::MediaDir media;
  std::string src = media.Jpeg("p.jpg", 64, 48);
  std::vector<std::future<bool>> calls;
  for (int i = 0; i < 20; ++i) {
    calls.push_back(std::async(std::launch::async, [&, i] {
      return static_cast<bool>(image::imageSrvThumbGenerator(src, Dst(std::to_string(i)), "jpeg", 24));
    }));
  }
  for (auto& c : calls) EXPECT_TRUE(c.get());
  EXPECT_EQ(Resizes().size(), 20u);
  EXPECT_EQ(MaxResizesInFlight(), permits);
}

INSTANTIATE_TEST_SUITE_P(Threads, ServicePermitsTest,
                         testing::Values(std::pair{1, 1}, std::pair{8, 4}, std::pair{3, 1}, std::pair{0, 1}));

using ImageInitTest = MediaTest;

// The bus is up and answers everything but the CPU record: the image step
// alone fails, with an error of its own, and opens no permits.
TEST_F(ImageInitTest, AFailedCpuQueryFailsTheStepWithItsOwnError) {
  sim_ = std::make_unique<testproc::BusSim>(testproc::BusSim::Config(R"(faults:
  - {service: com.vesk.resmon, method: cpu, action: fail, errno: 9, errmsg: "no cpu record"}
)"));
  sim_->Start();
  veskrpc::ResetForTest();
  veskrpc::defaultInit();
  ASSERT_TRUE(veskrpc::GetMachineID()) << "the rest of the platform answers";
  const int before = image::PermitCount();
  try {
    image::Init();
    ADD_FAILURE() << "image::Init went on without the CPU record";
  } catch (const hubmodel::Error& e) {
    EXPECT_TRUE(e.Text().starts_with("image.Init: ")) << e.Text();
    EXPECT_NE(e.Text().find("no cpu record"), std::string::npos) << e.Text();
  }
  EXPECT_EQ(image::PermitCount(), before);
}

}  // namespace
}  // namespace mediatest
