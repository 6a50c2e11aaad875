// The service-wide settings on an in-memory settings table and a recording
// media service, and once on a library made by the real schema scripts.
#include "core/service/sys_config_service.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/storage/dao/sys_config.h"
#include "hubdb/errors.h"
#include "storage/storage_fixture.h"

namespace {

// The business error 400 "bad request" itself (not one that wraps it).
bool IsBadRequest(const hubmodel::Error& e) {
  // Biz() is tested first because the two comparisons after it dereference it; an error without a
  // business part gives false.
  return e.Biz() && e.Biz()->Code == 400 && e.Biz()->Message == "bad request";
}

// Keeps one value per key in a sorted map, so listed rows come in key order. A test makes List or
// Set fail by filling the matching optional, which stays in force until it is reset. The counters
// count attempts, failed ones included.
class FakeSysConfigTable : public service::SysConfigTable {
 public:
  hubmodel::Result<std::vector<entity::SysConfig>> List() override {
    if (listFailure) return hubmodel::Fail(*listFailure);
    std::vector<entity::SysConfig> out;
    int64_t id = 0;
    // Ids are numbered afresh on each call, from 1 in key order, so a row's id changes when a
    // smaller key is added.
    for (const auto& [key, value] : values) out.push_back({++id, key, value});
    // The map cannot hold a key twice, so duplicates come from here. GetByKey and Set never look
    // at these rows.
    out.insert(out.end(), extraRows.begin(), extraRows.end());
    return out;
  }
  hubmodel::Result<std::string> GetByKey(std::string_view key) override {
    // Counted before the lookup, so asking for a missing row is a read too; the "no row yet" case
    // expects 1.
    ++reads;
    auto it = values.find(std::string(key));
    if (it == values.end()) return hubmodel::Fail(hubdb::ErrRecordNotFound());
    return it->second;
  }
  hubmodel::Status Set(std::string_view key, std::string_view value) override {
    ++writes;
    // Fails before the map is touched, so a refused write leaves the old value in place while
    // `writes` has already gone up.
    if (setFailure) return hubmodel::Fail(*setFailure);
    values[std::string(key)] = std::string(value);
    return {};
  }

  std::map<std::string, std::string> values;
  std::vector<entity::SysConfig> extraRows;  // listed after the rows of `values`
  std::optional<hubmodel::Error> listFailure;
  std::optional<hubmodel::Error> setFailure;
  int reads = 0;
  int writes = 0;
};

// The media service's decoding state, with every call recorded as text.
class FakeDecodeSettings : public service::DecodeSettings {
 public:
  // Like the other three methods, records the call before checking for a failure, so a failing
  // call still appears in `calls`. The tests rely on this to see how far the service got.
  hubmodel::Result<mediasrv::GpuInfoResp> GetGpuInfo() override {
    calls.push_back("gpuInfo");
    if (gpuInfoFailure) return hubmodel::Fail(*gpuInfoFailure);
    mediasrv::GpuInfoResp r;
    r.Result = "succ";
    r.Gpu = gpus;
    r.Enable = gpuEnabled;
    // Reported with the GPU off as well, which is why the "deny" case of GetVideoDecodeConfig
    // still expects sequence 3.
    r.SelectedSequence = selected;
    return r;
  }
  hubmodel::Result<mediasrv::CpuInfoResp> GetCpuInfo() override {
    calls.push_back("cpuInfo");
    if (cpuInfoFailure) return hubmodel::Fail(*cpuInfoFailure);
    mediasrv::CpuInfoResp r;
    r.Result = "succ";
    r.Cpu.AllowDecoding = cpuAllowed;
    return r;
  }
  hubmodel::Status SetGpu(bool enable, int64_t sequence) override {
    calls.push_back("gpuSetting " + std::string(enable ? "on " : "off ") + std::to_string(sequence));
    if (setGpuFailure) return hubmodel::Fail(*setGpuFailure);
    gpuEnabled = enable;
    // Switching off keeps the earlier selection: after "gpuSetting off 5" on a fresh fake,
    // `selected` is still 3.
    if (enable) selected = sequence;
    return {};
  }
  hubmodel::Status SetCpuInfo(bool allowDecoding) override {
    calls.push_back(std::string("cpuSetting ") + (allowDecoding ? "allow" : "deny"));
    if (setCpuFailure) return hubmodel::Fail(*setCpuFailure);
    cpuAllowed = allowDecoding;
    return {};
  }

  // Sequence numbers are not list positions: 3 belongs to the second entry.
  std::vector<mediasrv::Gpu> gpus{{0, "Sim GPU 0"}, {3, "Sim GPU 3"}};
  bool gpuEnabled = false;
  // Differs from 0 so that a request with sequence 0 shows whether the service looked up the
  // selection: it must then set 3, although a GPU with sequence 0 exists.
  int64_t selected = 3;
  bool cpuAllowed = true;
  // One switch for each call, so a test can let the earlier steps succeed and fail just the one it
  // is about.
  std::optional<hubmodel::Error> gpuInfoFailure, cpuInfoFailure, setGpuFailure, setCpuFailure;
  std::vector<std::string> calls;
};

class SysConfigServiceTest : public storagetest::TempDirTest {
 protected:
  FakeSysConfigTable table_;
  FakeDecodeSettings media_;
  // Built from the two fakes, so it has to be declared after them: members are initialised in
  // declaration order.
  service::SysConfigService service_{table_, media_};
};

// The texts of these two errors also appear in the log lines the tests search for, so changing one
// means changing those expectations.
const hubmodel::Error kReadOnly("read-only database");
const hubmodel::Error kMediaDown("media service down");

TEST_F(SysConfigServiceTest, StoredValueIsReturnedAsIs) {
  table_.values = {{"shareLinkPurview", "admin"}};
  auto [value, err] = service_.Get("shareLinkPurview");
  EXPECT_EQ(value, "admin");
  EXPECT_FALSE(err);
}

TEST_F(SysConfigServiceTest, EmptyValueIsReplacedByItsDefault) {
  table_.values = {{"shareLinkPurview", ""}, {"other", ""}};
  auto [value, err] = service_.Get("shareLinkPurview");
  EXPECT_EQ(value, "all");
  EXPECT_FALSE(err);
  EXPECT_EQ(table_.values["shareLinkPurview"], "all") << "the default is written back";

  // A key without a default: the empty value is returned as it is, and that is no error.
  auto [other, otherErr] = service_.Get("other");
  EXPECT_EQ(other, "");
  EXPECT_FALSE(otherErr);
}

TEST_F(SysConfigServiceTest, FailuresAreLoggedAndReturned) {
  auto [missing, missingErr] = service_.Get("shareLinkPurview");
  EXPECT_EQ(missing, "");
  ASSERT_TRUE(missingErr);
  EXPECT_TRUE(missingErr->Is(hubdb::ErrRecordNotFound()));
  EXPECT_TRUE(table_.values.empty()) << "a missing row is not created";
  EXPECT_NE(ErrorLog().find("get sys config list error, " + hubdb::ErrRecordNotFound().Text()), std::string::npos);

  // The row now exists but is empty, so Get passes the lookup and fails only when it writes the
  // default back. Value and error then come back together.
  table_.values = {{"shareLinkPurview", ""}};
  table_.setFailure = kReadOnly;
  auto [fallback, writeErr] = service_.Get("shareLinkPurview");
  EXPECT_EQ(fallback, "all") << "the default still comes back";
  ASSERT_TRUE(writeErr);
  EXPECT_TRUE(writeErr->Is(kReadOnly));
  EXPECT_NE(ErrorLog().find("set sys config shareLinkPurview error, read-only database"), std::string::npos);
}

TEST_F(SysConfigServiceTest, ShareLinkPurview) {
  struct Case {
    const char* name;
    std::optional<std::string> stored;  // none: no row
    bool ownerIsAdmin;
    std::optional<bool> want;  // none: an error
    int reads;
  };
  const Case cases[] = {
      {"administrator, no row read", std::nullopt, true, true, 0},
      {"everyone may share", "all", false, true, 1},
      {"administrators only", "admin", false, false, 1},
      {"empty value reads as the default", "", false, true, 1},
      {"no row yet", std::nullopt, false, std::nullopt, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new table for each case, so that its read counter starts at 0 and no row is left from the
    // case before.
    FakeSysConfigTable table;
    if (c.stored) table.values["shareLinkPurview"] = *c.stored;
    service::SysConfigService service(table, media_);
    auto allowed = service.CheckShareLinkPurview(c.ownerIsAdmin);
    // Asks whether an answer is expected, not what it is: for "administrators only" `want` holds
    // false, and this branch is still taken.
    if (c.want) {
      ASSERT_TRUE(allowed) << allowed.error().Text();
      EXPECT_EQ(*allowed, *c.want);
    } else {
      EXPECT_FALSE(allowed);
    }
    EXPECT_EQ(table.reads, c.reads);
  }
}

// The answer comes from the last "shareLinkPurview" row, and the default is written only if that
// answer would be empty. With "admin" in the map and "all" as an extra row, the answer is "all"
// with no write, and the map keeps "admin". With an empty extra row, the default "all" is written
// over "admin".
TEST_F(SysConfigServiceTest, ListAnswersTheLastRowAndStoresTheDefaultWhenThereIsNone) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> values;
    std::vector<entity::SysConfig> extraRows;
    const char* want;
    int writes;
    const char* stored;  // the value of the first "shareLinkPurview" row afterwards
  };
  const Case cases[] = {
      {"no row", {}, {}, "all", 1, "all"},
      {"other keys only", {{"theme", "dark"}}, {}, "all", 1, "all"},
      {"an empty value", {{"shareLinkPurview", ""}}, {}, "all", 1, "all"},
      {"administrators only", {{"shareLinkPurview", "admin"}}, {}, "admin", 0, "admin"},
      {"the last of two rows wins", {{"shareLinkPurview", "admin"}}, {{7, "shareLinkPurview", "all"}}, "all", 0, "admin"},
      {"an empty last row", {{"shareLinkPurview", "admin"}}, {{7, "shareLinkPurview", ""}}, "all", 1, "all"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSysConfigTable table;
    table.values = c.values;
    table.extraRows = c.extraRows;
    service::SysConfigService service(table, media_);
    auto view = service.List();
    ASSERT_TRUE(view) << view.error().Text();
    EXPECT_EQ(view->ShareLinkPurview, c.want);
    EXPECT_EQ(table.writes, c.writes);
    EXPECT_EQ(table.values["shareLinkPurview"], c.stored);
  }
}

TEST_F(SysConfigServiceTest, ListFailures) {
  table_.listFailure = kReadOnly;
  auto failed = service_.List();
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().Is(kReadOnly));
  EXPECT_NE(ErrorLog().find("get sys config list error, read-only database"), std::string::npos);

  // A default that cannot be stored is still the answer.
  table_.listFailure.reset();
  // Get hands such a write error back beside the value; List succeeds, and only the log tells of
  // the failure.
  table_.setFailure = hubmodel::Error("disk full");
  auto view = service_.List();
  ASSERT_TRUE(view) << view.error().Text();
  EXPECT_EQ(view->ShareLinkPurview, "all");
  EXPECT_NE(ErrorLog().find("set sys config shareLinkPurview error, disk full"), std::string::npos);
}

TEST_F(SysConfigServiceTest, SetConfigStoresOnlyTheTwoValues) {
  struct Case {
    // Absent and empty differ: an absent key succeeds without a write, while "" is refused as a
    // bad request.
    std::optional<std::string> value;  // none: the key is absent
    bool badRequest;
    const char* stored;  // afterwards; the row starts as "admin"
  };
  const Case cases[] = {
      {std::nullopt, false, "admin"}, {"all", false, "all"}, {"admin", false, "admin"},
      {"", true, "admin"},            {"x", true, "admin"},  {"ALL", true, "admin"},
      {" all", true, "admin"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("(absent)"));
    FakeSysConfigTable table;
    table.values = {{"shareLinkPurview", "admin"}};
    service::SysConfigService service(table, media_);
    auto st = service.SetConfig({c.value});
    if (c.badRequest) {
      ASSERT_FALSE(st);
      EXPECT_TRUE(IsBadRequest(st.error())) << st.error().Text();
      // The value is checked before the table is used, so a refused one causes no write at all.
      EXPECT_EQ(table.writes, 0);
    } else {
      EXPECT_TRUE(st) << st.error().Text();
      EXPECT_EQ(table.writes, c.value ? 1 : 0);
    }
    EXPECT_EQ(table.values["shareLinkPurview"], c.stored);
  }

  // "all" passes the value check, so the error can only come from the table; it must arrive as
  // itself and not as a bad request.
  table_.setFailure = kReadOnly;
  auto failed = service_.SetConfig({"all"});
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().Is(kReadOnly));
}

TEST_F(SysConfigServiceTest, SetVideoDecodeConfigAppliesCpuThenGpu) {
  struct Case {
    const char* name;
    // In the order sequence, CPU value, GPU value; the last two may be absent.
    req::VideoDecodeConfigReq in;
    std::vector<std::string> calls;
    bool badRequest;
  };
  const Case cases[] = {
      {"CPU applied, then the GPU value refused", {0, "allow", "maybe"}, {"cpuSetting allow"}, true},
      {"the selected GPU when the sequence is 0", {0, std::nullopt, "allow"}, {"gpuInfo", "gpuSetting on 3"}, false},
      {"a given sequence", {5, std::nullopt, "deny"}, {"gpuSetting off 5"}, false},
      {"both", {3, "deny", "allow"}, {"cpuSetting deny", "gpuSetting on 3"}, false},
      {"a bad CPU value stops before the GPU", {3, "yes", "allow"}, {}, true},
      {"a sequence alone changes nothing", {3, std::nullopt, std::nullopt}, {}, false},
      {"empty values change nothing", {3, "", ""}, {}, false},
      {"case matters", {0, "Allow", std::nullopt}, {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // New for each case: the call list starts empty and the selected GPU is 3 again.
    FakeDecodeSettings media;
    service::SysConfigService service(table_, media);
    auto st = service.SetVideoDecodeConfig(c.in);
    if (c.badRequest) {
      ASSERT_FALSE(st);
      EXPECT_TRUE(IsBadRequest(st.error())) << st.error().Text();
    } else {
      EXPECT_TRUE(st) << st.error().Text();
    }
    // Compared for refused requests too. In the first case the CPU setting has already been sent
    // when "maybe" is refused, and no further call takes it back.
    EXPECT_EQ(media.calls, c.calls);
  }
}

TEST_F(SysConfigServiceTest, SetVideoDecodeConfigReturnsTheMediaServicesFailures) {
  struct Case {
    const char* name;
    // A pointer to member, so each case names the one failure switch to fill on its own fake.
    std::optional<hubmodel::Error> FakeDecodeSettings::*failure;
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {"CPU setting", &FakeDecodeSettings::setCpuFailure, {"cpuSetting allow"}},
      {"GPU state", &FakeDecodeSettings::gpuInfoFailure, {"cpuSetting allow", "gpuInfo"}},
      {"GPU setting", &FakeDecodeSettings::setGpuFailure, {"cpuSetting allow", "gpuInfo", "gpuSetting on 3"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDecodeSettings media;
    media.*c.failure = kMediaDown;
    service::SysConfigService service(table_, media);
    // Sequence 0 makes the service ask for the selected GPU, so this one request passes through
    // all three calls that can fail.
    auto st = service.SetVideoDecodeConfig({0, "allow", "allow"});
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(kMediaDown));
    // Each expected list ends with the failing call, which proves that nothing is sent after it.
    EXPECT_EQ(media.calls, c.calls);
  }
}

// With the GPU off the CPU value is left empty and the CPU state is not asked for. The first case
// has cpuAllowed true, so "" cannot be mistaken for a real answer.
TEST_F(SysConfigServiceTest, GetVideoDecodeConfigAsksTheCpuOnlyWithTheGpuOn) {
  struct Case {
    bool gpuEnabled;
    bool cpuAllowed;
    const char* cpu;
    const char* gpu;
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {false, true, "", "deny", {"gpuInfo"}},
      {true, true, "allow", "allow", {"gpuInfo", "cpuInfo"}},
      {true, false, "deny", "allow", {"gpuInfo", "cpuInfo"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.gpu) + "/" + c.cpu);
    FakeDecodeSettings media;
    media.gpuEnabled = c.gpuEnabled;
    media.cpuAllowed = c.cpuAllowed;
    service::SysConfigService service(table_, media);
    auto view = service.GetVideoDecodeConfig();
    ASSERT_TRUE(view) << view.error().Text();
    EXPECT_EQ(view->AllowCpuDecoding, c.cpu);
    EXPECT_EQ(view->AllowGpuDecoding, c.gpu);
    EXPECT_EQ(view->SelectedGpuSequence, 3);
    EXPECT_EQ(media.calls, c.calls);
  }
}

TEST_F(SysConfigServiceTest, MediaServiceFailuresOfTheReadsAreLoggedAndReturned) {
  // Needed to reach the failure below: with the GPU off the CPU state would not be read.
  media_.gpuEnabled = true;
  media_.cpuInfoFailure = kMediaDown;
  auto cpu = service_.GetVideoDecodeConfig();
  ASSERT_FALSE(cpu);
  EXPECT_TRUE(cpu.error().Is(kMediaDown));
  EXPECT_NE(ErrorLog().find("get gpu cpuInfo error, media service down"), std::string::npos);

  // The CPU failure is still set, but the GPU state is asked first, so its error is the one
  // reported. Both are logged with the same prefix; ListVideoDecodeGpu has its own.
  media_.gpuInfoFailure = hubmodel::Error("no gpu answer");
  auto gpu = service_.GetVideoDecodeConfig();
  ASSERT_FALSE(gpu);
  EXPECT_NE(ErrorLog().find("get gpu cpuInfo error, no gpu answer"), std::string::npos);

  auto list = service_.ListVideoDecodeGpu();
  ASSERT_FALSE(list);
  EXPECT_TRUE(list.error().Is(*media_.gpuInfoFailure));
  EXPECT_NE(ErrorLog().find("get gpu info error, no gpu answer"), std::string::npos);
}

TEST_F(SysConfigServiceTest, ListVideoDecodeGpuKeepsTheMediaServicesOrder) {
  // Sorted neither by sequence nor by model, so any reordering would show; the entry without a
  // model must be kept.
  media_.gpus = {{7, "B"}, {2, "A"}, {0, ""}};
  auto list = service_.ListVideoDecodeGpu();
  ASSERT_TRUE(list) << list.error().Text();
  ASSERT_EQ(list->List.size(), 3u);
  EXPECT_EQ(list->List[0].Sequence, 7);
  EXPECT_EQ(list->List[0].Model, "B");
  EXPECT_EQ(list->List[1].Sequence, 2);
  EXPECT_EQ(list->List[2].Model, "");

  media_.gpus.clear();
  list = service_.ListVideoDecodeGpu();
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->List.empty());
}

// A library made by the schema scripts already holds the share-link setting,
// so links of non-administrators work before anyone opens the settings.
class FreshLibrary : public storagetest::LibraryTest {};

TEST_F(FreshLibrary, ShareLinksAreOpenToEveryoneFromTheStart) {
  auto& settings = service::SysConfigService::Instance();
  // False means the owner is no administrator, so the answer has to come from the stored row; for
  // an administrator no row is read.
  auto allowed = settings.CheckShareLinkPurview(false);
  ASSERT_TRUE(allowed) << allowed.error().Text();
  EXPECT_TRUE(*allowed);

  auto view = settings.List();
  ASSERT_TRUE(view) << view.error().Text();
  EXPECT_EQ(view->ShareLinkPurview, "all");
  auto rows = dao::sysConfig.List();
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u) << "the list adds no second row";

  // The seed leaves a value that is already there alone.
  ASSERT_TRUE(settings.SetConfig({"admin"}));
  // Runs the upgrade on a library whose setting is now "admin": the value must survive, and no
  // second row may appear.
  datamigrator::DbUpgrade(*photo_, ScriptsDir(), 5);
  EXPECT_EQ(*dao::sysConfig.GetByKey("shareLinkPurview"), "admin");
  EXPECT_EQ(dao::sysConfig.List()->size(), 1u);
}

}  // namespace
