#pragma once
// Start-up upgrades of photo.db: the schema scripts, then the data steps in
// the background.

#include <functional>

#include "hubmodel/error.h"

namespace upgrader {

// The data works of the steps. Each belongs to the feature that owns the data
// (the fix service, the album store) and is filled in by it; until then the
// built-in work handles a library that has nothing to fix (storing its
// version where the step's work would) and fails otherwise, so no version is
// stored for work that did not run.
struct DataWorks {
  std::function<hubmodel::Status()> FixAllPhotoGPSAndGeoLocation;
  std::function<hubmodel::Status()> FixAllPhotoGeoLocation;
  std::function<hubmodel::Status()> FixUserAlbumCategory;
  std::function<hubmodel::Status()> FixAllPhotoData;
};

// The works in force (fill them before AppUpgrade runs).
DataWorks& Works();

// Runs the schema scripts (a failure throws: start-up ends), then starts the
// data upgrade to version 6 in the background. A failing step ends the data
// upgrade: no later step runs and no later version is stored, so the next
// start begins again at the failed step.
void AppUpgrade();

// Waits for the background data upgrade of the last AppUpgrade (tests).
void WaitForTest();

}  // namespace upgrader
