#pragma once
// The system's socket paths are fixed ("/run/...") and its volumes absolute
// ("/vol1/..."), so programs that run the real process or the simulated
// platform enter a private mount namespace first, with tmpfs over /run, the
// data volumes /vol1, /vol2 and /vol3, the removable drives' /vol00 and the
// shares' /vol01: they run side by side and nothing touches the host.

namespace testproc {

// Enters the namespace; call before any thread exists. Needs root. On
// failure prints why to stderr and returns false.
bool EnterPrivateNamespace();

}  // namespace testproc
