#pragma once
// Cutting a list into fragments of nearly equal length, for statements that
// bind one value per element and must stay under a bound.

#include <cstddef>
#include <ranges>
#include <span>
#include <type_traits>
#include <vector>

namespace hubutils::slicex {

// A list that can be cut without copying: any contiguous, sized range
// (std::vector, std::array, std::span).
template <class L>
concept List = std::ranges::contiguous_range<const L> && std::ranges::sized_range<const L>;
template <class L>
using ElementOf = std::remove_cv_t<std::ranges::range_value_t<const L>>;
// A read-only view of a whole List, the type its fragments have.
template <class L>
using ViewOf = std::span<const ElementOf<L>>;

template <List L>
ViewOf<L> View(const L& list) {
  return ViewOf<L>(std::ranges::data(list), std::ranges::size(list));
}

// The fragments of `list` for a fragment size of `size` (positive; 0 is taken
// as 1). When size >= list length the result is one fragment, the whole list
// (an empty list gives one empty fragment). Otherwise k = ceil(n / size)
// fragments, in list order, covering it exactly once; the first n mod k hold
// one element more than the others, so none is longer than `size`.
// Fragments are views into `list`, which must outlive them. Thread-safe.
template <class T>
std::vector<std::span<const T>> Fragments(std::span<const T> list, std::size_t size) {
  if (size == 0) size = 1;
  const std::size_t n = list.size();
  if (size >= n) return {list};
  const std::size_t k = (n + size - 1) / size;
  const std::size_t base = n / k;
  const std::size_t extra = n - base * k;
  std::vector<std::span<const T>> out;
  out.reserve(k);
  std::size_t at = 0;
  for (std::size_t i = 0; i < k; ++i) {
    const std::size_t len = base + (i < extra ? 1 : 0);
    out.push_back(list.subspan(at, len));
    at += len;
  }
  return out;
}

}  // namespace hubutils::slicex
