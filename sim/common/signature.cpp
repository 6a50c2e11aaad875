/*
 * Recomputes a request's signature and compares it with the one the client sent. SignVerdict
 * splits the header into fields, digests the query or body with Md5Hex, joins the result with salt
 * and key, and hashes that text again.
 */
#include "common/signature.h"

#include <openssl/evp.h>

#include <map>
#include <sstream>

namespace sim {

std::string Md5Hex(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(text.data(), text.size(), digest, &size, EVP_md5(), nullptr);
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < size; ++i) {
    // High four bits first: byte 0xa7 becomes "a7".
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 15]);
  }
  return out;
}

std::string SignVerdict(const std::string& salt, const std::string& api_key, hubweb::Context& ctx) {
  if (salt.empty() || api_key.empty()) return "unchecked";
  std::string_view header = ctx.Header("authx");
  if (header.empty()) return "missing";
  std::map<std::string, std::string> fields;
  std::stringstream parts{std::string(header)};
  for (std::string part; std::getline(parts, part, '&');) {
    size_t eq = part.find('=');
    // Splits at the first "=", so a value may itself contain one; a part without "=" is skipped
    // and a repeated name keeps its first value.
    if (eq != std::string::npos) fields.try_emplace(part.substr(0, eq), part.substr(eq + 1));
  }
  std::string content;
  if (ctx.Method() == "GET") {
    std::map<std::string, std::string> sorted;
    for (const auto& [k, v] : ctx.QueryValues()) sorted.try_emplace(k, v);
    for (const auto& [k, v] : sorted) content += (content.empty() ? "" : "&") + k + "=" + v;
  } else {
    content = ctx.Body();
  }
  // A field the header lacks reads as empty here, so a header without "sign" ends as "bad".
  std::string text = salt + "_" + ctx.Path() + "_" + fields["nonce"] + "_" + fields["timestamp"] + "_" +
                     Md5Hex(content) + "_" + api_key;
  return Md5Hex(text) == fields["sign"] ? "ok" : "bad";
}

}  // namespace sim
