/*
 * Covers three helpers: ErrFromRecover turns a caught exception into an optional error, ToJson
 * encodes a JSON value as text, and EnsureSuffix appends an ending that is missing. The error
 * tests go through Recover, which throws a value and converts it inside the handler.
 */
#include "core/common/common.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

#include "hubmodel/bizerror/bizerror.h"

namespace common {
namespace {

// The conversion has to run inside the handler, because std::current_exception() is null once the
// handler is left. The literal "x" decays to const char* here, so it is a different case from the
// std::string.
std::optional<hubmodel::Error> Recover(auto thrown) {
  try {
    throw thrown;
  } catch (...) {
    return ErrFromRecover(std::current_exception());
  }
}

TEST(ErrFromRecoverTest, NoneIsNoError) { EXPECT_FALSE(ErrFromRecover(nullptr).has_value()); }

TEST(ErrFromRecoverTest, CaughtValuesBecomeErrors) {
  struct Case {
    std::optional<hubmodel::Error> err;
    std::string text;
  };
  Case cases[] = {
      {Recover("x"), "x"},
      {Recover(std::string("text thrown")), "text thrown"},
      {Recover(std::runtime_error("boom")), "boom"},
      {Recover(hubmodel::Error("plain error")), "plain error"},
      {Recover(7), "unknown panic"},
      {Recover(3.5), "unknown panic"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(c.err.has_value()) << c.text;
    EXPECT_EQ(c.err->Text(), c.text);
  }
}

TEST(ErrFromRecoverTest, ThrownErrorStaysItself) {
  auto biz = Recover(hubmodel::Error(hubmodel::bizerror::ErrPhotoNotExist));
  ASSERT_TRUE(biz.has_value());
  ASSERT_NE(biz->Biz(), nullptr);
  EXPECT_EQ(*biz->Biz(), hubmodel::bizerror::ErrPhotoNotExist);

  auto wrapped = Recover(hubmodel::Error::Wrap(hubmodel::Error("cause"), "context"));
  ASSERT_TRUE(wrapped.has_value());
  ASSERT_NE(wrapped->Cause(), nullptr);
  EXPECT_EQ(wrapped->Cause()->Text(), "cause");

  auto bare_biz = Recover(hubmodel::bizerror::ErrPhotoNotExist);
  ASSERT_TRUE(bare_biz.has_value());
  ASSERT_NE(bare_biz->Biz(), nullptr);
  EXPECT_EQ(bare_biz->Text(), hubmodel::bizerror::ErrPhotoNotExist.Message);
}

TEST(ToJsonTest, EncodesAndReplacesBytesThatAreNotUtf8) {
  EXPECT_EQ(ToJson(nlohmann::json{{"a", 1}, {"b", {"x", "宝"}}}), R"({"a":1,"b":["x","宝"]})");
  EXPECT_EQ(ToJson(nlohmann::json("\xff\xfe")), "\"\xef\xbf\xbd\xef\xbf\xbd\"");
  // nlohmann::json keeps object keys sorted, hence "bad" before "ok". The lone byte 0xE9 becomes
  // one U+FFFD, and the ".jpg" after it survives.
  EXPECT_EQ(ToJson(nlohmann::json{{"ok", "fine"}, {"bad", "caf\xe9.jpg"}}), "{\"bad\":\"caf\xef\xbf\xbd.jpg\",\"ok\":\"fine\"}");
}

TEST(EnsureSuffixTest, AddsSuffixOnlyWhenMissing) {
  EXPECT_EQ(EnsureSuffix("/vol1/1000/photos", "/"), "/vol1/1000/photos/");
  EXPECT_EQ(EnsureSuffix("/vol1/1000/photos/", "/"), "/vol1/1000/photos/");
  EXPECT_EQ(EnsureSuffix("", "/"), "/");
  // A partial match adds the whole suffix.
  EXPECT_EQ(EnsureSuffix("a.tar", ".tar.gz"), "a.tar.tar.gz");
}

}  // namespace
}  // namespace common
