#pragma once
// SHA-256 digests as lower-case hexadecimal text, of bytes in memory or
// arriving in parts. Thread-safe; one hasher belongs to one thread at a time.

#include <string>
#include <string_view>

namespace hubutils::digest {

// The digest of `data` as 64 lower-case hexadecimal digits.
std::string Sha256Hex(std::string_view data);

// Incremental digest for data that arrives in parts.
class Sha256Hasher {
 public:
  Sha256Hasher();
  ~Sha256Hasher();
  Sha256Hasher(const Sha256Hasher&) = delete;
  Sha256Hasher& operator=(const Sha256Hasher&) = delete;

  void Update(std::string_view data);
  // The digest of everything updated so far (64 digits); the hasher is spent
  // afterwards.
  std::string FinishHex();

 private:
  void* ctx_;
};

}  // namespace hubutils::digest
