// vesk-call: runs client functions of the service from the command line,
// with the service's configuration (profile, environment overrides) and only
// the start-up functions the operations need, in a scratch working directory
// of its own that it removes at the end (never the service's: some start-up
// functions act on files of their working directory).
//
//   vesk-call OPERATION [ARG...]   one operation
//   vesk-call [-j K]               one operation per line of stdin
//   vesk-call fmonitor             file-monitor commands on stdin, events as
//                                  they come (see fmonitor_stream.h)
//
// Standard output holds exactly one JSON line per operation (see output.h);
// everything else (configuration notes, a console log) goes to stderr. In
// the line mode all of stdin is read first, the start-up functions of every
// line run once, then up to K lines run at a time and their lines come out
// in input order. Exit status: 0 when the operations ran (whatever they
// answered), 1 when start-up failed, 2 for a usage error (in the line mode:
// any bad line, which still gets its error line in place). The file-monitor
// stream needs no start-up and runs in the caller's directory.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "hubmodel/failure.h"
#include "hubstarter/starter.h"
#include "hubutils/parallel/for_each_index.h"
#include "fmonitor_stream.h"
#include "hubutils/strconv/parse_int.h"
#include "invocation.h"
#include "output.h"
#include "resources/resources.h"
#include "startup.h"

namespace vesk_call {
namespace {

constexpr int kUsageStatus = 2;

void PrintUsage(std::FILE* to) {
  std::fprintf(to,
               "usage: vesk-call OPERATION [ARG...]\n"
               "       vesk-call [-j K] < lines    (one operation per line, K at a time)\n"
               "       vesk-call fmonitor < lines  (watch PATH MASK / unwatch PATH; prints results and events)\n"
               "An argument is plain text or a JSON value; one JSON object may name them all.\n"
               "A request {...} is a JSON object naming its fields (a field left out is 0, false or \"\");\n"
               "a list is a JSON array or comma-separated text.\n"
               "Operations:\n");
  for (const Operation* op : Operations()) std::fprintf(to, "  %s\n", Signature(*op).c_str());
}

// A line of the line mode: the operation to run, or why it cannot be.
struct Entry {
  std::optional<Invocation> invocation;
  std::string usage_error;
};

// The working directory of the run, made under $TMPDIR (or /tmp) and
// removed with everything in it by Remove or on destruction.
class ScratchDir {
 public:
  ScratchDir() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/vesk-call.XXXXXX";
    if (!mkdtemp(pattern.data())) throw std::runtime_error("make scratch directory: " + std::string(std::strerror(errno)));
    path_ = pattern;
    std::filesystem::current_path(path_);
  }
  ~ScratchDir() { Remove(); }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  void Remove() {
    if (path_.empty()) return;
    std::error_code ec;
    std::filesystem::current_path("/", ec);
    std::filesystem::remove_all(path_, ec);
    path_.clear();
  }

 private:
  std::filesystem::path path_;
};

// The result lines go to the real standard output; file descriptor 1 is
// pointed at stderr so that nothing else (the configuration's override
// notes, a console log) can land between them.
class ResultOut {
 public:
  ResultOut() : out_(fdopen(dup(STDOUT_FILENO), "w")) {
    if (!out_) throw std::runtime_error("dup stdout: " + std::string(std::strerror(errno)));
    std::fflush(stdout);
    dup2(STDERR_FILENO, STDOUT_FILENO);
  }
  ~ResultOut() { std::fclose(out_); }
  ResultOut(const ResultOut&) = delete;
  ResultOut& operator=(const ResultOut&) = delete;
  // Writes and flushes one whole line; safe from any thread.
  void Write(const std::string& line) {
    std::lock_guard lock(mu_);
    std::fwrite(line.data(), 1, line.size(), out_);
    std::fflush(out_);
  }

 private:
  std::mutex mu_;
  std::FILE* out_;
};

// Prints lines in index order as they become ready; safe from any thread.
class OrderedPrinter {
 public:
  explicit OrderedPrinter(ResultOut& out) : out_(out) {}
  void Done(size_t index, std::string line) {
    std::lock_guard lock(mu_);
    ready_.emplace(index, std::move(line));
    for (auto it = ready_.begin(); it != ready_.end() && it->first == next_; it = ready_.erase(it), ++next_) {
      out_.Write(it->second);
    }
  }

 private:
  ResultOut& out_;
  std::mutex mu_;
  std::map<size_t, std::string> ready_;
  size_t next_ = 0;
};

std::string Run(const Invocation& inv) {
  try {
    return OutcomeLine(inv.op->call(inv.args));
  } catch (...) {
    return ErrorLine(hubmodel::DescribeFailure(std::current_exception()).error.Text());
  }
}

std::vector<Entry> ReadLines(std::istream& in) {
  std::vector<Entry> entries;
  std::string line;
  for (size_t number = 1; std::getline(in, line); ++number) {
    auto words = SplitLine(line);
    if (words && words->empty()) continue;
    auto inv = words ? ParseInvocation(*words) : hubmodel::Result<Invocation>(std::unexpected(words.error()));
    if (inv) {
      entries.push_back({std::move(*inv), ""});
    } else {
      entries.push_back({std::nullopt, "line " + std::to_string(number) + ": " + inv.error().Text()});
    }
  }
  return entries;
}

int Main(int argc, char** argv) {
  std::vector<std::string> words(argv + 1, argv + argc);
  size_t parallelism = 1;
  bool line_mode = true;
  if (!words.empty() && (words[0] == "-h" || words[0] == "--help")) {
    PrintUsage(stdout);
    return 0;
  }
  if (!words.empty() && words[0] == kFmonitorName) {
    if (words.size() > 1) {
      std::fprintf(stderr, "vesk-call: %s reads its commands on stdin, not as arguments\n", kFmonitorName);
      return kUsageStatus;
    }
    ResultOut out;
    return RunFmonitor(std::cin, [&out](const std::string& line) { out.Write(line); });
  }
  if (!words.empty() && words[0] == "-j") {
    auto k = words.size() > 1 ? hubutils::strconv::ParseInt64(words[1]) : std::nullopt;
    if (!k || *k < 1 || words.size() > 2) {
      std::fprintf(stderr, "vesk-call: -j wants a count of at least 1 and no operation after it\n");
      PrintUsage(stderr);
      return kUsageStatus;
    }
    parallelism = size_t(*k);
  } else if (!words.empty()) {
    line_mode = false;
  }

  std::vector<Entry> entries;
  if (line_mode) {
    entries = ReadLines(std::cin);
  } else {
    auto inv = ParseInvocation(words);
    if (!inv) {
      std::fprintf(stderr, "vesk-call: %s\n", inv.error().Text().c_str());
      PrintUsage(stderr);
      return kUsageStatus;
    }
    entries.push_back({std::move(*inv), ""});
  }

  std::vector<std::string> steps;
  int status = 0;
  for (const Entry& e : entries) {
    if (!e.invocation) {
      std::fprintf(stderr, "vesk-call: %s\n", e.usage_error.c_str());
      status = kUsageStatus;
      continue;
    }
    for (const char* step : e.invocation->op->steps) {
      if (std::ranges::find(steps, step) == steps.end()) steps.emplace_back(step);
    }
  }

  ResultOut out;
  ScratchDir scratch;
  std::optional<std::string> startup_error;
  try {
    startup::RegisterStartupFunctions(steps);
    hubstarter::Init(resources::Resources());
  } catch (...) {
    startup_error = "start-up: " + hubmodel::DescribeFailure(std::current_exception()).error.Text();
    std::fprintf(stderr, "vesk-call: %s\n", startup_error->c_str());
    if (status == 0) status = 1;
  }
  OrderedPrinter printer(out);
  hubutils::parallel::ForEachIndex(entries.size(), parallelism, [&](size_t i) {
    const Entry& e = entries[i];
    if (!e.invocation) {
      printer.Done(i, ErrorLine(e.usage_error));
    } else if (startup_error) {
      printer.Done(i, ErrorLine(*startup_error));
    } else {
      printer.Done(i, Run(*e.invocation));
    }
  });
  scratch.Remove();
  return status;
}

}  // namespace
}  // namespace vesk_call

int main(int argc, char** argv) {
  int status = 1;
  try {
    status = vesk_call::Main(argc, argv);
  } catch (...) {
    std::fprintf(stderr, "vesk-call: %s\n", hubmodel::DescribeFailure(std::current_exception()).error.Text().c_str());
  }
  std::fflush(nullptr);
  // The clients' background threads are still running: no static destructors.
  _exit(status);
}
