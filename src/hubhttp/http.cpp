#include "hubhttp/http.h"

#include <curl/curl.h>

#include <memory>

#include "hubutils/strings/ascii.h"

namespace hubhttp {
namespace {

using hubutils::strings::AsciiLower;

class StringBodyReader : public BodyReader {
 public:
  explicit StringBodyReader(std::string bytes) : bytes_(std::move(bytes)) {}
  hubmodel::Result<std::string> ReadAll() override { return bytes_; }

 private:
  std::string bytes_;
};

}  // namespace

std::string CanonicalHeaderKey(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    c = upper && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : (upper ? c : AsciiLower(c));
    upper = c == '-';
  }
  return out;
}

const std::string* GetHeader(const Headers& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (hubutils::strings::EqualFold(k, name)) return &v;
  }
  return nullptr;
}

std::vector<std::string> HeaderValues(const Headers& headers, std::string_view name) {
  std::vector<std::string> out;
  for (const auto& [k, v] : headers) {
    if (hubutils::strings::EqualFold(k, name)) out.push_back(v);
  }
  return out;
}

void SetHeader(Headers& headers, std::string_view name, std::string value) {
  std::erase_if(headers, [&](const auto& kv) { return hubutils::strings::EqualFold(kv.first, name); });
  headers.emplace_back(std::string(name), std::move(value));
}

hubmodel::Result<UrlParts> SplitUrl(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  if (!u) return hubmodel::Fail(hubmodel::Error("out of memory"));
  if (CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_PATH_AS_IS); rc != CURLUE_OK) {
    return hubmodel::Fail(hubmodel::Error("parse " + url + ": " + curl_url_strerror(rc)));
  }
  UrlParts out;
  auto get = [&](CURLUPart which, unsigned flags, std::string& into) {
    char* part = nullptr;
    if (curl_url_get(u.get(), which, &part, flags) == CURLUE_OK && part) into = part;
    curl_free(part);
  };
  get(CURLUPART_HOST, 0, out.host);
  get(CURLUPART_PORT, CURLU_DEFAULT_PORT, out.port);
  get(CURLUPART_PATH, 0, out.path);
  get(CURLUPART_QUERY, 0, out.query);
  return out;
}

std::shared_ptr<BodyReader> StringBody(std::string bytes) {
  return std::make_shared<StringBodyReader>(std::move(bytes));
}

hubmodel::Result<std::string_view> Response::Body() const {
  if (body_error) return hubmodel::Fail(*body_error);
  return std::string_view(body);
}

hubmodel::Result<Response> Client::Do(Request req) const {
  if (req.timeout.count() == 0) req.timeout = timeout_;
  return transport_->RoundTrip(req);
}

}  // namespace hubhttp
