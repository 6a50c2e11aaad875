// The service-wide settings on an in-memory settings table.
#include "core/service/sys_config_service.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

#include "hubdb/errors.h"
#include "storage/storage_fixture.h"

namespace {

class FakeSysConfigTable : public service::SysConfigTable {
 public:
  hubmodel::Result<std::string> GetByKey(std::string_view key) override {
    ++reads;
    auto it = values.find(std::string(key));
    if (it == values.end()) return hubmodel::Fail(hubdb::ErrRecordNotFound());
    return it->second;
  }
  hubmodel::Status Set(std::string_view key, std::string_view value) override {
    if (setFailure) return hubmodel::Fail(*setFailure);
    values[std::string(key)] = std::string(value);
    return {};
  }

  std::map<std::string, std::string> values;
  std::optional<hubmodel::Error> setFailure;
  int reads = 0;
};

class SysConfigServiceTest : public storagetest::TempDirTest {
 protected:
  FakeSysConfigTable table_;
  service::SysConfigService service_{table_};
};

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

  table_.values = {{"shareLinkPurview", ""}};
  const hubmodel::Error readOnly("read-only database");
  table_.setFailure = readOnly;
  auto [fallback, writeErr] = service_.Get("shareLinkPurview");
  EXPECT_EQ(fallback, "all") << "the default still comes back";
  ASSERT_TRUE(writeErr);
  EXPECT_TRUE(writeErr->Is(readOnly));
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
    FakeSysConfigTable table;
    if (c.stored) table.values["shareLinkPurview"] = *c.stored;
    service::SysConfigService service(table);
    auto allowed = service.CheckShareLinkPurview(c.ownerIsAdmin);
    if (c.want) {
      ASSERT_TRUE(allowed) << allowed.error().Text();
      EXPECT_EQ(*allowed, *c.want);
    } else {
      EXPECT_FALSE(allowed);
    }
    EXPECT_EQ(table.reads, c.reads);
  }
}

}  // namespace
