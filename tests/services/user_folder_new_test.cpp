// Directories made for clients and the proposed default folder, against the
// bus simulator's access rules, volume list and shares, on the test's
// private volumes. The tests run as root, so owners really change.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/media_platform.h"
#include "core/service/photo_service.h"
#include "core/service/task_panel_service.h"
#include "core/service/user_folder_service.h"
#include "core/service/user_photo_service.h"
#include "hubconfig/config.h"
#include "services/photo_fixture.h"

namespace user_folder_new_test {
namespace {

namespace fs = std::filesystem;
using testproc::BusSim;
using namespace std::string_literals;

constexpr uint32_t kAlice = 1000;  // administrator: may reach every existing path
constexpr uint32_t kBob = 1001;
constexpr gid_t kParentGroup = 1234;

// Folds a status into one number for comparing: 0 for success, the code of a business error, and
// -1 for an error that carries none.
int CodeOf(const hubmodel::Status& st) {
  if (st) return 0;
  const auto* biz = st.error().Biz();
  return biz ? biz->Code : -1;
}

// lstat describes a link itself and not its target, which the check of the link's owner relies on.
// If the path is missing, the zeroed struct is returned after the failed expectation, so the type
// checks that follow fail as well.
struct stat StatOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(0, ::lstat(path.c_str(), &st)) << path;
  return st;
}

// The names in `dir`.
std::set<std::string> Entries(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename());
  return names;
}

class UserFolderNewTest : public phototest::PhotoLifecycleTest {
 protected:
  void SetUp() override {
    PhotoLifecycleTest::SetUp();
    hubconfig::SetForTest("app.storage.default-vol", "vol1");
    // New folders in alice's space take its group, which must survive the
    // owner change.
    fs::create_directory("/vol1/1000");
    ASSERT_EQ(0, ::chown("/vol1/1000", kAlice, kParentGroup));
    // The setgid bit makes Linux give new entries the directory's group instead of the creating
    // process's. Without it kParentGroup would not reach the new folders.
    ASSERT_EQ(0, ::chmod("/vol1/1000", 02755));
    for (const char* dir : {"/vol1/1000/Trips", "/vol1/1000/team/shared", "/vol1/1001/ro", "/vol2/1000",
                            "/vol2/1001", "/vol3/1000", "/vol00/usb1"}) {
      fs::create_directories(dir);
    }
    // The platform's view of alice's share "team".
    fs::create_directory_symlink("/vol1/1000/team", "/vol01/team");
    folders_ = std::make_unique<service::UserFolderService>(service::PhotoService::Instance(),
                                                            service::UserPhotoService::Instance(), panel_);
  }
  // The service goes first, while panel_, which it was built with, still exists. remove_all takes
  // away the link /vol01/team without following it, and with `ec` a directory that is already gone
  // raises nothing.
  void TearDown() override {
    folders_.reset();
    std::error_code ec;
    for (const char* dir : {"/vol1/1000", "/vol1/1001", "/vol2/1000", "/vol2/1001", "/vol3/1000", "/vol00/usb1",
                            "/vol01/team"}) {
      fs::remove_all(dir, ec);
    }
    PhotoLifecycleTest::TearDown();
  }

  // The simulator with `extra` (top-level keys) over the base.
  void Platform(const std::string& extra) {
    // The old simulator is destroyed before the new one is built; assigning directly would have
    // both alive for a moment. The connection is made anew because the old one ended with its
    // simulator.
    sim_.reset();
    sim_ = std::make_unique<BusSim>(BusSim::Config(extra));
    sim_->Start();
    exiftest::ConnectPlatform();
  }

  service::TaskPanelService panel_;
  std::unique_ptr<service::UserFolderService> folders_;
};

// Bob may not write his "ro" folder nor his space on volume 2.
const std::string kBobRules =
    "access:\n"
    "  - {uid: 1001, path: /vol1/1001/ro, deny: [write]}\n"
    "  - {uid: 1001, path: /vol2/1001, deny: [write]}\n";

TEST_F(UserFolderNewTest, TheNewFolderIsPrivateAndTheUsersWithTheParentsGroup) {
  fs::create_directory_symlink("/vol1/1000/Trips", "/vol1/1000/link");
  struct Case {
    std::string path;
    std::string name;
    std::string made;
  };
  // The second path shows the cleaning: a leading "/" is added, "//" and "." fall away and
  // "Trips/.." cancels out, leaving /vol1/1000. A name of 255 bytes is the longest Linux takes as
  // one component, so it must still work.
  const Case cases[] = {
      {"/vol1/1000", "New", "/vol1/1000/New"},
      {"vol1//1000/./Trips/../", "Clean", "/vol1/1000/Clean"},
      {"/vol1/1000/link", "ViaLink", "/vol1/1000/Trips/ViaLink"},  // made where the link leads
      {"/vol1/1000", std::string(255, 'n'), "/vol1/1000/" + std::string(255, 'n')},
      {"/vol1/1000", "名字 with spaces", "/vol1/1000/名字 with spaces"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " " + c.name.substr(0, 20));
    ASSERT_EQ(0, CodeOf(folders_->NewFolder(kAlice, c.path, c.name)));
    struct stat st = StatOf(c.made);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // The mask leaves out the setgid bit, which a directory made inside a setgid directory
    // inherits.
    EXPECT_EQ(0700u, st.st_mode & 0777);
    EXPECT_EQ(kAlice, st.st_uid);
    EXPECT_EQ(kParentGroup, st.st_gid);
  }
  // The folder made through the link was given to alice, but the link was made by the test as root
  // and must still belong to root.
  struct stat link = StatOf("/vol1/1000/link");
  EXPECT_TRUE(S_ISLNK(link.st_mode));
  EXPECT_EQ(0u, link.st_uid) << "the link itself keeps its owner";

  // A removable drive keeps its owners.
  ASSERT_EQ(0, CodeOf(folders_->NewFolder(kAlice, "/vol00/usb1", "New")));
  struct stat usb = StatOf("/vol00/usb1/New");
  EXPECT_EQ(0700u, usb.st_mode & 0777);
  EXPECT_EQ(::geteuid(), usb.st_uid);
}

TEST_F(UserFolderNewTest, ANameThatIsNotOneComponentIsRefusedAndNothingIsMade) {
  fs::create_directory("/vol1/1000/Existing");
  const std::set<std::string> before = Entries("/vol1/1000");
  // The `s` suffix keeps the zero byte inside "a\0b"; a plain literal would end there and become
  // the valid name "a". 256 bytes is one past the longest component. "Existing" is well formed but
  // taken, and gets the same code.
  const std::string names[] = {"", ".", "..", "../x", "a/b", "/abs", "a\0b"s, "a\nb", "tab\there", "del\x7f",
                               std::string(256, 'n'), std::string(5000, 'n'), "Existing"};
  for (const std::string& name : names) {
    SCOPED_TRACE(name.substr(0, 20));
    // The parent is written as Trips/.., which means /vol1/1000. A name "../x" simply joined to
    // that would land at /vol1/x, and a parent used without resolving it could leave something in
    // Trips; both places are checked below.
    EXPECT_EQ(4021, CodeOf(folders_->NewFolder(kAlice, "/vol1/1000/Trips/..", name)));
  }
  EXPECT_EQ(before, Entries("/vol1/1000"));
  EXPECT_TRUE(Entries("/vol1/1000/Trips").empty());
  EXPECT_FALSE(fs::exists("/vol1/x"));
}

TEST_F(UserFolderNewTest, APathTheUserMayNotWriteOrThatIsNoFolderIsRefused) {
  Platform(kBobRules);
  std::ofstream("/vol1/1000/file.txt") << "x";
  fs::create_directory_symlink("/vol1/1000/Trips", "/vol1/1001/out");
  struct Case {
    uint32_t uid;
    std::string path;
  };
  // Alice may reach every existing path, so her cases fail on the path itself: missing, a file,
  // above the root, a zero byte, too long. Bob's fail on what he may write. All of them answer
  // 4023, so a caller cannot tell the reasons apart.
  const Case cases[] = {
      {kAlice, "/vol1/1000/Missing"},
      {kAlice, "/vol1/1000/file.txt"},
      {kAlice, "/vol1/../../x"},
      {kAlice, "/vol1/1000\0/Trips"s},
      {kAlice, "/vol1/1000/" + std::string(5000, 'p')},
      {kBob, "/vol1/1001/ro"},
      {kBob, "/vol2/1001"},
      {kBob, "/vol1/1000/Trips"},  // alice's
      {kBob, "/vol1/1001/out"},    // a link into alice's space
      {kBob, "/vol01/team"},       // the share itself
      {kBob, "/vol01//team/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.uid) + " " + c.path.substr(0, 40));
    EXPECT_EQ(4023, CodeOf(folders_->NewFolder(c.uid, c.path, "New")));
  }
  for (const char* dir : {"/vol1/1000/Trips", "/vol1/1001/ro", "/vol2/1001", "/vol1/1000/team"}) {
    EXPECT_FALSE(fs::exists(std::string(dir) + "/New")) << dir;
  }

  // Inside the share is the share owner's folder, given to bob.
  ASSERT_EQ(0, CodeOf(folders_->NewFolder(kBob, "/vol01/team/shared", "New")));
  EXPECT_EQ(kBob, StatOf("/vol1/1000/team/shared/New").st_uid);
}

TEST_F(UserFolderNewTest, AShareListThatCannotBeReadIsTheAnswer) {
  // Only the call that lists others' shares fails here. The list is needed to tell whether the
  // path is a share itself, so the request for /vol01/team cannot be decided without it.
  Platform("faults:\n  - {service: com.vesk.filestor, method: getOthersShare, action: fail, errno: 5, errmsg: busy}\n");
  hubmodel::Status st = folders_->NewFolder(kBob, "/vol01/team", "New");
  ASSERT_FALSE(st);
  // The failure must not be turned into a refusal such as 4023: it stays an error without a
  // business code.
  EXPECT_EQ(nullptr, st.error().Biz()) << st.error().Text();
  EXPECT_NE(ErrorLog().find("get file list uid:1001 path:/vol01/team err: "), std::string::npos) << ErrorLog();
  EXPECT_FALSE(fs::exists("/vol1/1000/team/New"));
  // Deeper folders of the share do not ask for the list.
  EXPECT_EQ(0, CodeOf(folders_->NewFolder(kBob, "/vol01/team/shared", "New")));
}

TEST_F(UserFolderNewTest, AFullVolumeIsInsufficientStorage) {
  const std::string full = "/vol3/1000/full";
  // nr_inodes=1 leaves one inode, and the root of the tmpfs takes it. The directory to be made
  // needs a second one, so the kernel reports a full disk although the path is writable.
  fs::create_directories(full);
  // Room for its root and nothing else.
  ASSERT_EQ(0, ::mount("tmpfs", full.c_str(), "tmpfs", 0, "size=64k,nr_inodes=1"));
  // The status is kept and judged after the unmount, so the mount is gone whatever the outcome and
  // TearDown can remove the directory.
  hubmodel::Status st = folders_->NewFolder(kAlice, full, "New");
  ::umount2(full.c_str(), MNT_DETACH);
  EXPECT_EQ(4024, CodeOf(st));
}

TEST_F(UserFolderNewTest, TheProposedDefaultIsTheFirstWritableSpaceInVolumeOrder) {
  struct Case {
    std::string name;
    std::vector<int> denied;  // volumes whose /volN/1000 alice may read but not write
    std::string want;
  };
  const Case cases[] = {
      {"default writable", {}, "/vol1/1000/Photos"},
      {"default not writable", {1}, "/vol2/1000/Photos"},
      {"only the last", {1, 2}, "/vol3/1000/Photos"},
      {"none writable", {1, 2, 3}, "/vol1/1000/Photos"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string rules;
    for (int vol : c.denied) {
      rules += "  - {uid: 1000, path: /vol" + std::to_string(vol) + "/1000, deny: [write]}\n";
    }
    // The platform lists the volumes as 3, 1, 2. With volume 1 denied the answer must be volume 2,
    // so numeric order decides and not the list's. "access:" is written only when there are rules
    // below it.
    Platform("volumes: [3, 1, 2]\n" + (rules.empty() ? "" : "access:\n" + rules));
    auto path = folders_->DefaultInitBackupPath(kAlice);
    ASSERT_TRUE(path) << path.error().Text();
    // With all three denied the proposal falls back to the default volume and is no error; finding
    // out about access is left to the later use of the path.
    EXPECT_EQ(c.want, *path);
  }

  Platform("faults:\n  - {service: com.vesk.sysinfo, method: getVolsList, action: fail, errno: 5, errmsg: busy}\n");
  auto failed = folders_->DefaultInitBackupPath(kAlice);
  // A volume list that cannot be read is an error, unlike a list without a writable space, which
  // still yields a proposal.
  EXPECT_FALSE(failed);
  EXPECT_NE(ErrorLog().find("GetVolsList err: "), std::string::npos) << ErrorLog();
}

}  // namespace
}  // namespace user_folder_new_test
