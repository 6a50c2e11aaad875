#pragma once
// The verifying side of the platform's request signature, as the simulated
// web services check it. Written from the signature's description and
// sharing no code with the service's signer, so a fault there shows here.

#include <string>

#include "hubweb/context.h"

namespace sim {

// MD5 of `text` as 32 lower-case hexadecimal digits.
std::string Md5Hex(const std::string& text);

// The verdict on the request's "authx" header: "unchecked" when `salt` or
// `api_key` is empty, "missing" without the header, else "ok" or "bad".
// The sign text is salt, path, nonce, timestamp, parameter digest and key
// joined by "_"; the digest covers the sorted GET query (first value of each
// key, a key "sign" included, as the platform's clients sign it) or the body
// of any other method.
std::string SignVerdict(const std::string& salt, const std::string& api_key, hubweb::Context& ctx);

}  // namespace sim
