// Image-service permits sized from the resource monitor: overlapping resizes
// seen in the simulator's log.
#include <future>

#include "core/util/image/image.h"
#include "media/media_fixture.h"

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

}  // namespace
}  // namespace mediatest
