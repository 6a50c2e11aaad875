/*
 * Collects named functions in two lists and runs them one after the other at start-up.
 * Configuration comes first, then logging, then the plain list and the business list; the first
 * exception ends the sequence.
 */
#include "hubstarter/starter.h"

#include <exception>
#include <vector>

#include "hublog/log.h"
#include "hubmodel/failure.h"

namespace hubstarter {
namespace {

struct Registration {
  std::string name;
  InitFunc fn;
};

// A function-local static is built on first use, so the list exists even if a registration runs
// during static initialisation.
std::vector<Registration>& InitFuncs() {
  static std::vector<Registration> funcs;
  return funcs;
}

std::vector<Registration>& BizInitFuncs() {
  static std::vector<Registration> funcs;
  return funcs;
}

// The format must hold one %s for the name. A function that throws gets no completed line, so the
// last such line names the step before the failure.
void RunAll(const std::vector<Registration>& funcs, const char* completed_format) {
  for (const auto& r : funcs) {
    r.fn();
    hublog::Infof(completed_format, r.name);
  }
}

}  // namespace

void RegisterInitFunc(std::string name, InitFunc fn) { InitFuncs().push_back({std::move(name), std::move(fn)}); }

void RegisterBizInitFunc(std::string name, InitFunc fn) { BizInitFuncs().push_back({std::move(name), std::move(fn)}); }

void Init(const hubconfig::ResourceSet& files) {
  // Stays outside the try block because logging is not set up yet at this point.
  hubconfig::Init(files);
  try {
    hublog::Init();
    RunAll(InitFuncs(), "exec init func: %s completed");
    RunAll(BizInitFuncs(), "exec biz init func: %s completed");
  } catch (...) {
    // Held so that the same exception, with its original type, can be rethrown after logging.
    auto failure = std::current_exception();
    // The field carries the failure when it is an error, and is empty otherwise.
    auto described = hubmodel::DescribeFailure(failure);
    hublog::WithError(described.kind == hubmodel::Failure::Kind::Error ? described.error.Text() : "")
        .Errorf("init panic");
    std::rethrow_exception(failure);
  }
}

void ResetForTest() {
  InitFuncs().clear();
  BizInitFuncs().clear();
}

}  // namespace hubstarter
