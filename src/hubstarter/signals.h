#pragma once
// Orderly-shutdown signals. SIGINT and SIGTERM always ask for an orderly
// shutdown; SIGABRT and SIGSEGV only when another process sent them. A real
// fault or an abort() inside the process keeps the default action (the
// process dies with that signal), so a crash is never reported as a clean exit.

#include <signal.h>
#include <sys/types.h>

#include <initializer_list>

namespace hubstarter {

// Whether a delivered signal asks for the orderly shutdown.
bool IsOrderlyShutdownSignal(int signo, int sender_code, pid_t sender_pid, pid_t self);

// Installs the handlers for `signals` (at most once per process). From then
// on an orderly signal is queued for WaitForShutdownSignal; other deliveries
// of those signals take the default action.
void SubscribeShutdownSignals(std::initializer_list<int> signals);

// Blocks until the first orderly signal has arrived and returns its number.
// Signals arriving later stay unread, so they change nothing.
int WaitForShutdownSignal();

}  // namespace hubstarter
