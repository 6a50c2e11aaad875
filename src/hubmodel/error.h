#pragma once
// Error values of the service. An operation that can fail returns
// `hubmodel::Result<T>` (std::expected<T, Error>); errors that reach a client
// are business errors (bizerror::BizError), everything else answers 1001.

#include <any>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "hubmodel/bizerror/bizerror.h"

namespace hubmodel {

class Error {
 public:
  // A plain error with the given text.
  explicit Error(std::string text);
  // The error *is* the business error: FailWithErr answers its code and message.
  Error(const bizerror::BizError& biz);  // NOLINT(google-explicit-constructor)

  // An error that adds context to `cause`; its text is "context: cause text".
  // A wrapped business error no longer counts as one (Biz() is null).
  static Error Wrap(const Error& cause, std::string_view context);
  // An error with exactly `text` that wraps `cause` (Is() sees through it),
  // for messages whose cause is not at the end.
  static Error Wrapped(std::string text, const Error& cause);
  // An error that carries a typed record callers can test (the bus's
  // RpcError, for example); its text is `text`.
  template <class T>
  static Error WithDetail(std::string text, T detail) {
    return Error(std::move(text), std::any(std::move(detail)));
  }

  const std::string& Text() const;
  // The business error when this error itself is one; null otherwise.
  const bizerror::BizError* Biz() const;
  // The error this one wraps; null for an unwrapped error.
  const Error* Cause() const;
  // True when this error, or an error it wraps, is `target` itself (the same
  // value, copies included): the test for a package's sentinel errors.
  bool Is(const Error& target) const;

  // The record of type T this error itself carries (not its cause's); null
  // when it carries none or one of another type.
  template <class T>
  const T* Detail() const {
    return std::any_cast<T>(DetailAny());
  }

 private:
  Error(std::string text, std::any detail);
  const std::any* DetailAny() const;

  struct Impl;
  std::shared_ptr<const Impl> impl_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }

}  // namespace hubmodel
