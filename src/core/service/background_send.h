#pragma once
// The one small pool that change-stream sends leaving their caller's thread
// run on: a fixed number of workers, tasks queued behind them, so a burst of
// clean-ups never becomes a burst of threads. Safe from any thread.

#include <functional>

namespace service {

// Queues `send` on the pool and returns at once; tasks run in the order
// queued when there is one worker free.
void SendInBackground(std::function<void()> send);

}  // namespace service
