#pragma once
// Statements over id lists of any length on the vector tables: the list is
// cut into fragments of nearly equal length (see
// hubutils::slicex::Fragments), the fragment operation runs once per
// fragment, up to kParallelism fragments at a time on the connection pool,
// and the results come back in fragment order, whatever order the fragments
// finished in.
//
// Common to both executors:
// - `size` is the fragment size; 0 or less means kDefaultFragmentSize.
// - A list that fits one fragment is handed to the operation directly, whole,
//   in the calling thread: whatever it returns is returned and whatever it
//   throws passes through.
// - With two or more fragments the operation is called from several threads
//   at once, so it must be safe for that. Each fragment runs under its own
//   catch: a fragment that throws is turned into an error by
//   common::ErrFromRecover (which logs it with the stack), the executor's own
//   line is logged at error level, and the other fragments still run. The
//   call returns once every fragment is done.
// - The id list is any contiguous range of integers; its fragments reach the
//   operation as std::span<const T> views into it, so it must outlive the
//   call. Extra arguments are passed unchanged, by const reference, to every
//   fragment call and must be safe to read from several threads.
//
// Thread-safe as far as the operations are: an executor keeps no state
// between calls.

#include <concepts>
#include <cstddef>
#include <exception>
#include <functional>
#include <iterator>
#include <mutex>
#include <optional>
#include <ranges>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/common/common.h"
#include "hublog/log.h"
#include "hubmodel/error.h"
#include "hubutils/parallel/for_each_index.h"
#include "hubutils/slicex/fragment.h"

namespace vectordb {

inline constexpr int kDefaultFragmentSize = 2000;
inline constexpr std::size_t kParallelism = 4;

namespace internal {

template <class L>
concept IdList = hubutils::slicex::List<L> && std::integral<hubutils::slicex::ElementOf<L>>;
template <class L>
using FragmentOf = hubutils::slicex::ViewOf<L>;
using hubutils::slicex::View;

template <class R>
inline constexpr bool kIsRowList = false;
template <class Row>
inline constexpr bool kIsRowList<std::vector<Row>> = true;
template <class R>
concept RowList = kIsRowList<R>;

inline std::size_t SizeInForce(int size) {
  return static_cast<std::size_t>(size > 0 ? size : kDefaultFragmentSize);
}

// Inside a catch block: the caught failure as an error (logged with the stack).
inline hubmodel::Error Recovered() {
  auto err = common::ErrFromRecover(std::current_exception());
  return err ? *err : hubmodel::Error("unknown panic");
}

}  // namespace internal

// The fragments of `list` for fragment size `size` (0 or less: the default).
// Views into `list`; see hubutils::slicex::Fragments for the rule.
template <class T>
std::vector<std::span<const T>> fragmentation(std::span<const T> list, int size) {
  return hubutils::slicex::Fragments(list, internal::SizeInForce(size));
}

// op(ids, args...) returns std::vector<Row>. Returns every fragment's rows in
// fragment order, each fragment's in the order its operation returned them;
// a fragment that threw is logged "concurrencyQueryInWithArgsWithoutError
// err: %s" and adds none.
template <internal::IdList L, class Op, class... Args,
          class R = std::invoke_result_t<Op&, internal::FragmentOf<L>, const Args&...>>
  requires internal::RowList<R>
R concurrencyQueryInWithArgsWithoutError(Op&& op, const L& ids, int size, const Args&... args) {
  auto frags = fragmentation(internal::View(ids), size);
  if (frags.size() < 2) return std::invoke(op, internal::View(ids), args...);
  std::vector<R> slots(frags.size());
  hubutils::parallel::ForEachIndex(frags.size(), kParallelism, [&](std::size_t i) {
    try {
      slots[i] = std::invoke(op, frags[i], args...);
    } catch (...) {
      hublog::Errorf("concurrencyQueryInWithArgsWithoutError err: %s", internal::Recovered().Text());
    }
  });
  R out;
  for (R& slot : slots) {
    out.insert(out.end(), std::make_move_iterator(slot.begin()), std::make_move_iterator(slot.end()));
  }
  return out;
}

// op(ids, args...) returns hubmodel::Status. Returns the error of the fragment
// that stored its returned error last; when none returned one, the error of
// a fragment that threw (logged "concurrencyExecInWithArgs total len(%v)
// frag:%v err: %s": list length, fragment size in force, error); else
// success.
template <internal::IdList L, class Op, class... Args>
  requires std::same_as<std::invoke_result_t<Op&, internal::FragmentOf<L>, const Args&...>, hubmodel::Status>
hubmodel::Status concurrencyExecInWithArgs(Op&& op, const L& ids, int size, const Args&... args) {
  auto frags = fragmentation(internal::View(ids), size);
  if (frags.size() < 2) return std::invoke(op, internal::View(ids), args...);
  std::mutex mu;
  std::optional<hubmodel::Error> returned, raised;
  hubutils::parallel::ForEachIndex(frags.size(), kParallelism, [&](std::size_t i) {
    try {
      if (hubmodel::Status st = std::invoke(op, frags[i], args...); !st) {
        std::lock_guard lock(mu);
        returned = st.error();
      }
    } catch (...) {
      hubmodel::Error e = internal::Recovered();
      hublog::Errorf("concurrencyExecInWithArgs total len(%v) frag:%v err: %s", std::ranges::size(ids),
                     internal::SizeInForce(size), e.Text());
      std::lock_guard lock(mu);
      raised = std::move(e);
    }
  });
  if (returned) return hubmodel::Fail(*returned);
  if (raised) return hubmodel::Fail(*raised);
  return {};
}

}  // namespace vectordb
