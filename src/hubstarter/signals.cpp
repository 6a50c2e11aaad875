#include "hubstarter/signals.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace hubstarter {
namespace {

int pipe_fds[2] = {-1, -1};

void OnSignal(int signo, siginfo_t* info, void*) {
  int saved_errno = errno;
  if (IsOrderlyShutdownSignal(signo, info->si_code, info->si_pid, getpid())) {
    unsigned char b = static_cast<unsigned char>(signo);
    // Non-blocking: once one signal waits in the pipe, further ones are dropped.
    [[maybe_unused]] ssize_t n = write(pipe_fds[1], &b, 1);
  } else {
    signal(signo, SIG_DFL);
    raise(signo);
  }
  errno = saved_errno;
}

}  // namespace

bool IsOrderlyShutdownSignal(int signo, int sender_code, pid_t sender_pid, pid_t self) {
  if (signo == SIGINT || signo == SIGTERM) return true;
  // si_code <= 0: sent with kill, sigqueue or tgkill rather than raised by the kernel.
  return sender_code <= 0 && sender_pid != self;
}

void SubscribeShutdownSignals(std::initializer_list<int> signals) {
  if (pipe_fds[0] < 0) {
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error("signal pipe: " + std::string(strerror(errno)));
    fcntl(pipe_fds[1], F_SETFL, O_NONBLOCK);
    // One pending signal is all that matters; keep the pipe tiny.
    fcntl(pipe_fds[1], F_SETPIPE_SZ, 4096);
  }
  for (int signo : signals) {
    struct sigaction sa {};
    sa.sa_sigaction = OnSignal;
    sa.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&sa.sa_mask);
    if (sigaction(signo, &sa, nullptr) != 0) {
      throw std::runtime_error("subscribe signal " + std::to_string(signo) + ": " + strerror(errno));
    }
  }
}

int WaitForShutdownSignal() {
  unsigned char b = 0;
  while (true) {
    ssize_t n = read(pipe_fds[0], &b, 1);
    if (n == 1) return b;
    if (n < 0 && errno == EINTR) continue;
    throw std::runtime_error("signal pipe closed");
  }
}

}  // namespace hubstarter
