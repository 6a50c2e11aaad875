#pragma once
// Start-up upgrades of photo.db: the schema scripts, then the data steps in
// the background.

#include <functional>

#include "hubmodel/error.h"

namespace upgrader {

// The data works of the steps, by default the fix service's (FixService).
// Each returns once its step's data version is stored, or its error: the
// version-3 works wait for their walk over the photos to store version 3,
// so no later step starts before it. FixAllPhotoData stores no version
// (the step stores 6 once it returned none).
struct DataWorks {
  std::function<hubmodel::Status()> FixAllPhotoGPSAndGeoLocation;
  std::function<hubmodel::Status()> FixAllPhotoGeoLocation;
  std::function<hubmodel::Status()> FixUserAlbumCategory;
  std::function<hubmodel::Status()> FixAllPhotoData;
};

// The works in force (tests replace them before AppUpgrade runs).
DataWorks& Works();

// Runs the schema scripts (a failure throws: start-up ends), then starts the
// data upgrade to version 6 in the background. A failing step ends the data
// upgrade: no later step runs and no later version is stored, so the next
// start begins again at the failed step. A library that holds photos but no
// version-3 row under a later version (its walk was cut short by a release
// that stored the later versions first) walks again before anything else:
// the address walk when version 2 is its highest below 3, else the position
// walk; the path from the stored version follows once it succeeded.
void AppUpgrade();

// Waits for the background data upgrade of the last AppUpgrade (tests).
void WaitForTest();

}  // namespace upgrader
