#pragma once
// The request context every handler gets by reference: the request, values
// that middleware hands on to later handlers, the handler chain and the
// response.
//
// A context belongs to one request and is used only by the thread serving
// that request; it is not safe to share with other threads.
//
// Responses are written the usual way for a framework of this kind: the
// first write fixes the status and the headers; later writes add body bytes.
// Bytes are kept until the chain ends (then sent with a Content-Length), until
// Flush(), or until 64 KiB are pending; from then on the body streams, with a
// known Content-Length when the handler set that header, else chunked.

#include <any>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "hubmodel/error.h"
#include "hubweb/url.h"

namespace hubweb {

class Context;
class Exchange;

using Handler = std::function<void(Context&)>;
using HandlerChain = std::vector<Handler>;

// What the server knows of a request before any handler runs. The views
// must outlive the context made from it.
struct RequestLine {
  std::string_view method;
  std::string_view target;  // as sent: raw path and query
  std::string path;         // percent-decoded path, without the query
  int version = 11;         // 10 or 11
  bool keep_alive = true;   // what the client asked for
};

class Context {
 public:
  Context(Exchange& exchange, RequestLine line);
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // ---- request ----
  std::string_view Method() const { return method_; }
  // The percent-decoded path without the query.
  const std::string& Path() const { return path_; }
  // The request target as sent ("/a%20b?x=1"); the request URI of log lines.
  std::string_view Target() const { return target_; }
  // The raw (still escaped) path and query parts of the target.
  std::string_view RawPath() const;
  std::string_view RawQuery() const;
  // Query values (decoded). Query gives the first value, "" when absent.
  std::string Query(std::string_view name) const;
  std::optional<std::string> GetQuery(std::string_view name) const;
  std::vector<std::string> QueryArray(std::string_view name) const;
  bool HasQuery(std::string_view name) const;
  const Values& QueryValues() const;
  // The first value of a request header (name case-insensitive); "" when absent.
  std::string_view Header(std::string_view name) const;
  // Every request header in arrival order (views live as long as the context).
  std::vector<std::pair<std::string_view, std::string_view>> Headers() const;
  // The (query-unescaped) value of a request cookie; nullopt when absent.
  std::optional<std::string> Cookie(std::string_view name) const;
  // A path parameter of the matched route; "" when the route has none of that
  // name. A catch-all (`*path`) holds the rest of the path with its leading "/".
  std::string_view Param(std::string_view name) const;
  // The pattern of the matched route ("/user/:id"); empty when none matched.
  const std::string& FullPath() const;
  // "ip:port" of a TCP client; empty for unix-socket clients.
  std::string_view RemoteAddr() const;
  int HttpVersion() const { return version_; }

  // The whole request body. On a streamed-body route it reads the rest of the
  // body into memory first, at most the route's BodyLimit (default 32 MiB):
  // a larger body is not read on and BodyTooLarge() tells so (answer 413; the
  // connection closes after the answer). A read failure leaves what arrived.
  const std::string& Body();
  // Whether Body() stopped at the route's limit.
  bool BodyTooLarge() const { return body_too_large_; }
  // Why the body read so far is not the whole body (over the limit, or the
  // client failed); null while nothing went wrong.
  const hubmodel::Error* BodyError() const { return body_error_ ? &*body_error_ : nullptr; }
  // Reads the next body bytes into `dst`: the count read, 0 at the end of the
  // body, an error when the client fails or breaks the framing (or, after
  // Body(), when that stopped short). Works on every route; on a
  // streamed-body route this is how a body is read without holding it whole.
  hubmodel::Result<size_t> ReadBody(char* dst, size_t capacity);

  // ---- values handed from middleware to handlers ----
  void Set(std::string key, std::any value);
  // The value under `key`; null when absent.
  const std::any* Get(std::string_view key) const;
  template <class T>
  const T* GetAs(std::string_view key) const {
    const std::any* v = Get(key);
    return v ? std::any_cast<T>(v) : nullptr;
  }

  // ---- handler chain ----
  // Runs the remaining handlers of the chain, then returns to the caller.
  void Next();
  // Later handlers do not run; the current one goes on to its end.
  void Abort();
  bool IsAborted() const { return aborted_; }
  // Abort with a bare status and no body.
  void AbortWithStatus(int code);
  // Aborts, and ends the connection where the answer stands once the chain
  // returns: nothing more is sent (a chunked body gets no last chunk), so
  // the client cannot take a cut answer for a whole one. For handlers that
  // relay a body whose source failed midway.
  void AbortConnection();

  // ---- response ----
  // Response headers; ignored once the answer has begun (Written()).
  void SetHeader(std::string_view name, std::string_view value);
  void AddHeader(std::string_view name, std::string_view value);
  void DelHeader(std::string_view name);
  // The first value of a response header set so far; "" when absent.
  std::string_view ResponseHeader(std::string_view name) const;
  // Sets the status to send without writing anything yet. A code outside
  // 100..999 throws std::invalid_argument.
  void Status(int code);
  // Body writers. Each sets its content type unless one is set already.
  void String(int code, std::string_view text);      // text/plain; charset=utf-8
  void JSON(int code, const nlohmann::json& value);  // application/json; charset=utf-8
  void Data(int code, std::string_view content_type, std::string_view bytes);
  // Sends a file: content type by extension, Content-Length, Last-Modified,
  // HEAD without body, a single "Range: bytes=" range (206, or 416 when it
  // cannot be satisfied). A missing file or a directory answers 404.
  void File(const std::string& path);
  void Redirect(int code, std::string_view location);
  // Streaming: WriteHeader fixes the status and headers (a later call is
  // ignored); Write adds body bytes and Flush sends what is pending. Both
  // return false once the client is gone.
  void WriteHeader(int code);
  bool Write(std::string_view bytes);
  bool Flush();
  // Whether an answer was begun (status fixed by a write or AbortWithStatus).
  bool Written() const { return frozen_; }
  // The status sent or to be sent.
  int ResponseStatus() const;
  // Body bytes the handlers have written so far.
  uint64_t ResponseSize() const { return body_count_; }

 private:
  friend class ContextAccess;
  enum class Framing : uint8_t { Length, Chunked, UntilClose, None };

  void Commit(bool whole);
  bool SendBody(std::string_view bytes);
  bool Finish();
  bool LoadBody();

  Exchange* ex_;
  // request
  std::string_view method_;
  std::string_view target_;
  std::string path_;
  size_t raw_path_len_ = 0;
  int version_ = 11;
  bool head_ = false;
  bool keep_alive_ = true;
  bool stream_body_ = false;
  bool body_loaded_ = false;
  bool body_failed_ = false;
  bool body_too_large_ = false;
  uint64_t body_limit_ = 0;
  // Why a loaded body is not the whole body.
  std::optional<hubmodel::Error> body_error_;
  size_t body_read_pos_ = 0;
  std::string body_;
  std::vector<std::pair<std::string_view, std::string_view>> params_;
  const std::string* full_path_ = nullptr;
  mutable std::optional<Values> query_;
  std::vector<std::pair<std::string, std::any>> values_;
  // chain
  const Handler* chain_ = nullptr;
  size_t chain_size_ = 0;
  size_t index_ = 0;
  bool aborted_ = false;
  int default_status_ = 200;
  // response
  int status_ = 0;
  bool frozen_ = false;
  bool committed_ = false;
  bool broken_ = false;
  bool cut_ = false;
  Framing framing_ = Framing::None;
  uint64_t declared_length_ = 0;
  uint64_t sent_body_ = 0;
  uint64_t body_count_ = 0;
  // Response headers as the head will carry them: "Name: value\r\n" lines
  // in one buffer, and where each line is.
  struct HeaderLine {
    uint32_t offset, name_size, size;
  };
  std::string header_text_;
  std::vector<HeaderLine> headers_;
  std::string_view HeaderName(const HeaderLine& h) const {
    return std::string_view(header_text_).substr(h.offset, h.name_size);
  }
  std::string pending_;
};

}  // namespace hubweb
