/*
 * Implements the hubweb Exchange interface over plain public members that a target fills in before
 * the context reads them. ReadBody moves a cursor through body, BodyComplete compares that cursor
 * with the body's size, and Send appends its parts to sent and reports success. The body must not
 * become shorter than what was already read, or the remaining size would wrap round.
 */
#pragma once
// A request held in memory, for targets that drive a request context
// without a socket: headers in order and a body handed out whole.

#include <algorithm>
#include <cstring>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "hubweb/exchange.h"

namespace fuzz {

class MemoryExchange final : public hubweb::Exchange {
 public:
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string sent;

  // Names match without regard to case and the first match wins. A missing header looks like an
  // empty one.
  std::string_view RequestHeader(std::string_view name) const override {
    for (const auto& [k, v] : headers) {
      if (k.size() == name.size() && std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) {
            return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
          })) {
        return v;
      }
    }
    return {};
  }
  void VisitRequestHeaders(const std::function<void(std::string_view, std::string_view)>& visit) const override {
    for (const auto& [k, v] : headers) visit(k, v);
  }
  std::string_view RemoteAddr() const override { return {}; }
  hubmodel::Result<size_t> ReadBody(char* dst, size_t capacity) override {
    // With a capacity of 4, a 10-byte body comes out as 4, 4 and 2 bytes, then 0.
    size_t n = std::min(capacity, body.size() - read_);
    std::memcpy(dst, body.data() + read_, n);
    read_ += n;
    return n;
  }
  bool BodyComplete() const override { return read_ == body.size(); }
  bool Send(std::span<const std::string_view> parts) override {
    for (std::string_view p : parts) sent += p;
    return true;
  }

 private:
  size_t read_ = 0;
};

}  // namespace fuzz
