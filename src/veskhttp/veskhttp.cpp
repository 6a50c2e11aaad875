/*
 * Encodes query pairs as form text and sends a GET through the client that getHttpClient
 * assembled. GetResp relies on isUnixSocket, which that assembly sets while the VeskClient is
 * being constructed.
 */
#include "veskhttp/veskhttp.h"

#include <algorithm>

namespace veskhttp {
namespace {

// Works byte by byte, so "a b/é" in UTF-8 becomes "a+b%2F%C3%A9". The unsigned type keeps bytes
// above 127 valid for isalnum and as indexes into kHex.
void AppendFormEscaped(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
}

}  // namespace

std::string EncodeQuery(const hubweb::Values& query) {
  // Pointers into `query` are sorted, which copies no strings and leaves the caller's order alone.
  std::vector<const std::pair<std::string, std::string>*> sorted;
  sorted.reserve(query.size());
  size_t size = 0;
  for (const auto& pair : query) {
    sorted.push_back(&pair);
    size += pair.first.size() + pair.second.size() + 2;
  }
  // For example b=1, a=2, b=0 becomes "a=2&b=1&b=0".
  std::stable_sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->first < b->first; });
  std::string out;
  out.reserve(size);
  for (const auto* pair : sorted) {
    if (!out.empty()) out += '&';
    AppendFormEscaped(out, pair->first);
    out += '=';
    AppendFormEscaped(out, pair->second);
  }
  return out;
}

hubmodel::Result<hubhttp::Response> VeskClient::GetResp(const std::string& url,
                                                        const std::optional<hubweb::Values>& query) const {
  hubhttp::Request req;
  req.url = options_.isUnixSocket ? "http://unix/" + url : url;
  // A query that is present but empty still adds the "?".
  if (query) req.url += "?" + EncodeQuery(*query);
  return client_->Do(std::move(req));
}

}  // namespace veskhttp
