/*
 * Keeps the contents of an error in a shared block that copies of the error point to, so copying
 * is cheap and identity survives it. Wrapping builds a new block that holds the cause, which forms
 * the chain that Is walks.
 */
#include "hubmodel/error.h"

#include <optional>

namespace hubmodel {

struct Error::Impl {
  std::string text;
  std::optional<bizerror::BizError> biz;
  std::optional<Error> cause;
  std::any detail;
};

Error::Error(std::string text) : impl_(std::make_shared<Impl>(Impl{std::move(text), std::nullopt, std::nullopt, {}})) {}

Error::Error(std::string text, std::any detail)
    : impl_(std::make_shared<Impl>(Impl{std::move(text), std::nullopt, std::nullopt, std::move(detail)})) {}

Error::Error(const bizerror::BizError& biz)
    : impl_(std::make_shared<Impl>(Impl{biz.Message, biz, std::nullopt, {}})) {}

Error Error::Wrap(const Error& cause, std::string_view context) {
  return Wrapped(std::string(context) + ": " + cause.Text(), cause);
}

Error Error::Wrapped(std::string text, const Error& cause) {
  Error e(std::move(text));
  // The block was created non-const and no other Error shares it yet, so filling in the cause here
  // is well defined and unseen by others.
  std::const_pointer_cast<Impl>(e.impl_)->cause = cause;
  return e;
}

const std::string& Error::Text() const { return impl_->text; }

const bizerror::BizError* Error::Biz() const { return impl_->biz ? &*impl_->biz : nullptr; }

const Error* Error::Cause() const { return impl_->cause ? &*impl_->cause : nullptr; }

// Compares blocks, not texts: two errors built separately from one BizError do not match each
// other.
bool Error::Is(const Error& target) const {
  for (const Error* e = this; e; e = e->Cause())
    if (e->impl_ == target.impl_) return true;
  return false;
}

const std::any* Error::DetailAny() const { return &impl_->detail; }

}  // namespace hubmodel
