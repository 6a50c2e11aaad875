// SHA-256 against published vectors, whole and in parts.
#include "hubutils/digest/sha256.h"

#include <gtest/gtest.h>

#include "hubutils/digest/md5.h"

namespace {

using hubutils::digest::Sha256Hex;

// Each vector is hashed twice, in one call and through a hasher fed piece by piece, and both must
// give the same hex.
TEST(Sha256Test, PublishedVectors) {
  const struct {
    std::string input, hex;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    // Cuts the label to 20 characters, or the million-letter input would fill the failure output.
    SCOPED_TRACE(c.input.substr(0, 20));
    EXPECT_EQ(Sha256Hex(c.input), c.hex);
    hubutils::digest::Sha256Hasher parts;
    // 777 is 12 blocks of 64 bytes plus 9, so pieces end inside blocks. The million bytes make
    // 1287 full pieces and one last byte; the empty input makes no Update at all.
    for (size_t i = 0; i < c.input.size(); i += 777) parts.Update(std::string_view(c.input).substr(i, 777));
    EXPECT_EQ(parts.FinishHex(), c.hex) << "digest in parts";
  }
}

TEST(Sha256Test, Md5SharesTheContextsAndStaysMd5) {
  EXPECT_EQ(hubutils::digest::Md5Hex("abc"), "900150983cd24fb0d6963f7d28e17f72");
  hubutils::digest::Md5Hasher parts;
  parts.Update("a");
  parts.Update("bc");
  EXPECT_EQ(parts.FinishHex(), "900150983cd24fb0d6963f7d28e17f72");
}

}  // namespace
