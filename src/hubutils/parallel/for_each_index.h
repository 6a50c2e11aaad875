#pragma once
// Running a known number of independent tasks on a few threads.

#include <cstddef>
#include <functional>

namespace hubutils::parallel {

// Calls task(0) ... task(count - 1), each exactly once, at most `parallelism`
// at a time (a parallelism of 0 is taken as 1): min(parallelism, count)
// workers, the calling thread among them, take the indexes in order. Returns
// when every call has returned. With a parallelism of 1, or one task, every
// call runs in the calling thread, in index order.
//
// `task` must be safe to call from several threads at once. A task should not
// throw; if one does, the other tasks still run and the first exception is
// rethrown here once all are done. When no extra thread can be started, the
// workers already running (or the calling thread alone) do the work.
void ForEachIndex(std::size_t count, std::size_t parallelism, const std::function<void(std::size_t)>& task);

}  // namespace hubutils::parallel
