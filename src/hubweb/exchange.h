#pragma once
// The seam between a request context and the connection that carries it.
// Only the server and the engine use these; handlers never do.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "hubmodel/error.h"
#include "hubweb/context.h"

namespace hubweb {

// The connection side of one request, implemented by the server.
class Exchange {
 public:
  virtual ~Exchange() = default;
  // First value of a request header, case-insensitive; "" when absent.
  virtual std::string_view RequestHeader(std::string_view name) const = 0;
  virtual void VisitRequestHeaders(const std::function<void(std::string_view, std::string_view)>& visit) const = 0;
  virtual std::string_view RemoteAddr() const = 0;
  // Next body bytes of the request: count read, 0 at the end, or an error.
  virtual hubmodel::Result<size_t> ReadBody(char* dst, size_t capacity) = 0;
  // Whether the request body has been read to its end (true without a body).
  virtual bool BodyComplete() const = 0;
  // Writes all parts in order; false once the peer is gone.
  virtual bool Send(std::span<const std::string_view> parts) = 0;
};

// The engine's and the server's access to a context's internals.
class ContextAccess {
 public:
  static std::vector<std::pair<std::string_view, std::string_view>>& Params(Context& c) { return c.params_; }
  static void SetFullPath(Context& c, const std::string* pattern) { c.full_path_ = pattern; }
  // The buffered body, read by the server before the chain runs.
  static void SetBody(Context& c, std::string body) {
    c.body_ = std::move(body);
    c.body_loaded_ = true;
  }
  // The body stays on the connection; handlers pull it. Body() reads at
  // most `limit` bytes of it.
  static void SetStreamBody(Context& c, uint64_t limit) {
    c.stream_body_ = true;
    c.body_limit_ = limit;
  }
  // Runs `chain` from its start. Nothing written by its end answers
  // `default_status` (404 adds the usual short text body).
  static void Run(Context& c, const HandlerChain& chain, int default_status) {
    Switch(c, chain, default_status);
    c.Next();
  }
  // Replaces the running chain (the caller's loop ends with the new chain).
  static void Switch(Context& c, const HandlerChain& chain, int default_status) {
    c.chain_ = chain.data();
    c.chain_size_ = chain.size();
    c.index_ = static_cast<size_t>(-1);
    c.default_status_ = default_status;
  }
  // Completes the response. Returns whether the connection may carry
  // another request.
  static bool Finish(Context& c) { return c.Finish(); }
  // Whether the request body was read to its end.
  static bool BodyDone(const Context& c) { return c.ex_->BodyComplete(); }
  static bool HeadSent(const Context& c) { return c.committed_; }
};

}  // namespace hubweb
