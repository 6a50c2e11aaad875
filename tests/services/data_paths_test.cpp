// Free space of the data directory's disk, asked of the simulated file store
// over the real bus (so this program runs in the private namespace of the
// test main, with a tmpfs over /vol1).
#include "core/common/data_paths.h"

#include <gtest/gtest.h>
#include <sys/statvfs.h>

#include <filesystem>
#include <memory>
#include <string>

#include "hubconfig/config.h"
#include "support/bus_sim.h"
#include "veskrpc/client.h"
#include "veskrpc/rpc_error.h"

namespace {

namespace fs = std::filesystem;

// One space-separated list built from adjacent literals; the space that ends the first line keeps
// its last id apart from com.vesk.resmon.
constexpr const char* kServiceIds =
    "com.vesk.main com.vesk.sysinfo com.vesk.usersrv com.vesk.filestor com.vesk.mountmgr com.vesk.imagesrv "
    "com.vesk.resmon";
constexpr const char* kDataDir = "/vol1/@appdata/photos";

// The simulator is not started in SetUp because each test passes its own configuration, with or
// without faults.
class DiskRemaining : public testing::Test {
 protected:
  // The order matters: the simulator runs first, old settings are cleared, the new ones are set,
  // and then the client is reset and initialised from them. The function must return void for the
  // ASSERT macros to compile.
  void StartWith(const std::string& simConfig) {
    sim_ = std::make_unique<testproc::BusSim>(simConfig);
    ASSERT_NO_THROW(sim_->Start());
    hubconfig::ResetForTest();
    hubconfig::SetForTest("infra.vesk-rpc.disabled", "false");
    hubconfig::SetForTest("infra.vesk-rpc.appid", "com.vesk.photo");
    hubconfig::SetForTest("infra.vesk-rpc.appkey", testproc::BusSim::kAppKey);
    hubconfig::SetForTest("infra.vesk-rpc.service-ids", kServiceIds);
    hubconfig::SetForTest("app.storage.data", kDataDir);
    veskrpc::ResetForTest();
    ASSERT_NO_THROW(veskrpc::defaultInit());
  }
  void SetUp() override { fs::create_directories(kDataDir); }
  // Drops the client before the simulator it talks to. The error_code overloads keep a failed
  // removal from throwing.
  void TearDown() override {
    veskrpc::ResetForTest();
    sim_.reset();
    hubconfig::ResetForTest();
    std::error_code ec;
    fs::remove_all("/vol1/@appdata", ec);
    fs::remove_all("/vol2/photo-data", ec);
  }
  std::unique_ptr<testproc::BusSim> sim_;
};

// Multiplies as doubles, so the byte count cannot overflow an integer: 131072 blocks of 4096 bytes
// give 0.5. A failure gives -1, which no real disk can answer.
double AvailableGiB(const char* path) {
  struct statvfs st;
  if (statvfs(path, &st) != 0) return -1;
  return static_cast<double>(st.f_bavail) * static_cast<double>(st.f_frsize) / (1024.0 * 1024 * 1024);
}

TEST_F(DiskRemaining, AnswersTheAvailableBytesOfTheDataDiskInGiB) {
  StartWith(testproc::BusSim::Config());
  const double before = AvailableGiB(kDataDir);
  auto gb = common::GetMetaDiskRemainingGB();
  ASSERT_TRUE(gb) << gb.error().Text();
  // The answer is a float, so the expected value is narrowed to one before comparing.
  EXPECT_FLOAT_EQ(*gb, static_cast<float>(before));
  // The test main mounts 512 MiB over /vol1; little of it is in use.
  EXPECT_GT(*gb, 0.4f);
  EXPECT_LE(*gb, 0.5f);
  // The log shows that the figure was asked for over the bus and for which folder; the number
  // alone could also come from a local statvfs.
  EXPECT_NE(sim_->Log().find(std::string("call com.vesk.filestor getDiskUsage")), std::string::npos) << sim_->Log();
  EXPECT_NE(sim_->Log().find(std::string("\"folder\":\"") + kDataDir + "\""), std::string::npos) << sim_->Log();

  // The folder asked about follows the setting.
  fs::create_directories("/vol2/photo-data");
  // Changed without a new client initialisation, so the folder has to be read from the setting at
  // the time of the call.
  hubconfig::SetForTest("app.storage.data", "/vol2/photo-data");
  ASSERT_TRUE(common::GetMetaDiskRemainingGB());
  EXPECT_NE(sim_->Log().find("\"folder\":\"/vol2/photo-data\""), std::string::npos) << sim_->Log();
}

// The fault's number and message must survive in the RpcError, and the equal texts show that no
// prefix is added on the way.
TEST_F(DiskRemaining, TheBusErrorComesBackUnchanged) {
  StartWith(testproc::BusSim::Config(
      "faults:\n  - {service: com.vesk.filestor, method: getDiskUsage, action: fail, errno: 28, errmsg: disk busy}\n"));
  auto gb = common::GetMetaDiskRemainingGB();
  ASSERT_FALSE(gb);
  const veskrpc::RpcError* rpc = veskrpc::AsRpcError(gb.error());
  ASSERT_NE(rpc, nullptr) << gb.error().Text();
  EXPECT_EQ(rpc->Code, 28);
  EXPECT_EQ(rpc->Message, "disk busy");
  EXPECT_EQ(gb.error().Text(), rpc->Text());
}

}  // namespace
