#pragma once
// The start-up sequencer: modules register their set-up work, and Init runs
// it in one place once the configuration is loaded and logging works. The
// registration order is the run order; the service registers everything from
// one table (see src/startup.cpp), so the order is visible in one place.
//
// Registration and Init happen on the start-up thread only.

#include <functional>
#include <string>

#include "hubconfig/config.h"

namespace hubstarter {

using InitFunc = std::function<void()>;

// Appends `fn` to the init functions; `name` ("module.Function") is only logged.
void RegisterInitFunc(std::string name, InitFunc fn);
// Appends `fn` to the business init functions, which run after every init function.
void RegisterBizInitFunc(std::string name, InitFunc fn);

// Loads the configuration from `files`, sets up logging, then runs the init
// functions and the business init functions in registration order, logging
// "exec init func: %s completed" / "exec biz init func: %s completed" after
// each. A configuration failure propagates as is. Any later failure is logged
// as "init panic" (field `error`) and propagates; nothing after it runs.
void Init(const hubconfig::ResourceSet& files);

// Forgets every registration (tests).
void ResetForTest();

}  // namespace hubstarter
