#pragma once
// The simulated share-link service (sim/vesk-sharelink-sim) run beside a
// test, on "/var/run/sharelinksrv.sock", its links in a file of its own
// working directory. Needs the private mount namespace of the test
// programs' main. One object is used from one thread (see SimProcess).

#include <string>
#include <vector>

#include "support/sim_process.h"

namespace testproc {

class ShareLinkSim : public SimProcess {
 public:
  // The application name both sides sign with (14 characters).
  static constexpr const char* kAppName = "TestShareApp14";
  static constexpr const char* kSocket = "/var/run/sharelinksrv.sock";
  static constexpr const char* kDefaultLink = "https://share.test.invalid";
  // The Errno of a refused signature.
  static constexpr unsigned kBadSignErrno = 1004;

  // The base configuration: kAppName, the machine id the signatures must
  // carry ("" when the service cannot read one), kDefaultLink, no faults.
  // `extra` is appended: top-level keys the base does not set (faults).
  static std::string Config(const std::string& machineId, const std::string& extra = "");

  explicit ShareLinkSim(std::string config) : SimProcess("vesk-sharelink-sim", std::move(config)) {}

  struct Request {
    std::string method;  // "CreateLink", ...
    std::string sign;    // "ok", "bad" or "none" (the unsigned method)
    std::string text;    // the request in text form, a password as "***"
  };
  // The logged requests in order.
  std::vector<Request> Requests() const;
};

}  // namespace testproc
