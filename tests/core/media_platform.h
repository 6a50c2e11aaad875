#pragma once
// The media code against the simulated platform, as the thumbnail and photo
// tests run it: the bus client aimed at the bus simulator's services, a data
// directory with the disk cache, one pooled ExifTool process.

#include <string>

namespace exiftest {

// Sets those settings with `dataDir` as the data directory, makes `workDir`
// the working directory (the ExifTool pool records its processes there) and
// starts the pool. Returns the previous working directory.
std::string UseSimulatedPlatform(const std::string& dataDir, const std::string& workDir);
// Connects the bus client to a bus simulator just (re)started and opens the
// image-service permits.
void ConnectPlatform();
// A bus-simulator fault line failing image.resize of `fileType` (".png")
// with `err` and `message`.
std::string ResizeFault(const std::string& fileType, int err, const std::string& message);

}  // namespace exiftest
