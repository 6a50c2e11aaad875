#include "core/util/md5/md5.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <utility>

#include "hubutils/fd/unique_fd.h"

extern char** environ;

namespace md5 {

namespace {

using hubmodel::Error;
using hubmodel::Fail;
using hubutils::fd::UniqueFd;

struct Pipe {
  UniqueFd read, write;
};

hubmodel::Result<Pipe> MakePipe() {
  int fds[2];
  // Close-on-exec, so children spawned by other threads do not inherit them.
  if (::pipe2(fds, O_CLOEXEC) != 0) return Fail(Error(std::string("md5sum: pipe: ") + std::strerror(errno)));
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

class FileActions {
 public:
  FileActions() { ok_ = posix_spawn_file_actions_init(&a_) == 0; }
  ~FileActions() {
    if (ok_) posix_spawn_file_actions_destroy(&a_);
  }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  bool Ok() const { return ok_; }
  posix_spawn_file_actions_t* Get() { return &a_; }

 private:
  posix_spawn_file_actions_t a_;
  bool ok_ = false;
};

// Reads both pipes to their end, so that neither can fill up and stall the child.
void Drain(UniqueFd& out_fd, std::string& out, UniqueFd& err_fd, std::string& err) {
  char buf[4096];
  while (out_fd.Get() >= 0 || err_fd.Get() >= 0) {
    pollfd p[2] = {{out_fd.Get(), POLLIN, 0}, {err_fd.Get(), POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    std::pair<UniqueFd*, std::string*> sides[2] = {{&out_fd, &out}, {&err_fd, &err}};
    for (int i = 0; i < 2; ++i) {
      if (sides[i].first->Get() < 0 || p[i].revents == 0) continue;
      ssize_t n = ::read(sides[i].first->Get(), buf, sizeof buf);
      if (n > 0) {
        sides[i].second->append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        sides[i].first->Close();
      }
    }
  }
}

std::string Trimmed(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\f\v";
  size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return "";
  size_t e = s.find_last_not_of(kSpace);
  return std::string(s.substr(b, e - b + 1));
}

}  // namespace

hubmodel::Result<std::string> Md5sum(const std::string& path) {
  auto out = MakePipe();
  if (!out) return Fail(out.error());
  auto err = MakePipe();
  if (!err) return Fail(err.error());

  FileActions actions;
  if (!actions.Ok() || posix_spawn_file_actions_adddup2(actions.Get(), out->write.Get(), STDOUT_FILENO) != 0 ||
      posix_spawn_file_actions_adddup2(actions.Get(), err->write.Get(), STDERR_FILENO) != 0) {
    return Fail(Error("md5sum: cannot prepare the child's output"));
  }

  // A leading "-" would be read as an option; "./-x" names the same file.
  std::string arg = path.starts_with('-') ? "./" + path : path;
  char prog[] = "md5sum";
  char* argv[] = {prog, arg.data(), nullptr};
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, prog, actions.Get(), nullptr, argv, environ);
  if (rc != 0) return Fail(Error(std::string("md5sum: cannot start: ") + std::strerror(rc)));

  out->write.Close();
  err->write.Close();
  std::string stdout_text, stderr_text;
  Drain(out->read, stdout_text, err->read, stderr_text);

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return Fail(Error(std::string("md5sum: wait: ") + std::strerror(errno)));
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::string how = WIFEXITED(status) ? "exit status " + std::to_string(WEXITSTATUS(status))
                                        : "killed by signal " + std::to_string(WTERMSIG(status));
    std::string detail = Trimmed(stderr_text);
    return Fail(Error("md5sum: " + how + (detail.empty() ? "" : ": " + detail)));
  }

  std::string_view text = stdout_text;
  size_t b = text.find_first_not_of(" \t\r\n\f\v");
  if (b == std::string_view::npos) return Fail(Error("md5sum: empty output"));
  text.remove_prefix(b);
  std::string_view digest = text.substr(0, text.find_first_of(" \t\r\n\f\v"));
  // md5sum marks a line whose file name it had to escape with a leading "\".
  if (digest.starts_with('\\')) digest.remove_prefix(1);
  if (digest.empty()) return Fail(Error("md5sum: empty output"));
  return std::string(digest);
}

}  // namespace md5
