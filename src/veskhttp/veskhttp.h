#pragma once
// A web-service client made from Options (options.h), kept for the life of
// the process. Thread-safe.

#include <memory>
#include <optional>
#include <string>

#include "hubhttp/http.h"
#include "hubweb/url.h"
#include "veskhttp/options.h"

namespace veskhttp {

class VeskClient {
 public:
  explicit VeskClient(Options options) : options_(std::move(options)), client_(getHttpClient(options_)) {}

  // One GET of `url` ("http://unix/" + url in unix-socket mode) with `query`
  // appended as "?" and its pairs sorted by key, form-encoded. The response
  // holds the whole body; errors are the client's (resolution, signing,
  // connection, time-out).
  hubmodel::Result<hubhttp::Response> GetResp(const std::string& url,
                                              const std::optional<hubweb::Values>& query = std::nullopt) const;

  const Options& options() const { return options_; }
  const hubhttp::Client& client() const { return *client_; }

 private:
  Options options_;
  std::shared_ptr<hubhttp::Client> client_;
};

// The query text: pairs sorted by key (stable for one key's values), keys
// and values escaped as in a form ("+" for a space).
std::string EncodeQuery(const hubweb::Values& query);

}  // namespace veskhttp
