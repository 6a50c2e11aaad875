#pragma once
// The OpenSSL digest contexts behind the MD5 and SHA-256 helpers; internal to
// hubutils::digest. Each context belongs to one thread at a time.

#include <string>
#include <string_view>

struct evp_md_st;

namespace hubutils::digest::evp {

enum class Algorithm { kMd5, kSha256 };

// The algorithm's method, fetched once; throws std::bad_alloc when OpenSSL
// has none.
const evp_md_st* Method(Algorithm algorithm);

// A context ready for Update; throws std::bad_alloc when OpenSSL cannot make
// one. The caller frees it with FreeContext.
void* NewContext(Algorithm algorithm);
void FreeContext(void* ctx);
void Update(void* ctx, std::string_view data);
// The digest of everything updated so far, lower-case hexadecimal; the
// context is spent afterwards.
std::string FinishHex(void* ctx);

// `n` bytes as 2n lower-case hexadecimal digits.
std::string Hex(const unsigned char* bytes, size_t n);

}  // namespace hubutils::digest::evp
