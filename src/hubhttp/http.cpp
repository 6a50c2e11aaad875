#include "hubhttp/http.h"

#include <curl/curl.h>

#include <memory>
#include <optional>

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

namespace {

bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
// Printable ASCII but a fragment mark: kept byte for byte in a path or query.
bool IsPlain(char c) { return c > ' ' && c < 0x7f && c != '#'; }

// The length of the dotted quad at the start of `text` written as libcurl
// writes it back (four parts of 0 to 255, no leading zeros); 0 for anything
// else.
size_t CanonicalIpv4Length(std::string_view text) {
  size_t i = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0 && (i >= text.size() || text[i++] != '.')) return 0;
    const size_t start = i;
    int value = 0;
    while (i < text.size() && IsDigit(text[i]) && i - start < 3) value = value * 10 + (text[i++] - '0');
    if (i == start || value > 255 || (text[start] == '0' && i - start > 1)) return 0;
  }
  return i < text.size() && (IsDigit(text[i]) || text[i] == '.') ? 0 : i;
}

// The URLs the clients build (http or https, a host name that starts with a
// letter or a dotted quad as libcurl writes it, a port without leading
// zeros, printable path and query, no user, no fragment), split as libcurl
// splits them without its parse, which costs more than the whole signature.
// Anything else is left to libcurl: other IP forms (it rewrites "127.1"),
// users, fragments, the spaces it refuses.
std::optional<UrlParts> SplitPlainUrl(std::string_view url) {
  std::string_view rest;
  const char* default_port;
  if (url.starts_with("http://")) {
    rest = url.substr(7);
    default_port = "80";
  } else if (url.starts_with("https://")) {
    rest = url.substr(8);
    default_port = "443";
  } else {
    return std::nullopt;
  }
  size_t i = 0;
  if (rest.empty()) return std::nullopt;
  if (IsLetter(rest[0])) {
    while (i < rest.size() && (IsLetter(rest[i]) || IsDigit(rest[i]) || rest[i] == '.' || rest[i] == '-')) ++i;
  } else if (size_t n = CanonicalIpv4Length(rest); n > 0) {
    i = n;
  } else {
    return std::nullopt;
  }
  UrlParts out;
  out.host = rest.substr(0, i);
  if (i < rest.size() && rest[i] == ':') {
    const size_t start = ++i;
    long port = 0;
    for (; i < rest.size() && IsDigit(rest[i]) && port <= 65535; ++i) port = port * 10 + (rest[i] - '0');
    if (port == 0 || port > 65535 || rest[start] == '0') return std::nullopt;
    out.port = rest.substr(start, i - start);
  } else {
    out.port = default_port;
  }
  if (i < rest.size() && rest[i] != '/' && rest[i] != '?') return std::nullopt;
  const size_t mark = rest.find('?', i);
  const std::string_view path = rest.substr(i, mark == std::string_view::npos ? std::string_view::npos : mark - i);
  const std::string_view query = mark == std::string_view::npos ? std::string_view() : rest.substr(mark + 1);
  for (char c : path) {
    if (!IsPlain(c)) return std::nullopt;
  }
  for (char c : query) {
    if (!IsPlain(c)) return std::nullopt;
  }
  out.path = path.empty() ? "/" : std::string(path);
  out.query = query;
  return out;
}

}  // namespace

hubmodel::Result<UrlParts> SplitUrl(const std::string& url) {
  if (auto plain = SplitPlainUrl(url)) return std::move(*plain);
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
