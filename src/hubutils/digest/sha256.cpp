#include "hubutils/digest/sha256.h"

#include <openssl/evp.h>

#include "hubutils/digest/evp.h"

namespace hubutils::digest {

std::string Sha256Hex(std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), out, &n, evp::Method(evp::Algorithm::kSha256), nullptr);
  return evp::Hex(out, n);
}

Sha256Hasher::Sha256Hasher() : ctx_(evp::NewContext(evp::Algorithm::kSha256)) {}

Sha256Hasher::~Sha256Hasher() { evp::FreeContext(ctx_); }

void Sha256Hasher::Update(std::string_view data) { evp::Update(ctx_, data); }

std::string Sha256Hasher::FinishHex() { return evp::FinishHex(ctx_); }

}  // namespace hubutils::digest
