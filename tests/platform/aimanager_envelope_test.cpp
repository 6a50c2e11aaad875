// The AI manager's answer bodies decoded without a peer: the exact error
// texts callers see, and bodies found by fuzzing.
#include "inferclient/envelope.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace {

// Gives "" for a success even when the optional inside it is empty, so tests that need data check
// both levels themselves.
template <class R>
std::string ErrorText(const R& r) {
  return r ? "" : r.error().Text();
}

// The decoder names the innermost key together with the type expected at that spot: a null element
// inside "embedding" is reported against float32, an object in place of the whole array against
// []float32. A body whose root is no object has no key to name and is reported as "envelope". The
// dataVol case is 2^63, one more than an int64 can hold.
TEST(AiEnvelope, MistypedMembersAreNamedWithTheirTypes) {
  struct Case {
    std::string error, want;
  } cases[] = {
      {ErrorText(aimanager::DecodeEnvelope<aimanager::Img2VecResp>(R"({"code":0,"data":{"embedding":[1,null]}})")),
       R"(json: cannot decode null into field "embedding" of type float32)"},
      {ErrorText(aimanager::DecodeEnvelope<aimanager::Img2VecResp>(R"({"code":0,"data":{"embedding":{}}})")),
       R"(json: cannot decode object into field "embedding" of type []float32)"},
      {ErrorText(aimanager::DecodeEnvelope<aimanager::GPUsResp>(R"({"code":0,"data":{"list":[null]}})")),
       R"(json: cannot decode null into field "list" of type object)"},
      {ErrorText(aimanager::DecodeEnvelope<aimanager::GPUsResp>(R"({"code":0,"data":{"list":[{"id":7}]}})")),
       R"(json: cannot decode number into field "id" of type text)"},
      {ErrorText(aimanager::DecodeEnvelope<aimanager::GPUsResp>(R"({"code":0,"data":{"list":"gpu0"}})")),
       R"(json: cannot decode string into field "list" of type array)"},
      {ErrorText(aimanager::DecodeEnvelope<aimanager::SettingResp>(
           R"({"code":0,"data":{"dataVol":9223372036854775808}})")),
       R"(json: cannot decode number into field "dataVol" of type int64)"},
      {ErrorText(aimanager::DecodeEnvelope<aimanager::ValidateGPUResp>(R"({"code":0,"data":{"available":1}})")),
       R"(json: cannot decode number into field "available" of type bool)"},
      {ErrorText(aimanager::DecodeEnvelope<aimanager::SettingResp>(R"({"code":0,"data":[]})")),
       R"(json: cannot decode array into field "data" of type object)"},
      {ErrorText(aimanager::DecodeEnvelope<aimanager::SettingResp>("[1]")),
       R"(json: cannot decode array into field "envelope" of type object)"},
  };
  // The decoding already ran while the table was built; the loop only compares texts.
  for (const Case& c : cases) EXPECT_EQ(c.want, c.error);
}

// Codes must fit a signed 32-bit integer. The first two cases lie outside it and must be decoding
// errors, the last two are its exact limits and must arrive unchanged. Cut to 32 bits, -2147483649
// would turn into 2147483647, a different but plausible code.
TEST(AiEnvelope, BusinessCodesKeepTheirValue) {
  // Found by fuzzing: 2^32 was cut to 0, a business error with the success code.
  struct Case {
    std::string body;
    std::string error;  // "" for a business error with the body's code
    // Compared only when error is empty; the cases with an error text leave it 0. The lowest value
    // is written -2147483647 - 1 because 2147483648 by itself does not fit an int.
    int code;
  } cases[] = {
      {R"({"code":4294967296,"msg":"x"})",
       R"(json: cannot decode number 4294967296 into field "code" of type int32)", 0},
      {R"({"code":-2147483649,"msg":"x"})",
       R"(json: cannot decode number -2147483649 into field "code" of type int32)", 0},
      {R"({"code":-2147483648,"msg":"low"})", "", -2147483647 - 1},
      {R"({"code":2147483647,"msg":"high"})", "", 2147483647},
  };
  for (const Case& c : cases) {
    auto r = aimanager::DecodeEnvelope<aimanager::SettingResp>(c.body);
    ASSERT_FALSE(r) << c.body;
    if (c.error.empty()) {
      ASSERT_NE(nullptr, r.error().Biz()) << c.body << ": " << r.error().Text();
      EXPECT_EQ(c.code, r.error().Biz()->Code) << c.body;
    } else {
      // A number out of range must not look like a business error, or callers would act on a code
      // the peer never sent.
      EXPECT_EQ(nullptr, r.error().Biz()) << c.body;
      EXPECT_EQ(c.error, r.error().Text()) << c.body;
    }
  }
}

TEST(AiEnvelope, BodiesWithEscapesDecodeAsPlainOnes) {
  auto plain = aimanager::DecodeEnvelope<aimanager::SettingResp>(R"({"code":0,"data":{"gpuId":"gpu0","dataVol":3}})");
  auto escaped = aimanager::DecodeEnvelope<aimanager::SettingResp>(
      "\xef\xbb\xbf{\"code\":0,\"data\":{\"gpuId\":\"gp\\u0075\\u00e9\",\"dataVol\":3}}");
  // Two levels are tested before the record is read: the result itself, then the optional that is
  // empty when data is null.
  ASSERT_TRUE(plain && *plain) << ErrorText(plain);
  ASSERT_TRUE(escaped && *escaped) << ErrorText(escaped);
  EXPECT_EQ("gpu0", (*plain)->GpuId);
  EXPECT_EQ("gpu\xc3\xa9", (*escaped)->GpuId);
  // With -1 as the fallback, an absent volume fails the comparison with 3.
  EXPECT_EQ(3, (*plain)->DataVol.value_or(-1));
  EXPECT_EQ(3, (*escaped)->DataVol.value_or(-1));
}

// Vector answers read straight into the record, and those left to the
// general decoder, give what the general decoder gives.
TEST(AiEnvelope, VectorAnswersReadDirectlyMatchTheGeneralDecoder) {
  // Key order, spacing, a null msg and a missing code all still give a vector. When "data" occurs
  // twice the last one wins, hence 0.75 and not 0.5.
  struct Case {
    const char* body;
    std::vector<float> embedding;
  } cases[] = {
      {R"({"code":0,"msg":"success","data":{"embedding":[0.5,-0.25,1e-7,3E+2,-0.0]}})", {0.5f, -0.25f, 1e-7f, 300, -0.0f}},
      {" { \"data\" : { \"embedding\" : [ 0.1 , 2.5e-1 ] } , \"msg\" : null , \"code\" : 0 } ", {0.1f, 0.25f}},
      {R"({"data":{"embedding":[]}})", {}},
      // Left to the general decoder:
      {R"({"code":0,"data":{"embedding":[1,-0,2.5]}})", {1, 0, 2.5f}},
      {R"({"code":0,"msg":"a\"b","data":{"embedding":[0.5],"extra":[1]}})", {0.5f}},
      {R"({"code":0,"data":{"embedding":[0.5]},"data":{"embedding":[0.75]}})", {0.75f}},
  };
  for (const Case& c : cases) {
    auto r = aimanager::DecodeEnvelope<aimanager::Img2VecResp>(c.body);
    ASSERT_TRUE(r && *r) << c.body << ": " << ErrorText(r);
    const std::vector<float>& got = (*r)->Embedding;
    ASSERT_EQ(got, c.embedding) << c.body;
    // Vector equality takes -0.0 and 0.0 as the same, so the sign is compared separately. -0.0
    // keeps its sign, while -0, written without a fraction, is expected as plain 0.
    for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(std::signbit(got[i]), std::signbit(c.embedding[i])) << c.body;
  }
  // A nonzero code wins over a well-formed vector: the caller gets the business error and not the
  // data.
  auto biz = aimanager::DecodeEnvelope<aimanager::Img2VecResp>(R"({"code":7,"msg":"busy","data":{"embedding":[0.1]}})");
  ASSERT_FALSE(biz);
  ASSERT_NE(nullptr, biz.error().Biz());
  EXPECT_EQ(7, biz.error().Biz()->Code);
  // Null data with code 0 is a success that holds no record.
  auto none = aimanager::DecodeEnvelope<aimanager::Img2VecResp>(R"({"code":0,"data":null})");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  // 1e400 is beyond even a double, so it must be refused and not become infinity.
  EXPECT_TRUE(ErrorText(aimanager::DecodeEnvelope<aimanager::Img2VecResp>(R"({"code":0,"data":{"embedding":[1e400]}})"))
                  .starts_with("json: "));

  // 512 values as the peer writes them (floats widened to double, 17
  // digits): each the nearest float to its double.
  nlohmann::json values = nlohmann::json::array();
  // A fixed seed gives the same values on each run, and unsigned arithmetic wraps without
  // undefined behaviour. Read as a signed number and divided by 3e9, each value lies within about
  // ±0.72; the first seed becomes 1025555898, which gives about 0.342.
  uint32_t seed = 7;
  for (int i = 0; i < 512; ++i) {
    seed = seed * 1664525 + 1013904223;
    values.push_back(static_cast<float>(static_cast<int32_t>(seed)) / 3.0e9f);
  }
  const std::string body = nlohmann::json{{"code", 0}, {"msg", "success"}, {"data", {{"embedding", values}}}}.dump();
  auto r = aimanager::DecodeEnvelope<aimanager::Img2VecResp>(body);
  ASSERT_TRUE(r && *r) << ErrorText(r);
  // Fatal on a wrong size, because the loop below indexes both sequences up to 512.
  ASSERT_EQ((*r)->Embedding.size(), 512u);
  for (size_t i = 0; i < 512; ++i) EXPECT_EQ((*r)->Embedding[i], static_cast<float>(values[i].get<double>())) << i;
}

}  // namespace
