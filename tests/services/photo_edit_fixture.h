#pragma once
// The photo edits against real components (photo_fixture.h): users alice
// (id 1, uid 1000, may write every folder) and bob (id 2, uid 1001, only his
// home), the local zone pinned to Asia/Shanghai (UTC+08:00), and photos brought in the way a
// scan does (the row built from ExifTool's reading, thumbnails made).

#include <set>
#include <string>
#include <vector>

#include "core/mq/events/photo_change.h"
#include "core/storage/entity/photo.h"
#include "core/storage/entity/user_photo.h"
#include "services/photo_fixture.h"
#include "support/scoped_env.h"

namespace phototest {

class PhotoEditTest : public PhotoLifecycleTest {
 protected:
  static constexpr int64_t kAlice = 1;
  static constexpr int64_t kBob = 2;

  void SetUp() override;
  void TearDown() override;

  // The row of the file at `path`, saved and its thumbnails made.
  entity::Photo Indexed(const std::string& path);
  // The file's bytes, modification time (ns) and the photo row's columns
  // that an edit may change, as one text to compare before and after.
  std::string FileState(const std::string& path) const;
  std::string RowState(int64_t photoId) const;
  // Updated messages handled since `from` messages.
  std::vector<events::PhotoChangeMsg> UpdatedSince(size_t from) const;
  size_t Handled() const;
  // Whether all four thumbnails of `uuid` exist / none does.
  static bool AllThumbs(const std::string& uuid);
  static bool NoThumbs(const std::string& uuid);
  // Every file under the thumbnail folder.
  static std::set<std::string> ThumbFiles();

  testproc::ScopedTimeZone zone_{"Asia/Shanghai"};
};

}  // namespace phototest
