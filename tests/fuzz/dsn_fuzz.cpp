// DSN parsing: plain paths and "file:" URIs with driver parameters.
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "hubdb/hubdb.h"
#include "hubweb/url.h"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
  std::string_view in = fuzz::Bytes(data, size);
  auto dsn = hubdb::ParseDsn(in);
  if (!dsn) {
    FUZZ_CHECK(!dsn.error().Text().empty());
    return 0;
  }
  const std::string& name = dsn->open.filename;
  bool uri_in = in.starts_with("file:");
  if (uri_in) FUZZ_CHECK(dsn->open.uri);
  if (!dsn->open.uri) {
    // A plain path is opened as it is, without its (empty) query.
    FUZZ_CHECK(in.starts_with(name));
    FUZZ_CHECK(!dsn->create_first || dsn->path == name);
    return 0;
  }
  FUZZ_CHECK(name.starts_with("file:"));
  FUZZ_CHECK(!dsn->create_first || !uri_in);
  // Driver parameters are taken out: SQLite never sees them.
  size_t q = name.find('?');
  std::string_view query = q == std::string::npos ? std::string_view() : std::string_view(name).substr(q + 1);
  for (const auto& [key, value] : hubweb::ParseQuery(query)) FUZZ_CHECK(key.empty() || key[0] != '_');
  if (!uri_in) {
    // A plain path turned into a URI names the same file.
    std::string plain(in.substr(0, in.find('?')));
    auto decoded = hubweb::PathUnescape(std::string_view(name).substr(5, q == std::string::npos ? q : q - 5));
    FUZZ_CHECK(decoded && *decoded == plain);
  }
  return 0;
}
