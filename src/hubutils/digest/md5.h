#pragma once
// MD5 digests of bytes in memory, as the request signatures and path hashes
// carry them. Thread-safe.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace hubutils::digest {

// The 16 digest bytes of `data`.
std::array<uint8_t, 16> Md5(std::string_view data);

// The digest of `data` as 32 lower-case hexadecimal digits.
std::string Md5Hex(std::string_view data);

// Incremental digest for data that arrives in parts.
class Md5Hasher {
 public:
  Md5Hasher();
  ~Md5Hasher();
  Md5Hasher(const Md5Hasher&) = delete;
  Md5Hasher& operator=(const Md5Hasher&) = delete;

  void Update(std::string_view data);
  // The digest of everything updated so far as lower-case hexadecimal; the
  // hasher is spent afterwards.
  std::string FinishHex();

 private:
  void* ctx_;
};

// Equality of two texts in time that depends only on their lengths, for
// comparing secrets and signatures.
bool ConstantTimeEquals(std::string_view a, std::string_view b);

}  // namespace hubutils::digest
