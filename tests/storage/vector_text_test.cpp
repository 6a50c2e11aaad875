// The text form of pgvector values: exact round trips and strict reading.
#include "pgvector-host/vector_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>

namespace {

using pgvector_host::CheckVector;
using pgvector_host::DecodeVector;
using pgvector_host::EncodeVector;

// The seed is fixed, and mt19937 yields the same sequence on any platform, so a failing value
// comes back on the next run.
TEST(VectorText, EveryFloatReadsBackExactly) {
  std::mt19937 rng(11);
  std::vector<float> v(1024);
  for (auto& x : v) {
    uint32_t bits;
    // Random bits with an all-ones exponent are infinity or NaN, which EncodeVector refuses, so
    // those draws are repeated.
    do {
      bits = static_cast<uint32_t>(rng());
      std::memcpy(&x, &bits, sizeof x);
    } while (!std::isfinite(x));
  }
  // Edges that random bits rarely hit: the smallest subnormal, the largest float, the smallest
  // normal, a decimal with no exact binary form, and negative zero.
  v[0] = std::numeric_limits<float>::denorm_min();
  v[1] = std::numeric_limits<float>::max();
  v[2] = -std::numeric_limits<float>::min();
  v[3] = 0.1f;
  v[4] = -0.0f;
  auto text = EncodeVector(v, 1024);
  ASSERT_TRUE(text) << text.error().Text();
  auto back = DecodeVector(*text);
  ASSERT_TRUE(back) << back.error().Text();
  ASSERT_EQ(back->size(), v.size());
  // Compares bytes because == holds -0.0 equal to 0.0 and would miss a lost sign.
  EXPECT_EQ(std::memcmp(back->data(), v.data(), v.size() * sizeof(float)), 0);
  EXPECT_EQ(*EncodeVector(std::vector<float>{1, 2.5f, -3e-05f}, 3), "[1,2.5,-3e-05]");
}

TEST(VectorText, RefusesWrongLengthsAndValuesThatAreNotFinite) {
  const struct {
    std::vector<float> v;
    std::size_t dim;
    const char* error;
  } cases[] = {
      {std::vector<float>(1023, 1), 1024, "vector has 1023 values, want 1024"},
      {std::vector<float>(513, 1), 512, "vector has 513 values, want 512"},
      {{}, 512, "vector has 0 values, want 512"},
      {{1, std::numeric_limits<float>::quiet_NaN()}, 2, "vector value 1 is not finite"},
      {{std::numeric_limits<float>::infinity(), 1}, 2, "vector value 0 is not finite"},
  };
  // CheckVector names the reason; EncodeVector must refuse the same input. The index in the
  // message counts from 0.
  for (const auto& c : cases) {
    auto st = CheckVector(c.v, c.dim);
    ASSERT_FALSE(st) << c.error;
    EXPECT_EQ(st.error().Text(), c.error);
    EXPECT_FALSE(EncodeVector(c.v, c.dim));
  }
}

TEST(VectorText, ReadsOnlyTheServersForm) {
  EXPECT_EQ(*DecodeVector("[1,-2.5,3e-05,1E+10]"), (std::vector<float>{1, -2.5f, 3e-05f, 1e10f}));
  // "[1e39]" is well formed but exceeds the largest float, about 3.4e38, so it is refused rather
  // than read as infinity.
  for (const char* bad : {"", "[]", "[", "]", "1,2", "[1,2", "1,2]", "[1,,2]", "[1,2,]", "[,1]", "[1 ,2]", "[ 1]",
                          "[+1]", "[nan]", "[inf]", "[-inf]", "[NaN]", "[1e39]", "[1,2]x", "[0x10]", "[1;2]",
                          "[\"1\"]", "[1.2.3]"}) {
    auto v = DecodeVector(bad);
    ASSERT_FALSE(v) << "'" << bad << "'";
    // rfind from position 0 can match at the start alone, which makes this a prefix test.
    EXPECT_EQ(v.error().Text().rfind("malformed vector text: ", 0), 0u) << v.error().Text();
  }
}

}  // namespace
