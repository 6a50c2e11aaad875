#pragma once
// Statements over id lists of any length: the list is cut into fragments of
// nearly equal length (see hubutils::slicex::Fragments), the fragment
// operation runs once per fragment, and the results come back as one list in
// fragment order, so no statement binds an unbounded number of values.
//
// photo.db has a single connection, so the fragments of a call run one after
// another in the calling thread, in list order. Running them on other
// threads would let a caller inside a transaction wait for the connection it
// holds itself.
//
// Common to every executor:
// - `size` is the fragment size; 0 or less means kDefaultFragmentSize.
// - A list that fits one fragment is handed to the operation directly, whole:
//   whatever it returns is returned and whatever it throws passes through.
// - With two or more fragments each fragment runs under its own catch. A
//   fragment that throws is turned into an error by common::ErrFromRecover
//   (which logs it with the stack) and the executor's own line is logged at
//   error level; the other fragments still run. A read executor then adds no
//   rows for it and succeeds. A write executor reports it once every fragment
//   ran: the error-returning ones return it when no fragment returned an
//   error, concurrencyExecInWithoutError and concurrencyExecInWithArgsWithRows
//   throw it (a hubmodel::Error) for the caller's recovery.
// - When several fragments return errors, the call returns the last one.
// - The list is any contiguous range (std::vector, std::span, ...); its
//   fragments reach the operation as std::span<const T> views into it, so it
//   must outlive the call. "Ids" executors take integer elements only.
// - A context and extra arguments are passed unchanged, by const reference,
//   to every fragment call; the executor never reads them.
// - Row lists are std::vector<Row>, in fragment order, each fragment's rows
//   in the order its operation returned them; nothing is merged or sorted.
//
// Thread-safe as far as the operations are: an executor keeps no state
// between calls.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <iterator>
#include <optional>
#include <ranges>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/common/common.h"
#include "hublog/log.h"
#include "hubmodel/error.h"
#include "hubutils/slicex/fragment.h"

namespace dao {

inline constexpr int kDefaultFragmentSize = 1500;

// What a fragment operation of the rows-and-error executors gives, and what
// those executors give back: the rows, and the error when the statement
// failed. Rows that came with an error are gathered like any others, so an
// error does not imply that `rows` is empty.
template <class Row>
struct QueryResult {
  std::vector<Row> rows;
  std::optional<hubmodel::Error> err;
};

// A fragment operation's result from a statement's rows or error.
template <class Row>
QueryResult<Row> AsQueryResult(hubmodel::Result<std::vector<Row>> r) {
  if (!r) return {{}, std::move(r.error())};
  return {std::move(*r), std::nullopt};
}

// An executor's result for callers that take rows or an error: the error
// when a fragment returned one (the other fragments' rows are dropped), else
// every row.
template <class Row>
hubmodel::Result<std::vector<Row>> Settled(QueryResult<Row> r) {
  if (r.err) return hubmodel::Fail(std::move(*r.err));
  return std::move(r.rows);
}

namespace internal {

using hubutils::slicex::List;
template <class L>
concept IdList = List<L> && std::integral<hubutils::slicex::ElementOf<L>>;
template <class L>
using FragmentOf = hubutils::slicex::ViewOf<L>;

template <class R>
inline constexpr bool kIsRowList = false;
template <class Row>
inline constexpr bool kIsRowList<std::vector<Row>> = true;
template <class R>
inline constexpr bool kIsQueryResult = false;
template <class Row>
inline constexpr bool kIsQueryResult<QueryResult<Row>> = true;

template <class R>
concept RowList = kIsRowList<R>;
template <class R>
concept RowsAndError = kIsQueryResult<R>;

using hubutils::slicex::View;

inline std::size_t SizeInForce(int size) {
  return static_cast<std::size_t>(size > 0 ? size : kDefaultFragmentSize);
}

// Inside a catch block: the caught failure as an error (logged with the stack).
inline hubmodel::Error Recovered() {
  auto err = common::ErrFromRecover(std::current_exception());
  return err ? *err : hubmodel::Error("unknown panic");
}

template <class Row>
std::size_t RowCount(const std::vector<Row>& part) {
  return part.size();
}
template <class Row>
std::size_t RowCount(const QueryResult<Row>& part) {
  return part.rows.size();
}
template <class Row>
void Gather(std::vector<Row>& out, std::vector<Row>&& part) {
  if (out.empty() && out.capacity() < part.size()) {
    out = std::move(part);
    return;
  }
  out.insert(out.end(), std::make_move_iterator(part.begin()), std::make_move_iterator(part.end()));
}
template <class Row>
void Gather(QueryResult<Row>& out, QueryResult<Row>&& part) {
  Gather(out.rows, std::move(part.rows));
  if (part.err) out.err = std::move(part.err);
}
template <class Row>
void Reserve(std::vector<Row>& out, std::size_t n) {
  out.reserve(n);
}
template <class Row>
void Reserve(QueryResult<Row>& out, std::size_t n) {
  out.rows.reserve(n);
}

// Runs call(fragment) for each fragment in order, gathering its result into
// one R (rows are large records: each is moved once, into a result sized
// up front). Inside the catch of a fragment that threw, on_raise() logs it.
template <class R, class Frag, class Call, class OnRaise>
R QueryAll(const std::vector<Frag>& frags, Call&& call, OnRaise&& on_raise) {
  std::vector<R> parts(frags.size());
  std::size_t total = 0;
  for (std::size_t i = 0; i < frags.size(); ++i) {
    try {
      parts[i] = call(frags[i]);
      total += RowCount(parts[i]);
    } catch (...) {
      on_raise();
    }
  }
  R out;
  Reserve(out, total);
  for (auto& part : parts) Gather(out, std::move(part));
  return out;
}

// Runs call(fragment) (a hubmodel::Status) for each fragment in order. Inside
// the catch of a fragment that threw, on_raise() logs it and gives its error.
// Returns the last returned error, else the last raised one.
template <class Frag, class Call, class OnRaise>
hubmodel::Status ExecAll(const std::vector<Frag>& frags, Call&& call, OnRaise&& on_raise) {
  std::optional<hubmodel::Error> returned, raised;
  for (const Frag& frag : frags) {
    try {
      if (hubmodel::Status st = call(frag); !st) returned = st.error();
    } catch (...) {
      raised = on_raise();
    }
  }
  if (returned) return hubmodel::Fail(*returned);
  if (raised) return hubmodel::Fail(*raised);
  return {};
}

// The line concurrencyQueryInWithCtx logs for a fragment that threw; called
// inside the catch block.
inline void LogCtxPanic() {
  constexpr std::string_view kError = "concurrencyQueryInWithCtx panic recovered: %s";
  constexpr std::string_view kValue = "concurrencyQueryInWithCtx panic recovered: %v";
  try {
    throw;
  } catch (const hubmodel::Error& e) {
    hublog::Errorf(kError, e.Text());
  } catch (const hubmodel::bizerror::BizError& e) {
    hublog::Errorf(kError, hubmodel::Error(e).Text());
  } catch (const std::exception& e) {
    hublog::Errorf(kError, e.what());
  } catch (const std::string& v) {
    hublog::Errorf(kValue, v);
  } catch (std::string_view v) {
    hublog::Errorf(kValue, v);
  } catch (const char* v) {
    hublog::Errorf(kValue, v);
  } catch (long long v) {
    hublog::Errorf(kValue, v);
  } catch (long v) {
    hublog::Errorf(kValue, v);
  } catch (int v) {
    hublog::Errorf(kValue, v);
  } catch (unsigned long long v) {
    hublog::Errorf(kValue, v);
  } catch (unsigned long v) {
    hublog::Errorf(kValue, v);
  } catch (unsigned v) {
    hublog::Errorf(kValue, v);
  } catch (double v) {
    hublog::Errorf(kValue, v);
  } catch (bool v) {
    hublog::Errorf(kValue, v);
  } catch (...) {
    hublog::Errorf(kValue, "unknown panic");
  }
}

}  // namespace internal

// The fragments of `list` for fragment size `size` (0 or less: the default).
// Views into `list`; see hubutils::slicex::Fragments for the rule.
template <class T>
std::vector<std::span<const T>> fragmentation(std::span<const T> list, int size) {
  return hubutils::slicex::Fragments(list, internal::SizeInForce(size));
}

// The part of `all` that `frag`, one of its fragments, views, writable:
// for write operations whose records take their new ids.
template <class T>
std::span<T> WritableFragment(std::span<T> all, std::span<const T> frag) {
  return all.subspan(static_cast<std::size_t>(frag.data() - all.data()), frag.size());
}

// op(fragment) returns nothing. A fragment that threw is logged
// "concurrencyExecInWithoutError err: %s"; after all fragments ran, the error
// of the last one that threw is thrown.
template <internal::List L, class Op>
  requires std::invocable<Op&, internal::FragmentOf<L>>
void concurrencyExecInWithoutError(Op&& op, const L& list, int size) {
  auto frags = fragmentation(internal::View(list), size);
  if (frags.size() < 2) return static_cast<void>(std::invoke(op, internal::View(list)));
  auto st = internal::ExecAll(
      frags,
      [&](const auto& frag) {
        std::invoke(op, frag);
        return hubmodel::Status();
      },
      [] {
        hubmodel::Error e = internal::Recovered();
        hublog::Errorf("concurrencyExecInWithoutError err: %s", e.Text());
        return e;
      });
  if (!st) throw st.error();
}

// op(fragment) returns hubmodel::Status. Returns the error of the last
// fragment that returned one; else the error of the last fragment that threw
// (logged "concurrencyExecIn err: %s"); else success.
template <internal::List L, class Op>
  requires std::same_as<std::invoke_result_t<Op&, internal::FragmentOf<L>>, hubmodel::Status>
hubmodel::Status concurrencyExecIn(Op&& op, const L& list, int size) {
  auto frags = fragmentation(internal::View(list), size);
  if (frags.size() < 2) return std::invoke(op, internal::View(list));
  return internal::ExecAll(
      frags, [&](const auto& frag) { return std::invoke(op, frag); },
      [] {
        hubmodel::Error e = internal::Recovered();
        hublog::Errorf("concurrencyExecIn err: %s", e.Text());
        return e;
      });
}

// op(fragment, args...) returns hubmodel::Status. As concurrencyExecIn; a
// fragment that threw is logged "concurrencyExecInWithArgs total len(%v)
// frag:%v err: %s" (list length, fragment size in force, error).
template <internal::List L, class Op, class... Args>
  requires std::same_as<std::invoke_result_t<Op&, internal::FragmentOf<L>, const Args&...>, hubmodel::Status>
hubmodel::Status concurrencyExecInWithArgs(Op&& op, const L& list, int size, const Args&... args) {
  auto frags = fragmentation(internal::View(list), size);
  if (frags.size() < 2) return std::invoke(op, internal::View(list), args...);
  return internal::ExecAll(
      frags, [&](const auto& frag) { return std::invoke(op, frag, args...); },
      [&] {
        hubmodel::Error e = internal::Recovered();
        hublog::Errorf("concurrencyExecInWithArgs total len(%v) frag:%v err: %s", std::ranges::size(list),
                       internal::SizeInForce(size), e.Text());
        return e;
      });
}

// op(fragment, args...) returns a row count (int64_t). Returns the sum of the
// counts. A fragment that threw is logged "concurrencyExecInWithArgsWithRows
// total len(%v) frag:%v err: %s"; after all fragments ran, the error of the
// last one that threw is thrown instead of returning.
template <internal::List L, class Op, class... Args>
  requires std::same_as<std::invoke_result_t<Op&, internal::FragmentOf<L>, const Args&...>, int64_t>
int64_t concurrencyExecInWithArgsWithRows(Op&& op, const L& list, int size, const Args&... args) {
  auto frags = fragmentation(internal::View(list), size);
  if (frags.size() < 2) return std::invoke(op, internal::View(list), args...);
  int64_t total = 0;
  auto st = internal::ExecAll(
      frags,
      [&](const auto& frag) {
        total += std::invoke(op, frag, args...);
        return hubmodel::Status();
      },
      [&] {
        hubmodel::Error e = internal::Recovered();
        hublog::Errorf("concurrencyExecInWithArgsWithRows total len(%v) frag:%v err: %s", std::ranges::size(list),
                       internal::SizeInForce(size), e.Text());
        return e;
      });
  if (!st) throw st.error();
  return total;
}

// op(ctx, fragment) returns hubmodel::Status. As concurrencyExecIn; a
// fragment that threw is logged "concurrencyExecInWithContext err: %s".
template <class Ctx, internal::List L, class Op>
  requires std::same_as<std::invoke_result_t<Op&, const Ctx&, internal::FragmentOf<L>>, hubmodel::Status>
hubmodel::Status concurrencyExecInWithContext(const Ctx& ctx, Op&& op, const L& list, int size) {
  auto frags = fragmentation(internal::View(list), size);
  if (frags.size() < 2) return std::invoke(op, ctx, internal::View(list));
  return internal::ExecAll(
      frags, [&](const auto& frag) { return std::invoke(op, ctx, frag); },
      [] {
        hubmodel::Error e = internal::Recovered();
        hublog::Errorf("concurrencyExecInWithContext err: %s", e.Text());
        return e;
      });
}

// op(ids) returns std::vector<Row>. Returns every fragment's rows; a fragment
// that threw is logged "concurrencyQueryInWithoutError err: %s" and adds none.
template <internal::IdList L, class Op, class R = std::invoke_result_t<Op&, internal::FragmentOf<L>>>
  requires internal::RowList<R>
R concurrencyQueryInWithoutError(Op&& op, const L& ids, int size) {
  auto frags = fragmentation(internal::View(ids), size);
  if (frags.size() < 2) return std::invoke(op, internal::View(ids));
  return internal::QueryAll<R>(
      frags, [&](const auto& frag) { return std::invoke(op, frag); },
      [] { hublog::Errorf("concurrencyQueryInWithoutError err: %s", internal::Recovered().Text()); });
}

// op(fragment) returns QueryResult<Row>. Returns every fragment's rows and the
// error of the last fragment that returned one; a fragment that threw is
// logged "concurrencyQueryIn err: %s" and adds neither rows nor error.
template <internal::List L, class Op, class R = std::invoke_result_t<Op&, internal::FragmentOf<L>>>
  requires internal::RowsAndError<R>
R concurrencyQueryIn(Op&& op, const L& list, int size) {
  auto frags = fragmentation(internal::View(list), size);
  if (frags.size() < 2) return std::invoke(op, internal::View(list));
  return internal::QueryAll<R>(
      frags, [&](const auto& frag) { return std::invoke(op, frag); },
      [] { hublog::Errorf("concurrencyQueryIn err: %s", internal::Recovered().Text()); });
}

// op(fragment, args...) returns std::vector<Row>. As
// concurrencyQueryInWithoutError; a fragment that threw is logged
// "concurrencyQueryInWithArgsWithoutError err: %s".
template <internal::List L, class Op, class... Args,
          class R = std::invoke_result_t<Op&, internal::FragmentOf<L>, const Args&...>>
  requires internal::RowList<R>
R ConcurrencyQueryInWithArgsWithoutError(Op&& op, const L& list, int size, const Args&... args) {
  auto frags = fragmentation(internal::View(list), size);
  if (frags.size() < 2) return std::invoke(op, internal::View(list), args...);
  return internal::QueryAll<R>(
      frags, [&](const auto& frag) { return std::invoke(op, frag, args...); },
      [] { hublog::Errorf("concurrencyQueryInWithArgsWithoutError err: %s", internal::Recovered().Text()); });
}

// op(fragment, args...) returns QueryResult<Row>. As concurrencyQueryIn; a
// fragment that threw is logged "concurrencyExec err: %s".
template <internal::List L, class Op, class... Args,
          class R = std::invoke_result_t<Op&, internal::FragmentOf<L>, const Args&...>>
  requires internal::RowsAndError<R>
R ConcurrencyQueryInWithArgs(Op&& op, const L& list, int size, const Args&... args) {
  auto frags = fragmentation(internal::View(list), size);
  if (frags.size() < 2) return std::invoke(op, internal::View(list), args...);
  return internal::QueryAll<R>(
      frags, [&](const auto& frag) { return std::invoke(op, frag, args...); },
      [] { hublog::Errorf("concurrencyExec err: %s", internal::Recovered().Text()); });
}

// op(ctx, ids) returns QueryResult<Row>. As concurrencyQueryIn, except that a
// fragment that threw does not go through ErrFromRecover (no stack is
// logged): the line is "concurrencyQueryInWithCtx panic recovered: %s" with
// the text of a thrown error (hubmodel::Error, BizError, std::exception), or
// "concurrencyQueryInWithCtx panic recovered: %v" with any other thrown text
// or number ("unknown panic" for a value that cannot be printed).
template <class Ctx, internal::IdList L, class Op,
          class R = std::invoke_result_t<Op&, const Ctx&, internal::FragmentOf<L>>>
  requires internal::RowsAndError<R>
R concurrencyQueryInWithCtx(const Ctx& ctx, Op&& op, const L& ids, int size) {
  auto frags = fragmentation(internal::View(ids), size);
  if (frags.size() < 2) return std::invoke(op, ctx, internal::View(ids));
  return internal::QueryAll<R>(
      frags, [&](const auto& frag) { return std::invoke(op, ctx, frag); }, [] { internal::LogCtxPanic(); });
}

// op(ctx, ids, args...) returns QueryResult<Row>. As concurrencyQueryIn; a
// fragment that threw is logged "concurrencyQueryInWithCtxWithArgs err: %s".
template <class Ctx, internal::IdList L, class Op, class... Args,
          class R = std::invoke_result_t<Op&, const Ctx&, internal::FragmentOf<L>, const Args&...>>
  requires internal::RowsAndError<R>
R concurrencyQueryInWithCtxWithArgs(const Ctx& ctx, Op&& op, const L& ids, int size, const Args&... args) {
  auto frags = fragmentation(internal::View(ids), size);
  if (frags.size() < 2) return std::invoke(op, ctx, internal::View(ids), args...);
  return internal::QueryAll<R>(
      frags, [&](const auto& frag) { return std::invoke(op, ctx, frag, args...); },
      [] { hublog::Errorf("concurrencyQueryInWithCtxWithArgs err: %s", internal::Recovered().Text()); });
}

}  // namespace dao
