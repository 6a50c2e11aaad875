/*
 * Checks how hubconfig builds one configuration from YAML resources and environment strings, and
 * how its typed lookups read the result. Load reads config.yaml, merges the file of the active
 * profile over it and applies the environment overrides; it returns std::nullopt on success and an
 * error text otherwise. The getters read the configuration that Load left behind, so the fixture
 * resets it after each test. The ConfigParse cases test the text parsers alone and need no load.
 */
#include <gtest/gtest.h>

#include "hubconfig/config.h"
#include "resources/resources.h"

namespace {

using hubconfig::GetBool;
using hubconfig::GetInt;
using hubconfig::GetString;

class ConfigTest : public testing::Test {
 protected:
  void TearDown() override { hubconfig::ResetForTest(); }
  std::optional<std::string> LoadWith(std::vector<std::string> env, std::string* report = nullptr) {
    return hubconfig::Load(resources::Resources(), env, report);
  }
};

TEST_F(ConfigTest, ProductionProfileByDefault) {
  ASSERT_EQ(LoadWith({}), std::nullopt);
  EXPECT_EQ(GetString("profiles.active"), "prod");
  EXPECT_EQ(GetString("app.name"), "vesk-photos");
  EXPECT_EQ(GetString("infra.db.sources.photo.dsn"),
            "file:/var/apps/vesk.photos/var/db/photo.db?_journal_mode=WAL&_busy_timeout=15000");
  EXPECT_EQ(GetString("app.mediasrv.socket"), "/var/run/mediasrv.socket");
  EXPECT_EQ(GetInt("app.exif.pool-size"), 10);
  EXPECT_TRUE(GetBool("app.task.disabled"));
  EXPECT_EQ(hubconfig::GetStringList("infra.vesk-rpc.service-ids").size(), 7u);
  EXPECT_EQ(hubconfig::GetChildren("infra.db.sources"), (std::vector<std::string>{"photo", "system"}));
  EXPECT_FALSE(hubconfig::IsSet("infra.vesk-rpc.appkey"));
  EXPECT_FALSE(hubconfig::IsSet("infra.web.frontend-api-key"));
}

TEST_F(ConfigTest, ProfileChoice) {
  ASSERT_EQ(LoadWith({"PROFILES_ACTIVE=test"}), std::nullopt);
  EXPECT_EQ(GetString("infra.db.sources.photo.dsn"), "db/photo.db");
  EXPECT_EQ(hubconfig::GetStringList("infra.db.sources.photo.extensions"),
            (std::vector<std::string>{"mod_spatialite.so"}));
  EXPECT_FALSE(hubconfig::IsSet("app.mediasrv.socket"));
  EXPECT_FALSE(hubconfig::IsSet("app.share-static"));
  EXPECT_EQ(GetString("app.name"), "vesk-photos") << "base keys stay under the profile";

  // A further Load needs no reset in between: it replaces what the test profile had set, so the
  // socket key is back.
  ASSERT_EQ(LoadWith({"PROFILES_ACTIVE="}), std::nullopt);
  EXPECT_EQ(GetString("app.mediasrv.socket"), "/var/run/mediasrv.socket") << "empty falls back to profiles.active";

  auto err = LoadWith({"PROFILES_ACTIVE=staging"});
  ASSERT_TRUE(err.has_value());
  EXPECT_NE(err->find("config.staging.yaml"), std::string::npos);
  EXPECT_FALSE(hubconfig::IsSet("app.name")) << "a failed load leaves nothing half-loaded";
}

TEST_F(ConfigTest, BrokenFilesFail) {
  // The profile's file name is built from the value, so "active: x" picks config.x.yaml, whose
  // unclosed list makes the load fail.
  hubconfig::ResourceSet files{{"config.yaml", "profiles:\n  active: x\n"}, {"config.x.yaml", "a: [unclosed\n"}};
  EXPECT_TRUE(hubconfig::Load(files, {}).has_value());
  EXPECT_TRUE(hubconfig::Load({}, {}).has_value()) << "config.yaml missing";
  hubconfig::ResourceSet no_profile{{"config.yaml", "app:\n  name: n\n"}};
  ASSERT_EQ(hubconfig::Load(no_profile, {}), std::nullopt) << "an empty profile merges nothing";
  EXPECT_EQ(GetString("app.name"), "n");
}

TEST_F(ConfigTest, EnvironmentOverrides) {
  std::string report;
  // Names map to keys in lower case, with one underscore as the dot between sections and two as a
  // hyphen: INFRA_WEB_FRONTEND__API__KEY sets infra.web.frontend-api-key. The value starts after
  // the first equals sign, so /tmp/x=y stays whole, and an entry without one does not fail the
  // load.
  ASSERT_EQ(LoadWith({"INFRA_LOGGER_LEVEL=debug", "LOGGER_LEVEL=trace", "APP_STATIC=/tmp/x=y",
                      "INFRA_WEB_SIGN__VALIDATE__ENABLED=false", "APP_SOCK__DISABLED=true",
                      "INFRA_WEB_FRONTEND__API__KEY=SECRET-VALUE", "NOEQUALS", "APP_DISKCACHE_EXPIRE=5"},
                     &report),
            std::nullopt);
  EXPECT_EQ(GetString("infra.logger.level"), "debug");
  EXPECT_EQ(GetString("app.static"), "/tmp/x=y");
  EXPECT_TRUE(hubconfig::IsSet("infra.web.sign-validate-enabled"));
  EXPECT_FALSE(GetBool("infra.web.sign-validate-enabled"));
  EXPECT_TRUE(GetBool("app.sock-disabled"));
  EXPECT_EQ(GetString("infra.web.frontend-api-key"), "SECRET-VALUE");
  EXPECT_TRUE(GetBool("app.diskcache.enabled")) << "siblings of an overridden key stay";
  EXPECT_EQ(GetInt("app.diskcache.expire"), 5);
  EXPECT_NE(report.find("infra.web.frontend-api-key"), std::string::npos);
  EXPECT_EQ(report.find("SECRET-VALUE"), std::string::npos) << "the report names keys, never values";
  EXPECT_EQ(report.find("trace"), std::string::npos) << "names without the prefix are not overrides";

  // "yes" is not an accepted spelling of true, so it reads as false without the load failing.
  ASSERT_EQ(LoadWith({"APP_SOCK__DISABLED=yes"}), std::nullopt);
  EXPECT_FALSE(GetBool("app.sock-disabled"));
}

TEST_F(ConfigTest, OverrideThatCannotMergeFails) {
  EXPECT_TRUE(LoadWith({"APP_NAME_FIRST=x"}).has_value()) << "app.name holds a value, not a section";
}

TEST(ConfigParse, Integers) {
  struct Case {
    std::string text;
    std::optional<int64_t> want;
  };
  // A leading zero means octal, so 0123 is 1*64 + 2*8 + 3 = 83 and 08 is refused. An underscore
  // may stand between digits or right after a base prefix, but not first, last or doubled. A
  // fraction is dropped only when it has digits and they are all zeros. Values beyond int64_t are
  // refused, not clamped.
  const Case cases[] = {
      {"123", 123},     {"0123", 83},     {"0x1F", 31},   {"0X1f", 31},     {"0o17", 15},
      {"0b101", 5},     {"-0x10", -16},   {"+7", 7},      {"1_000", 1000},  {"0x_1F", 31},
      {"12.00", 12},    {"123.", std::nullopt},           {"12.50", std::nullopt},
      {"_1", std::nullopt},               {"1_", std::nullopt},              {"1__0", std::nullopt},
      {"08", std::nullopt},               {"0x", std::nullopt},              {"", std::nullopt},
      {"abc", std::nullopt},              {"0", 0},       {"-", std::nullopt},
      {"9223372036854775807", INT64_MAX}, {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(hubconfig::ParseInt(c.text), c.want) << c.text;
}

TEST(ConfigParse, Booleans) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_TRUE(hubconfig::ParseBool(t)) << t;
  // ParseBool has no error result: unknown text and odd capitals such as tRUE simply read as
  // false.
  for (const char* t : {"yes", "on", "0", "", "tRUE", "false"}) EXPECT_FALSE(hubconfig::ParseBool(t)) << t;
}

TEST_F(ConfigTest, TypedLookupsOfBadText) {
  ASSERT_EQ(LoadWith({"APP_PPROF_PORT=abc", "APP_EXIF_POOL__SIZE=0x10"}), std::nullopt);
  // Unreadable text and an absent key both give 0, so GetInt alone cannot tell either from a real
  // 0.
  EXPECT_EQ(GetInt("app.pprof.port"), 0);
  EXPECT_EQ(GetInt("app.exif.pool-size"), 16);
  EXPECT_EQ(GetInt("absent.key"), 0);
  EXPECT_EQ(GetString("infra.db"), "") << "a section is no text";
}

}  // namespace
