// The typed platform operations against the simulated platform, over the
// real bus sockets.
#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>

#include "hubconfig/config.h"
#include "support/bus_sim.h"
#include "support/temp_dir.h"
#include "veskrpc/api_errors.h"
#include "veskrpc/client.h"
#include "veskrpc/filestor_api.h"
#include "veskrpc/imagesrv_api.h"
#include "veskrpc/main_api.h"
#include "veskrpc/mount.h"
#include "veskrpc/resmon_api.h"
#include "veskrpc/rpc_error.h"
#include "veskrpc/sysinfo_api.h"
#include "veskrpc/usersrv_api.h"

namespace {

namespace fs = std::filesystem;
using testproc::BusSim;

// Seven ids separated by spaces, handed over as one setting. The tests below call typed operations
// on six of these services; com.vesk.mountmgr is asked for but not called directly here.
constexpr const char* kServiceIds =
    "com.vesk.main com.vesk.sysinfo com.vesk.usersrv com.vesk.filestor com.vesk.mountmgr com.vesk.imagesrv "
    "com.vesk.resmon";

int Shell(const std::string& cmd) { return std::system(cmd.c_str()); }

class BusApiTest : public testing::Test {
 protected:
  // Each test calls this itself, because each chooses its own simulator configuration. The
  // simulator has to be started before defaultInit, which already talks to the broker: the first
  // test finds the broker's "apply" call in the log before it makes any call of its own.
  void StartWith(const std::string& simConfig) {
    sim_ = std::make_unique<BusSim>(simConfig);
    sim_->Start();
    // The settings are written between the configuration reset and the client's start, so
    // defaultInit reads this test's id, key and service list and not what an earlier test left.
    hubconfig::ResetForTest();
    hubconfig::SetForTest("infra.vesk-rpc.disabled", "false");
    hubconfig::SetForTest("infra.vesk-rpc.appid", "com.vesk.photo");
    hubconfig::SetForTest("infra.vesk-rpc.appkey", BusSim::kAppKey);
    hubconfig::SetForTest("infra.vesk-rpc.service-ids", kServiceIds);
    veskrpc::ResetForTest();
    veskrpc::defaultInit();
  }
  // The directories exist before any simulator starts, so a test can write files into them
  // straight away. photos and team belong to the tree of uid 1000, private to that of uid 1001.
  void SetUp() override {
    for (const char* d : {"/vol1/1000/photos", "/vol1/1000/team", "/vol1/1001/private"}) fs::create_directories(d);
  }
  // The error_code overloads keep a failed removal from throwing out of the teardown. The
  // simulator is still alive here; it goes when the fixture object is destroyed, after the client
  // has been reset.
  void TearDown() override {
    veskrpc::ResetForTest();
    std::error_code ec;
    fs::remove_all("/vol1/1000", ec);
    fs::remove_all("/vol1/1001", ec);
  }

  // The request texts the simulator logged for one method.
  std::string Requests(const std::string& method) const {
    // Needs a started simulator, since sim_ is dereferenced without a check.
    std::string out, log = sim_->Log();
    // Matches the method name followed by " {" and copies from there to the end of the line. ++at
    // steps past the match just handled, otherwise find would return the same position for ever.
    // On a last line without a newline, find gives npos and substr cuts the oversized count at the
    // end of the log.
    for (size_t at = 0; (at = log.find(method + " {", at)) != std::string::npos; ++at)
      out += log.substr(at, log.find('\n', at) - at) + "\n";
    return out;
  }

  // Null until a test starts a simulator; the mount failure test leaves it so.
  std::unique_ptr<BusSim> sim_;
};

TEST_F(BusApiTest, SystemInformationUsersAndTokens) {
  StartWith(BusSim::Config());
  // Registration happened inside defaultInit, so a failure here explains failures of the calls
  // below. The log is printed with it.
  EXPECT_TRUE(sim_->Log().find("call com.vesk.rpcbroker apply") != std::string::npos) << sim_->Log();

  auto id = veskrpc::GetMachineID();
  ASSERT_TRUE(id) << id.error().Text();
  EXPECT_EQ(*id, BusSim::kMachineId);
  auto vols = veskrpc::GetVolsList();
  ASSERT_TRUE(vols) << vols.error().Text();
  EXPECT_EQ(vols->Vols, (std::vector<int64_t>{1, 2}));
  EXPECT_EQ(vols->Count, 2);

  auto name = veskrpc::UsersrvApi.GetUserName(1000);
  ASSERT_TRUE(name) << name.error().Text();
  EXPECT_EQ(*name, "alice");
  // The request id differs from call to call, so the text is checked in two pieces: what stands
  // before the id and what follows it.
  EXPECT_NE(Requests("getUserName").find(R"("req":"com.vesk.usersrv.getUserName","reqid":")"), std::string::npos);
  EXPECT_NE(Requests("getUserName").find(R"(","uid":1000}})"), std::string::npos) << Requests("getUserName");

  // An unknown user comes back as a fixed error value that callers can test with Is, not as the
  // raw reply of the service.
  auto missing = veskrpc::UsersrvApi.GetUserName(4242);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(veskrpc::ErrUserNotExists));
  EXPECT_EQ(missing.error().Text(), "user not exsists");

  auto users = veskrpc::UsersrvApi.GetUserList();
  ASSERT_TRUE(users) << users.error().Text();
  // The size is asserted before the elements are indexed, so a short list ends the test instead of
  // reading past its end.
  ASSERT_EQ(users->size(), 3u);
  EXPECT_EQ((*users)[1].UId, 1001u);
  EXPECT_EQ((*users)[1].Name, "bob");
  EXPECT_EQ((*users)[2].Name, "carol");

  auto groups = veskrpc::UsersrvApi.GetUserGroupId(1000);
  ASSERT_TRUE(groups) << groups.error().Text();
  EXPECT_EQ(*groups, (std::vector<uint32_t>{100, 1000}));
  auto group = veskrpc::UsersrvApi.GetGroupName(100);
  ASSERT_TRUE(group) << group.error().Text();
  EXPECT_EQ(*group, "users");

  // Ids and names are two separate lists. The empty one is still sent, as "nameList":[], which the
  // request check below pins.
  auto info = veskrpc::UsersrvApi.GetUserInfo({{1001}, {}});
  ASSERT_TRUE(info) << info.error().Text();
  ASSERT_EQ(info->size(), 1u);
  EXPECT_EQ((*info)[0].Name, "bob");
  EXPECT_EQ((*info)[0].IsAdmin, 0);
  EXPECT_NE(Requests("getUserInfo").find(R"(,"uidList":[1001],"nameList":[]}})"), std::string::npos)
      << Requests("getUserInfo");

  auto alice = veskrpc::TokenQuery(BusSim::kAliceToken);
  ASSERT_TRUE(alice) << alice.error().Text();
  EXPECT_EQ(*alice, (veskrpc::TokenQueryResp{1000, "alice", 1}));
  auto bob = veskrpc::TokenQuery(BusSim::kBobToken);
  ASSERT_TRUE(bob) << bob.error().Text();
  EXPECT_EQ(*bob, (veskrpc::TokenQueryResp{1001, "bob", 0}));

  // Valid base64, so it passes the client's own decoding and reaches the service, whose refusal
  // carries code 135168. The garbled token further down fails in that decoding with a text of its
  // own.
  const std::string unknown = "dW5rbm93bi10b2tlbg==";
  auto nobody = veskrpc::TokenQuery(unknown);
  ASSERT_FALSE(nobody);
  EXPECT_NE(nobody.error().Text().find("135168"), std::string::npos) << nobody.error().Text();
  EXPECT_EQ(nobody.error().Text().find(unknown), std::string::npos) << "the token never shows in errors";
  auto garbled = veskrpc::TokenQuery("not base64!");
  ASSERT_FALSE(garbled);
  EXPECT_EQ(garbled.error().Text(), "invalid token data");
}

TEST_F(BusApiTest, FileStoreAnswersFromTheFileSystem) {
  StartWith(BusSim::Config());
  // The text is 20 characters long, which is the Size expected for a.jpg below.
  testproc::WriteFile("/vol1/1000/photos/a.jpg", "not really a picture");
  fs::create_directories("/vol1/1000/photos/trip");

  auto list = veskrpc::FilestorApi.GetFileList(1000, "/vol1/1000/photos", "", 0);
  ASSERT_TRUE(list) << list.error().Text();
  std::map<std::string, veskrpc::FileInfo> byName;
  // Keyed by name so that the test does not depend on the order of the listing. The size is
  // asserted before the lookups because operator[] would add an empty entry for a missing name.
  for (const auto& f : *list) byName[f.Name] = f;
  ASSERT_EQ(byName.size(), 2u);
  EXPECT_EQ(byName["a.jpg"].Size, 20);
  EXPECT_EQ(byName["a.jpg"].Dir, 0);
  EXPECT_EQ(byName["trip"].Dir, 1);
  EXPECT_NE(Requests("getFileList").find(R"(,"path":"/vol1/1000/photos","suffix":"","type":0,"uid":1000}})"),
            std::string::npos)
      << Requests("getFileList");

  // Same directory, other user: the refusal must arrive as an error and not as an empty list.
  auto other = veskrpc::FilestorApi.GetFileList(1001, "/vol1/1000/photos", "", 1);
  ASSERT_FALSE(other);
  const veskrpc::RpcError* rpc = veskrpc::AsRpcError(other.error());
  ASSERT_NE(rpc, nullptr) << other.error().Text();
  EXPECT_EQ(rpc->Code, 13);
  // Whatever wraps the RpcError adds no text of its own.
  EXPECT_EQ(other.error().Text(), rpc->Text());
  // rfind with position 0 is a prefix test: it can match at the very start or nowhere. The request
  // id that follows varies and is left out.
  EXPECT_EQ(rpc->Text().rfind("response: result 'fail', reqid ", 0), 0u) << rpc->Text();

  // The first two calls differ in the uid alone, so the different answers come from the user and
  // not from the file or the other arguments.
  EXPECT_TRUE(veskrpc::FilestorApi.VeskAccessStat(1000, "/vol1/1000/photos/a.jpg", 4, 0, 0));
  EXPECT_FALSE(veskrpc::FilestorApi.VeskAccessStat(1001, "/vol1/1000/photos/a.jpg", 4, 0, 0));
  EXPECT_TRUE(veskrpc::FilestorApi.VeskAccessStat(1001, "/vol1/1000/team", 2, 0, 0)) << "a share of bob's";

  auto shares = veskrpc::FilestorApi.GetOthersShare(1001);
  ASSERT_TRUE(shares) << shares.error().Text();
  ASSERT_EQ(shares->size(), 1u);
  EXPECT_EQ((*shares)[0].Name, "team");
  // The path of a share is the name the service gives it, not the directory /vol1/1000/team on
  // disk. The favourite below likewise comes without a leading slash.
  EXPECT_EQ((*shares)[0].Path, "vol01/team");
  EXPECT_EQ((*shares)[0].Uid, 1000);

  auto favourites = veskrpc::FilestorApi.GetMyFavorites(1000);
  ASSERT_TRUE(favourites) << favourites.error().Text();
  ASSERT_EQ(favourites->size(), 1u);
  EXPECT_EQ((*favourites)[0].Path, "vol1/1000/photos");
  auto removables = veskrpc::FilestorApi.GetRemovables(1000);
  ASSERT_TRUE(removables) << removables.error().Text();
  ASSERT_EQ(removables->size(), 1u);
  EXPECT_EQ((*removables)[0].Fssize, 4000);

  auto quota = veskrpc::FilestorApi.GetUserQuota(1001, "/vol1/1001");
  ASSERT_TRUE(quota) << quota.error().Text();
  EXPECT_EQ(quota->QuotaMax, 1048576);
  // A user without a quota is a successful answer with QuotaMax -1. That differs from 0, which the
  // decoder gives when the member is missing from the reply.
  auto noQuota = veskrpc::FilestorApi.GetUserQuota(1000, "/vol1/1000");
  ASSERT_TRUE(noQuota) << noQuota.error().Text();
  EXPECT_EQ(noQuota->QuotaMax, -1);

  // Whatever API value it is called on, disk usage asks the file store.
  veskrpc::ComVeskFilestorApi elsewhere{"com.vesk.sysinfo"};
  auto usage = elsewhere.GetDiskUsage("/vol1");
  ASSERT_TRUE(usage) << usage.error().Text();
  // The total depends on the machine that runs the test, so no exact figure can be expected.
  EXPECT_GT(usage->DiskTotal, 0);
  EXPECT_NE(sim_->Log().find("call com.vesk.filestor getDiskUsage"), std::string::npos);

  auto cpu = veskrpc::ResMonApi.GetCPU();
  ASSERT_TRUE(cpu) << cpu.error().Text();
  EXPECT_EQ(cpu->CPU.Thread, 8);
  EXPECT_EQ(cpu->CPU.Temp, (std::vector<int64_t>{45, 47}));
  // 0.125 has an exact binary form, so the value survives the way through JSON text without
  // rounding.
  EXPECT_DOUBLE_EQ(cpu->CPU.LoadAVG.Avg15min, 0.125);
  EXPECT_EQ(cpu->CPU.Busy.User, 2);
}

TEST_F(BusApiTest, ImageServiceRendersThumbnailsAndCrops) {
  StartWith(BusSim::Config());
  // The source picture is made by the vips command line tool; without it the test stops here. Its
  // 640 by 480 pixels are the figures expected further down.
  ASSERT_EQ(Shell("vips black /vol1/1000/photos/src.jpg 640 480 2>/dev/null"), 0);
  // The name ends in .jpg but the content is no picture, so the refusal below must come from
  // reading the file and not from its extension.
  testproc::WriteFile("/vol1/1000/photos/bad.jpg", "garbage");

  const std::string out = "/vol1/1000/photos/thumb.jpg";
  // The output holds two lengths and a path. With {0, 256, out} the request carries
  // "shorterLength":256 and no key for the zero length; the failing call below sets the first
  // length instead. The type "jpg" is sent as ".jpg".
  auto thumb = veskrpc::ImageSrvApi{}.GenJpegThumb("/vol1/1000/photos/src.jpg", "jpg", 75, {{0, 256, out}});
  ASSERT_TRUE(thumb) << thumb.error().Text();
  // Width, Height and Size describe the source picture, not the thumbnail: the shorter side asked
  // for was 256, yet 480 is reported.
  EXPECT_EQ(thumb->Width, 640);
  EXPECT_EQ(thumb->Height, 480);
  EXPECT_EQ(thumb->Size, static_cast<int64_t>(fs::file_size("/vol1/1000/photos/src.jpg")));
  // A JPEG file starts with the bytes FF D8, so two bytes are enough to show that an encoded
  // picture was written.
  EXPECT_EQ(testproc::ReadFile(out).substr(0, 2), "\xFF\xD8") << "a JPEG";
  EXPECT_NE(Requests("image.resize")
                .find(R"(,"choice":1,"file":"/vol1/1000/photos/src.jpg","fileType":".jpg","imageQuality":1,)"
                      R"("jpgQuality":75,"orientationTag":-1,"output":[{"encoder":".jpg","output":")" +
                      out + R"(","shorterLength":256}]}})"),
            std::string::npos)
      << Requests("image.resize");

  auto bad = veskrpc::ImageSrvApi{}.GenJpegThumb("/vol1/1000/photos/bad.jpg", "jpg", 75, {{320, 0, out + "2"}});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Is(veskrpc::ErrorNotSupported)) << bad.error().Text();

  // The four numbers of the box go out in the order given, as "bbox":[10,20,110,220], next to the
  // file that receives the cut-out.
  veskrpc::CroppingReq crop{"/vol1/1000/photos/src.jpg", {{{10, 20, 110, 220}, "/vol1/1000/photos/face.jpg"}}};
  auto cropped = veskrpc::ImageSrvApi{}.Cropping(crop);
  ASSERT_TRUE(cropped) << cropped.error().Text();
  EXPECT_TRUE(fs::exists("/vol1/1000/photos/face.jpg"));
  EXPECT_NE(Requests("cropping").find(R"(,"file":"/vol1/1000/photos/src.jpg","bboxes":[{"bbox":[10,20,110,220],)"
                                      R"("outFile":"/vol1/1000/photos/face.jpg"}]}})"),
            std::string::npos)
      << Requests("cropping");
}

TEST_F(BusApiTest, FailedRepliesKeepTheirCode) {
  // User 1000 exists in the simulator, so the failure can come from nothing but this configured
  // fault.
  StartWith(BusSim::Config(R"(faults:
  - {service: com.vesk.usersrv, method: getUserName, action: fail, errno: 5, errmsg: "busy", times: 0}
)"));
  auto name = veskrpc::UsersrvApi.GetUserName(1000);
  ASSERT_FALSE(name);
  // An ordinary failure of the same method must not be mistaken for a missing user; code 5 and its
  // message stay readable through AsRpcError.
  EXPECT_FALSE(name.error().Is(veskrpc::ErrUserNotExists));
  const veskrpc::RpcError* rpc = veskrpc::AsRpcError(name.error());
  ASSERT_NE(rpc, nullptr);
  EXPECT_EQ(rpc->Code, 5);
  EXPECT_EQ(rpc->Message, "busy");
  EXPECT_EQ(rpc->Result, "fail");
  EXPECT_EQ(rpc->Reqid.size(), 16u);
}

TEST_F(BusApiTest, NoReservedPartitionIsNotAnError) {
  StartWith(BusSim::Config());
  // The default configuration names no reserved partition. That is reported as success with an
  // empty path, so callers have to test the path as well as the result.
  auto path = veskrpc::SysinfoApi.GetReservedPartition();
  ASSERT_TRUE(path) << path.error().Text();
  EXPECT_EQ(*path, "");
  auto mounted = veskrpc::SysinfoApi.GetReservedPartitionWithMount("");
  ASSERT_TRUE(mounted) << mounted.error().Text();
  EXPECT_EQ(mounted->MountPoint, "");
  // Cleanup can be called even though nothing was mounted, so callers need no special case for the
  // empty answer.
  mounted->Cleanup();
}

// A loop device over a small squashfs image, as the platform's reserved
// partition would be; skipped where the machine offers no loop devices.
class LoopImage {
 public:
  // Any step that fails leaves device_ empty and loop_ at -1. The constructor reports nothing
  // itself; the test looks at Device() and skips.
  explicit LoopImage(const std::string& dir) {
    fs::create_directories(dir + "/content");
    testproc::WriteFile(dir + "/content/model.txt", "v1");
    image_ = dir + "/part.squashfs";
    if (Shell("mksquashfs " + dir + "/content " + image_ + " -quiet -noappend >/dev/null 2>&1") != 0) return;
    int ctl = open("/dev/loop-control", O_RDWR | O_CLOEXEC);
    if (ctl < 0) return;
    // Yields the number of a free loop device, so 3 becomes /dev/loop3. The number is not
    // reserved: if another process takes the device first, LOOP_SET_FD fails and the object stays
    // without a device.
    int n = ioctl(ctl, LOOP_CTL_GET_FREE);
    close(ctl);
    if (n < 0) return;
    std::string dev = "/dev/loop" + std::to_string(n);
    int loop = open(dev.c_str(), O_RDWR | O_CLOEXEC);
    int file = open(image_.c_str(), O_RDONLY | O_CLOEXEC);
    // Binds the image file to the device. The kernel then keeps its own reference to the file,
    // which is why the file descriptor can be closed below while the loop descriptor is kept for
    // the destructor.
    if (loop >= 0 && file >= 0 && ioctl(loop, LOOP_SET_FD, file) == 0) {
      loop_ = loop;
      device_ = dev;
    } else if (loop >= 0) {
      close(loop);
    }
    if (file >= 0) close(file);
  }
  // Detaches the image before closing the descriptor, because LOOP_CLR_FD needs it open. Nothing
  // happens when the set-up failed.
  ~LoopImage() {
    if (loop_ >= 0) {
      ioctl(loop_, LOOP_CLR_FD, 0);
      close(loop_);
    }
  }
  const std::string& Device() const { return device_; }

 private:
  std::string image_, device_;
  // Set together with device_: both are filled, or the object holds no device.
  int loop_ = -1;
};

TEST_F(BusApiTest, ReservedPartitionIsMountedAndCleanedUp) {
  testproc::TempDir tmp("vesk-loop-");
  // Declared after tmp and so destroyed before it: the loop device lets go of the image before the
  // directory holding it is removed.
  LoopImage image(tmp.path());
  if (image.Device().empty()) GTEST_SKIP() << "no loop device or mksquashfs on this machine";
  StartWith(BusSim::Config("reserved_partition: " + image.Device() + "\n"));

  // An empty mount point asks for a directory to be made under /tmp. Reading model.txt through it
  // shows that the image is really mounted there.
  auto made = veskrpc::SysinfoApi.GetReservedPartitionWithMount("");
  ASSERT_TRUE(made) << made.error().Text();
  EXPECT_EQ(made->MountPoint.rfind("/tmp/vesk-reserved-partition-", 0), 0u) << made->MountPoint;
  EXPECT_EQ(testproc::ReadFile(made->MountPoint + "/model.txt"), "v1");
  made->Cleanup();
  EXPECT_FALSE(fs::exists(made->MountPoint)) << "a directory it made goes with the clean-up";

  // The caller makes this directory and hands it over, so Cleanup may unmount it but must not
  // delete it.
  const std::string fixed = "/tmp/vesk.photos/mount";
  fs::create_directories(fixed);
  auto given = veskrpc::SysinfoApi.GetReservedPartitionWithMount(fixed);
  ASSERT_TRUE(given) << given.error().Text();
  EXPECT_EQ(given->MountPoint, fixed);
  EXPECT_EQ(testproc::ReadFile(fixed + "/model.txt"), "v1");
  given->Cleanup();
  EXPECT_TRUE(fs::exists(fixed)) << "a given mount point stays";
  EXPECT_FALSE(fs::exists(fixed + "/model.txt")) << "but is unmounted";
}

// Uses the mount calls directly, without simulator or bus set-up. The texts are compared up to
// "failed: ", which leaves the reason open.
TEST_F(BusApiTest, MountFailuresNameBothPaths) {
  auto st = veskrpc::Mount("/nonexistent/dev", "/nonexistent/target", "squashfs", MS_RDONLY, "");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text().rfind("mount /nonexistent/dev to /nonexistent/target failed: ", 0), 0u)
      << st.error().Text();
  auto un = veskrpc::Unmount("/nonexistent/target", 0);
  ASSERT_FALSE(un);
  EXPECT_EQ(un.error().Text().rfind("umount /nonexistent/target failed: ", 0), 0u) << un.error().Text();
}

TEST_F(BusApiTest, DisabledBusFailsAtOnceAndSendsNothing) {
  // StartWith is not used because it enables the bus. The simulator runs all the same, so that a
  // call sent by mistake would reach it and show up as "call " in its log.
  sim_ = std::make_unique<BusSim>();
  sim_->Start();
  hubconfig::ResetForTest();
  hubconfig::SetForTest("infra.vesk-rpc.disabled", "true");
  veskrpc::ResetForTest();
  veskrpc::defaultInit();
  auto id = veskrpc::GetMachineID();
  ASSERT_FALSE(id);
  EXPECT_FALSE(veskrpc::TokenQuery(BusSim::kAliceToken));
  EXPECT_FALSE(veskrpc::ImageSrvApi{}.Cropping({}));
  EXPECT_EQ(sim_->Log().find("call "), std::string::npos) << sim_->Log();
}

}  // namespace
