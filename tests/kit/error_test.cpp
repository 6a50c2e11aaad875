// Error values: sentinels found through wrapping, typed details.
#include <gtest/gtest.h>

#include "hubmodel/error.h"

namespace {

using hubmodel::Error;

struct Detail {
  int code = 0;
};

// Is compares identity, which copies and both layers of wrapping keep. It looks inward only: the
// wrap finds the sentinel, the sentinel does not find the wrap.
TEST(ErrorValues, IsFindsTheSentinelItselfAndThroughWraps) {
  const Error sentinel("not found");
  Error copy = sentinel;
  Error wrapped = Error::Wrap(Error::Wrap(sentinel, "load"), "open album");
  EXPECT_TRUE(sentinel.Is(sentinel));
  EXPECT_TRUE(copy.Is(sentinel));
  EXPECT_TRUE(wrapped.Is(sentinel));
  EXPECT_FALSE(Error("not found").Is(sentinel)) << "the same text is not the same error";
  EXPECT_FALSE(sentinel.Is(wrapped));
}

TEST(ErrorValues, DetailsAreTyped) {
  Error e = Error::WithDetail("response failed", Detail{7});
  // An ASSERT, because the next line dereferences the pointer.
  ASSERT_NE(e.Detail<Detail>(), nullptr);
  EXPECT_EQ(e.Detail<Detail>()->code, 7);
  EXPECT_EQ(e.Text(), "response failed");
  // Asking for a type other than the stored one gives null instead of a reinterpreted value.
  EXPECT_EQ(e.Detail<int>(), nullptr);
  EXPECT_EQ(Error("plain").Detail<Detail>(), nullptr);
  EXPECT_EQ(Error::Wrap(e, "ctx").Detail<Detail>(), nullptr) << "a wrap carries no detail of its own";
}

}  // namespace
