#pragma once
// The service layer's part of start-up: the one environment of child
// processes, the release of a left-over mount of the AI model partition,
// and Init, which fills the folder caches, cancels the file tasks of the
// previous run, sets the process's parallelism and starts the layer's
// background readers.
//
// Every function runs on the start-up thread unless said otherwise.

#include <cstdint>
#include <string>

namespace service {

// The library search path of every child process.
inline constexpr const char* kChildLibraryPath = "/usr/vesk/lib/photosrv";
// The folder holding the AI model partition's mount point "mount".
inline constexpr const char* kMountPointBase = "/tmp/vesk.photos";

// Process initialisation, before anything starts a child: every child gets
// LD_LIBRARY_PATH exactly kChildLibraryPath, whatever this process started
// with. This process's own environment is left alone.
void FixChildEnvironment();

// Start-up hook: logs "LD_LIBRARY_PATH: %s" with the value this process
// started with (empty when unset), then again with the value its children
// get.
void initEnv();

// Start-up hook, also called by the AI base service under its mount lock:
// unMountPointIn(kMountPointBase).
void unMountPoint();
// Unmounts "<base>/mount" (never following a link) when it is there and
// safe to touch: `base` and "mount" are directories, not links, owned by
// this process's effective uid, and `base` is writable by its owner only.
// Absent (either one): nothing, no log line. Unsafe: logged at error level
// ("Unmount skipped: ...") and left alone. Then "Unmount success" at info
// level; nothing mounted there: "Unmount: nothing mounted on %s" at info
// level; else "Unmount fail: %s" with the error text at error level.
void unMountPointIn(const std::string& base);

// The process's parallelism for a CPU record's thread count: half of it,
// rounded down; 0 means none to set.
int64_t ProcessParallelism(int64_t cpuThreads);
// Caps the in-process CPU-bound work (the raw-preview decoders and the
// image library's worker threads) at ProcessParallelism(cpuThreads) and
// logs it; a parallelism of 0 changes nothing.
void setProcessParallelism(int64_t cpuThreads);

// Fills the default-folder cache from the default user_folder rows and the
// device temporary-folder cache from the device rows. A missing table (a new
// library has none yet) counts as an empty one; another failed read is
// logged and leaves its cache as it was.
void fillFolderCaches();

// The "service layer" start-up step, once: the folder caches, the
// cancellation of file tasks left unfinished, the sweep of the thumbnail
// temporaries that a killed process left (in the background, of the files
// older than the call), the parallelism from the
// resource monitor's CPU record, then the face listener (consumer queue 2),
// the photo consumer (queue 3) and the conditional-album flush worker. A
// failing resource monitor raises "service.Init: GetCPU: ..." and nothing
// is started; with the bus disabled the parallelism stays as it is. Needs
// the photo change stream (raises std::logic_error without it).
void Init();

}  // namespace service
