/*
 * Spreads a counted batch of calls over the calling thread and its helpers, which draw indexes
 * from one shared counter until it passes the count.
 */
#include "hubutils/parallel/for_each_index.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace hubutils::parallel {

void ForEachIndex(std::size_t count, std::size_t parallelism, const std::function<void(std::size_t)>& task) {
  std::atomic<std::size_t> next{0};
  std::mutex mu;
  std::exception_ptr first;
  auto work = [&] {
    // Each fetch_add hands out a different index; a worker stops at its first one past the end.
    for (std::size_t i; (i = next.fetch_add(1)) < count;) {
      try {
        task(i);
      } catch (...) {
        std::lock_guard lock(mu);
        if (!first) first = std::current_exception();
      }
    }
  };

  const std::size_t workers = std::min(std::max<std::size_t>(parallelism, 1), count);
  {
    // The helpers use this function's locals by reference, so they must be joined before it ends
    // and before `first` is read without the lock.
    std::vector<std::jthread> helpers;
    if (workers > 1) helpers.reserve(workers - 1);
    for (std::size_t w = 1; w < workers; ++w) {
      try {
        helpers.emplace_back(work);
      } catch (const std::system_error&) {
        break;  // fewer workers, same result
      }
    }
    work();
  }  // joins the helpers
  if (first) std::rethrow_exception(first);
}

}  // namespace hubutils::parallel
