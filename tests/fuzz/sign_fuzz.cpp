// The signature header and the request cookies (the login token travels in
// one): what a client writes reads back as written, and parsing arbitrary
// headers never fails.
#include <fuzzer/FuzzedDataProvider.h>

#include <map>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "fuzz_exchange.h"
#include "hubweb/context.h"
#include "hubweb/sign.h"

namespace {

// Every byte as a percent escape.
std::string EscapeAll(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // The bytes are taken as unsigned, since a negative char would index before the hex table.
  // Escaping everything keeps separators in the value from ending the cookie: ";" becomes "%3B".
  for (unsigned char c : s) {
    out += '%';
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

void Authx(FuzzedDataProvider& in) {
  int64_t nonce = in.ConsumeIntegral<int64_t>();
  int64_t timestamp = in.ConsumeIntegral<int64_t>();
  std::string sign = in.ConsumeRandomLengthString(64);
  std::string header = in.ConsumeRemainingBytesAsString();

  hubweb::Authx a = hubweb::ParseAuthx(header);
  hubweb::Values values = hubweb::ParseQuery(header);
  const std::string* s = hubweb::FirstValue(values, "sign");
  // The parsed signature must be the first "sign" value of the same text read as a query, or empty
  // when there is none.
  FUZZ_CHECK(a.Sign == (s ? *s : std::string()));
  if (!hubweb::FirstValue(values, "nonce")) FUZZ_CHECK(a.Nonce == 0);
  if (!hubweb::FirstValue(values, "timestamp")) FUZZ_CHECK(a.Timestamp == 0);

  // These characters have a meaning of their own in query text, so a sign holding one is not held
  // to the round trip.
  if (sign.find_first_of("&%+#") == std::string::npos) {
    hubweb::Authx back = hubweb::ParseAuthx(hubweb::FormatAuthx(nonce, timestamp, sign));
    FUZZ_CHECK(back.Nonce == nonce && back.Timestamp == timestamp && back.Sign == sign);
  }

  for (auto mode : {hubweb::SignKey::Omit, hubweb::SignKey::Keep}) {
    // Each key once with its first value, sorted by bytes.
    std::map<std::string, std::string> first;
    for (const auto& [k, v] : values) {
      // emplace ignores a key already present, which keeps the first value, and the map sorts:
      // "b=2&a=1&a=3" must come out as "a=1&b=2".
      if (mode == hubweb::SignKey::Keep || k != "sign") first.emplace(k, v);
    }
    std::string want;
    // Comparing the key's address with that of the map's first key tells whether a separator is
    // due, so no "&" leads the text.
    for (const auto& [k, v] : first) want += (&k == &first.begin()->first ? "" : "&") + k + "=" + v;
    FUZZ_CHECK(hubweb::GetParamText(values, mode) == want);
  }
}

void Cookie(FuzzedDataProvider& in) {
  std::string name = in.ConsumeRandomLengthString(16);
  std::string value = in.ConsumeRandomLengthString(64);
  std::string before = in.ConsumeRandomLengthString(128);
  std::string after = in.ConsumeRemainingBytesAsString();
  // An empty name, or one holding a separator or a space, could not be found again as written, so
  // a fixed name replaces it.
  if (name.empty() || name.find_first_of(";= ") != std::string::npos) name = "qelo-token";

  fuzz::MemoryExchange ex;
  ex.headers = {{"cookie", before + "; " + name + "=" + EscapeAll(value) + "; " + after}};
  hubweb::Context ctx(ex, hubweb::RequestLine{"GET", "/", "/"});
  std::optional<std::string> got = ctx.Cookie(name);
  // The "; " on both sides sets the written cookie apart, so some value must be found whatever
  // before and after contain.
  FUZZ_CHECK(got.has_value());
  // An earlier part of the same name wins; otherwise the written value.
  bool earlier = false;
  std::string_view parts = before;
  while (true) {
    size_t semi = parts.find(';');
    std::string_view part = Trim(parts.substr(0, semi));
    // The "=" must follow the name directly, so "ab=1" does not count for the name "a". The size
    // test keeps the index inside the part.
    earlier = earlier || (part.starts_with(name) && part.size() > name.size() && part[name.size()] == '=');
    // The last part has no ";" after it, so the loop ends only once that part has been looked at.
    if (semi == std::string_view::npos) break;
    parts.remove_prefix(semi + 1);
  }
  if (!earlier) FUZZ_CHECK(*got == value);

  // Arbitrary header bytes, as they come.
  ex.headers = {{"Cookie", after}, {"cookie", before}};
  hubweb::Context raw(ex, hubweb::RequestLine{"GET", "/", "/"});
  // The cookie may be missing here, but a value can't be longer than the headers it came from, as
  // undoing escapes only shortens text.
  if (auto v = raw.Cookie(name)) FUZZ_CHECK(v->size() <= after.size() + before.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
  FuzzedDataProvider in(data, size);
  // One bit of the input picks the half to test; each half then draws its last string from all
  // remaining bytes.
  if (in.ConsumeBool()) {
    Authx(in);
  } else {
    Cookie(in);
  }
  return 0;
}
