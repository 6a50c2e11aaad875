#pragma once
// How every simulator picks the fault for a request: the first entry that
// matches and still has uses left. An entry has `times` (0: every matching
// request) and `used`, a counter shared by the threads that answer requests.

#include <vector>

namespace sim {

// The first of `faults` for which `matches` holds and whose uses are not
// spent, counting this use; nullptr when the request is answered normally.
template <class Fault, class Match>
const Fault* TakeFirstFault(const std::vector<Fault>& faults, Match matches) {
  for (const Fault& f : faults) {
    if (!matches(f)) continue;
    if (f.times == 0) return &f;
    // Counting first keeps concurrent callers from overshooting `times`.
    if (f.used->fetch_add(1) < f.times) return &f;
  }
  return nullptr;
}

}  // namespace sim
