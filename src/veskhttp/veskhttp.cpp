#include "veskhttp/veskhttp.h"

#include <algorithm>

namespace veskhttp {
namespace {

std::string FormEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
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
  return out;
}

}  // namespace

std::string EncodeQuery(const hubweb::Values& query) {
  hubweb::Values sorted = query;
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [k, v] : sorted) {
    if (!out.empty()) out += '&';
    out += FormEscape(k) + "=" + FormEscape(v);
  }
  return out;
}

hubmodel::Result<hubhttp::Response> VeskClient::GetResp(const std::string& url,
                                                        const std::optional<hubweb::Values>& query) const {
  hubhttp::Request req;
  req.url = options_.isUnixSocket ? "http://unix/" + url : url;
  if (query) req.url += "?" + EncodeQuery(*query);
  return client_->Do(std::move(req));
}

}  // namespace veskhttp
