#include "hubutils/digest/evp.h"

#include <openssl/evp.h>

#include <new>

namespace hubutils::digest::evp {

const EVP_MD* Method(Algorithm algorithm) {
  // Fetched once: EVP_md5() and EVP_sha256() make every digest look the
  // method up again under the library's global lock.
  static const EVP_MD* const md5 = EVP_MD_fetch(nullptr, "MD5", nullptr);
  static const EVP_MD* const sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  const EVP_MD* md = algorithm == Algorithm::kMd5 ? md5 : sha256;
  if (!md) throw std::bad_alloc();
  return md;
}

void* NewContext(Algorithm algorithm) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (!ctx || EVP_DigestInit_ex(ctx, Method(algorithm), nullptr) != 1) {
    EVP_MD_CTX_free(ctx);
    throw std::bad_alloc();
  }
  return ctx;
}

void FreeContext(void* ctx) { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx)); }

void Update(void* ctx, std::string_view data) {
  EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx), data.data(), data.size());
}

std::string FinishHex(void* ctx) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx), out, &n);
  return Hex(out, n);
}

std::string Hex(const unsigned char* bytes, size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(n * 2, '0');
  for (size_t i = 0; i < n; ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0xF];
  }
  return out;
}

}  // namespace hubutils::digest::evp
