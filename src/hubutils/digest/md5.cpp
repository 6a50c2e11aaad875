#include "hubutils/digest/md5.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "hubutils/digest/evp.h"

namespace hubutils::digest {

std::array<uint8_t, 16> Md5(std::string_view data) {
  std::array<uint8_t, 16> out{};
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &n, evp::Method(evp::Algorithm::kMd5), nullptr);
  return out;
}

std::string Md5Hex(std::string_view data) {
  auto d = Md5(data);
  return evp::Hex(d.data(), d.size());
}

Md5Hasher::Md5Hasher() : ctx_(evp::NewContext(evp::Algorithm::kMd5)) {}

Md5Hasher::~Md5Hasher() { evp::FreeContext(ctx_); }

void Md5Hasher::Update(std::string_view data) { evp::Update(ctx_, data); }

std::string Md5Hasher::FinishHex() { return evp::FinishHex(ctx_); }

bool ConstantTimeEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace hubutils::digest
