#pragma once
// Sequential fixed-size chunks of a list, for statements that take a bounded
// number of values and must stop at the first failure.

#include <algorithm>
#include <concepts>
#include <cstddef>
#include <span>

#include "hubmodel/error.h"

namespace hubutils::slicex {

// Calls `op` on consecutive chunks of `list`, in order, in the calling thread:
// elements [0, c), [c, 2c), ... with c = min(size, list length); the last
// chunk is shorter when the length is not a multiple of c. Chunks are views
// into `list`, which must outlive the call.
//
// Returns the first error `op` returns, unchanged; the chunks after it are not
// run, the ones before it stay done. An empty list or a size of 0 or less
// calls nothing and succeeds. A throw from `op` passes through.
//
// Name the element type when passing a container: Chunks<int64_t>(ids, 600, op).
template <class T, class Op>
  requires std::invocable<Op&, std::span<const T>> &&
           std::same_as<std::invoke_result_t<Op&, std::span<const T>>, hubmodel::Status>
hubmodel::Status Chunks(std::span<const T> list, int size, Op&& op) {
  if (list.empty() || size <= 0) return {};
  const std::size_t c = std::min(static_cast<std::size_t>(size), list.size());
  for (std::size_t at = 0; at < list.size(); at += c) {
    hubmodel::Status st = op(list.subspan(at, std::min(c, list.size() - at)));
    if (!st) return st;
  }
  return {};
}

}  // namespace hubutils::slicex
