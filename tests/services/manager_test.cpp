// The cached lookups against a photo.db made by the real schema scripts, a
// small system.db of country names and, for platform names, the simulated
// bus (so this program runs in the private namespace of the test main).
#include <gtest/gtest.h>

#include <algorithm>
#include <barrier>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/manager/key_language_manager.h"
#include "core/manager/nas_user_manager.h"
#include "core/manager/user_config_keys.h"
#include "core/manager/user_config_manager.h"
#include "core/manager/user_manager.h"
#include "hubconfig/config.h"
#include "hubdb/common.h"
#include "hubdb/hubdb.h"
#include "hubtime/clock.h"
#include "storage/storage_fixture.h"
#include "support/bus_sim.h"
#include "veskrpc/api_errors.h"
#include "veskrpc/client.h"

namespace manager_test {
namespace {

namespace fs = std::filesystem;
using std::chrono::minutes;
using std::chrono::seconds;

// Shared base of the tests here: both databases are open, the clock stands still until a test
// advances it, and system.db holds a few country rows. With a frozen clock the age of a cache
// entry is exactly the sum of the advances made since it was stored.
class Managers : public storagetest::LibraryTest {
 protected:
  void SetUp() override {
    LibraryTest::SetUp();
    // The caches' lifetimes run on the frozen clock, moved by the tests.
    hubtime::SetNowForTest(std::chrono::system_clock::now());
    // The US row belongs to another module, so a country lookup treats US as missing until a test
    // inserts a row under iso3166.
    ASSERT_TRUE(hubdb::Client(*system_).ExecBatch(
        "INSERT INTO key_language (key, value, language, module) VALUES ('CN', '中国', 'zh-CN', 'iso3166'), "
        "('CN', 'China', 'en-US', 'iso3166'), ('US', 'not a country', 'zh-CN', 'other');"));
  }
  void TearDown() override {
    // The frozen time is set outside the fixture object, so it has to be released here or later
    // tests would inherit it.
    hubtime::SetNowForTest(std::nullopt);
    LibraryTest::TearDown();
  }

  hubmodel::Status Photo(const std::string& sql) { return hubdb::Client(*photo_).ExecBatch(sql); }
  hubmodel::Status System(const std::string& sql) { return hubdb::Client(*system_).ExecBatch(sql); }
  // Reads the rows straight from photo.db, past the manager's cache. An empty result means that
  // nothing is stored, and more than one entry would reveal duplicate rows for the same user and
  // key.
  std::vector<std::string> Values(int64_t userId, const std::string& key) {
    std::vector<std::string> v;
    hubdb::QueryRowsWithClient(hubdb::Client(*photo_), v, "SELECT v FROM user_config WHERE user_id = ? AND k = ?",
                               userId, key);
    return v;
  }
};

// ---- user settings ----

TEST_F(Managers, SettingsReadTheirDefaultsUntilSet) {
  manager::UserConfigManager m;
  struct Case {
    const char* key;
    const char* want;
  };
  const Case cases[] = {
      {"repeat_strategy", "ignore"},
      {"overwrite_strategy", ""},
      {"ai_face_enabled", "false"},
      {"ai_face_det_confidence", "0.65"},
      {"ai_face_eps", "0.36"},
      {"ai_face_min_samples", "5"},
      {"ai_smart_rec_enabled", "false"},
      {"ai_smart_rec_category_enabled", "true"},
      {"ai_smart_rec_video_enabled", "false"},
      {"auto_play_live", "false"},
      {"ai_smart_rec_similarity_threshold", ""},
      {"smart_rec_last_user_photo_id", ""},
      {"smart_rec_video_last_user_photo_id", ""},
      {"repeat_photo_last_check_strategy", ""},
      {"no_such_key", ""},
  };
  // User 1 has no rows, so each answer is a default. An unknown key reads as empty text and is not
  // an error.
  for (const auto& c : cases) EXPECT_EQ(m.Get(1, c.key), c.want) << c.key;

  // The typed getters parse the default texts too: "0.65" gives exactly the float 0.65f, and "5"
  // gives the integer 5.
  EXPECT_EQ(m.GetFloat(1, manager::kAiFaceDetConfidence).value(), 0.65f);
  EXPECT_EQ(m.GetInt(1, manager::kAiFaceMinSamples).value(), 5);
  EXPECT_TRUE(m.GetBool(1, manager::kAiSmartRecCategoryEnabled).value());
  EXPECT_FALSE(m.GetBool(1, manager::kAutoPlayLive).value());
  // Nothing stored by reading.
  EXPECT_TRUE(Values(1, "ai_face_eps").empty());

  auto last = m.GetInt(1, manager::kSmartRecLastUserPhotoId);
  // An empty default does not parse, so the typed getters report failure and not 0 or false. A
  // caller can tell a position that was never stored from a stored 0.
  EXPECT_FALSE(last);
  EXPECT_FALSE(m.GetFloat(1, manager::kAiSmartRecSimilarityThreshold));
  EXPECT_FALSE(m.GetBool(1, manager::kOverwriteStrategy));

  // A row with an empty value reads as the default.
  ASSERT_TRUE(Photo("INSERT INTO user_config (user_id, k, v) VALUES (2, 'ai_face_eps', '')"));
  // User 2 is needed here: the loop above already cached the default of this key for user 1.
  EXPECT_EQ(m.Get(2, "ai_face_eps"), "0.36");
}

TEST_F(Managers, AWriteIsSeenByTheNextRead) {
  manager::UserConfigManager m;
  EXPECT_EQ(m.Get(1, "ai_face_eps"), "0.36");
  // The read before this put the default in the cache. The write has to drop or replace that
  // entry, otherwise the next read would still give 0.36 for up to five minutes.
  ASSERT_TRUE(m.SetFloat(1, "ai_face_eps", 0.4f));
  EXPECT_EQ(m.Get(1, "ai_face_eps"), "0.4");
  EXPECT_EQ(m.GetFloat(1, "ai_face_eps").value(), 0.4f);
  EXPECT_EQ(Values(1, "ai_face_eps"), std::vector<std::string>{"0.4"});

  m.SetBool(1, "ai_face_enabled", true);
  EXPECT_TRUE(m.GetBool(1, "ai_face_enabled").value());
  m.SetBool(1, "ai_face_enabled", false);
  EXPECT_FALSE(m.GetBool(1, "ai_face_enabled").value());
  // Two writes to the same key leave a single row with the later value, so the second one updated
  // the row and did not add another.
  EXPECT_EQ(Values(1, "ai_face_enabled"), std::vector<std::string>{"false"});

  // This number is 2^53 + 1, which a double cannot hold. A detour through floating point would
  // return 9007199254740992.
  m.SetInt(1, "smart_rec_last_user_photo_id", 9007199254740993);
  EXPECT_EQ(m.GetInt(1, "smart_rec_last_user_photo_id").value(), 9007199254740993);
  m.Set(1, "repeat_strategy", "keep");
  EXPECT_EQ(m.Get(1, "repeat_strategy"), "keep");
  // Another user is not touched.
  EXPECT_EQ(m.Get(2, "repeat_strategy"), "ignore");
  EXPECT_EQ(Values(1, "repeat_strategy").size(), 1u);
}

TEST_F(Managers, AnswersAndDefaultsAreCachedForFiveMinutes) {
  manager::UserConfigManager m;
  EXPECT_EQ(m.Get(1, "repeat_strategy"), "ignore");
  m.Set(1, "ai_face_eps", "0.5");
  EXPECT_EQ(m.Get(1, "ai_face_eps"), "0.5");
  // Written behind the manager's back: the cached answers stay for now.
  ASSERT_TRUE(
      Photo("INSERT INTO user_config (user_id, k, v) VALUES (1, 'repeat_strategy', 'keep');"
            "UPDATE user_config SET v = '0.6' WHERE k = 'ai_face_eps'"));
  // One second before the limit both entries still answer, the cached default as well as the
  // stored value. At exactly five minutes they have expired and the rows are read again.
  hubtime::AdvanceForTest(minutes(5) - seconds(1));
  EXPECT_EQ(m.Get(1, "repeat_strategy"), "ignore");
  EXPECT_EQ(m.Get(1, "ai_face_eps"), "0.5");
  hubtime::AdvanceForTest(seconds(1));
  EXPECT_EQ(m.Get(1, "repeat_strategy"), "keep");
  EXPECT_EQ(m.Get(1, "ai_face_eps"), "0.6");
}

// Each getter has its own idea of a valid text. Integers may carry a fraction made only of zeros,
// so "5.0" is 5, while "5.5" and "5." are refused; as floats all three parse. 9223372036854775808
// is one above the largest int64_t and remains readable only as a float. Booleans take a fixed set
// of spellings, so "tRuE" and "5" fail.
TEST_F(Managers, LenientConversions) {
  manager::UserConfigManager m;
  struct Case {
    const char* text;
    std::optional<bool> b;
    std::optional<int64_t> i;
    std::optional<float> f;
  };
  const Case cases[] = {
      {"1", true, 1, 1.0f},
      {"0", false, 0, 0.0f},
      {"t", true, {}, {}},
      {"T", true, {}, {}},
      {"TRUE", true, {}, {}},
      {"True", true, {}, {}},
      {"true", true, {}, {}},
      {"f", false, {}, {}},
      {"F", false, {}, {}},
      {"FALSE", false, {}, {}},
      {"False", false, {}, {}},
      {"false", false, {}, {}},
      {"tRuE", {}, {}, {}},
      {"yes", {}, {}, {}},
      {"5", {}, 5, 5.0f},
      {"5.0", {}, 5, 5.0f},
      {"-12.00", {}, -12, -12.0f},
      {"+7", {}, 7, 7.0f},
      {"5.5", {}, {}, 5.5f},
      {"5.", {}, {}, 5.0f},
      {"0.36", {}, {}, 0.36f},
      {"-0.25", {}, {}, -0.25f},
      {"9223372036854775808", {}, {}, 9223372036854775808.0f},
      {"abc", {}, {}, {}},
      {" 5", {}, {}, {}},
      {"5 ", {}, {}, {}},
      {"1e400", {}, {}, {}},
      {"nan", {}, {}, {}},
      {"inf", {}, {}, {}},
  };
  // Each row gets a user of its own, so no answer can come from the cache entry or the stored
  // value of the row before it.
  int64_t user = 10;
  for (const auto& c : cases) {
    m.Set(user, "k", c.text);
    auto b = m.GetBool(user, "k");
    auto i = m.GetInt(user, "k");
    auto f = m.GetFloat(user, "k");
    // The conversion to optional keeps failure apart from a valid false or zero: the condition
    // tests whether the getter succeeded, and the dereference takes its value.
    EXPECT_EQ(b ? std::optional<bool>(*b) : std::nullopt, c.b) << c.text;
    EXPECT_EQ(i ? std::optional<int64_t>(*i) : std::nullopt, c.i) << c.text;
    EXPECT_EQ(f ? std::optional<float>(*f) : std::nullopt, c.f) << c.text;
    ++user;
  }
}

// FloatText writes the fewest digits that still read back as the same float, without an exponent
// and without a needless point: 1e-7f becomes "0.0000001" and 3.0f becomes "3".
TEST_F(Managers, FloatsAreStoredAsTheirShortestPlainDecimal) {
  struct Case {
    float value;
    const char* text;
  };
  const Case cases[] = {
      {0.65f, "0.65"}, {0.36f, "0.36"},      {0.4f, "0.4"},          {3.0f, "3"},
      {-0.5f, "-0.5"}, {1e-7f, "0.0000001"}, {1e10f, "10000000000"}, {0.0f, "0"},
  };
  for (const auto& c : cases) EXPECT_EQ(manager::FloatText(c.value), c.text);
  // These values cover the extremes of the format: the largest float needs 39 digits before the
  // point, and the smallest denormal has its first non-zero digit 45 places after it.
  for (float v : {0.65f, 1.0f / 3.0f, std::numeric_limits<float>::max(), std::numeric_limits<float>::min(),
                  std::numeric_limits<float>::denorm_min(), 123456.789f, -2.5e-12f}) {
    std::string text = manager::FloatText(v);
    EXPECT_EQ(text.find_first_of("eE"), std::string::npos) << text;
    float back = 0;
    // from_chars would accept an exponent as well, so the plain notation is checked separately
    // above; this step proves that no precision is lost.
    auto r = std::from_chars(text.data(), text.data() + text.size(), back);
    EXPECT_EQ(r.ec, std::errc()) << text;
    EXPECT_EQ(back, v) << text;
  }

  manager::UserConfigManager m;
  ASSERT_TRUE(m.SetFloat(1, "ai_face_det_confidence", 0.65f));
  EXPECT_EQ(Values(1, "ai_face_det_confidence"), std::vector<std::string>{"0.65"});
  for (float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()}) {
    // NaN and infinity are refused with a failed result and not an exception, and nothing is
    // stored, as the empty read below confirms.
    EXPECT_FALSE(m.SetFloat(1, "ai_face_eps", bad));
  }
  EXPECT_TRUE(Values(1, "ai_face_eps").empty());
}

// Writers that find no row for a key at the same moment must not each insert one. Four threads
// make the first write to each of 30 keys together, and one row per key has to remain.
TEST_F(Managers, ConcurrentFirstWritesLeaveOneRow) {
  manager::UserConfigManager m;
  constexpr int kThreads = 4;
  constexpr int kKeys = 30;
  std::barrier start(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int k = 0; k < kKeys; ++k) {
        // The threads meet again before each key, so their first writes fall close together;
        // without this one thread could finish a key before the others reach it. All threads must
        // arrive equally often, or the rest would wait forever.
        start.arrive_and_wait();
        m.Set(1, "key" + std::to_string(k), "v" + std::to_string(t));
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int k = 0; k < kKeys; ++k) {
    auto v = Values(1, "key" + std::to_string(k));
    ASSERT_EQ(v.size(), 1u) << "key" << k;
    // The cache was dropped after the writes: the read is the stored value.
    EXPECT_EQ(m.Get(1, "key" + std::to_string(k)), v[0]);
  }
}

// A failed query raises hubmodel::Error from reads and writes alike. It is not passed off as a
// default or as a user who does not exist.
TEST_F(Managers, DatabaseFailuresRaise) {
  manager::UserConfigManager m;
  manager::UserManager users(manager::NasUserManager::Instance());
  ASSERT_TRUE(Photo("DROP TABLE user_config; DROP TABLE user;"));
  EXPECT_THROW(m.Get(1, "ai_face_eps"), hubmodel::Error);
  EXPECT_THROW(m.Set(1, "ai_face_eps", "1"), hubmodel::Error);
  EXPECT_THROW(users.GetUserById(1), hubmodel::Error);
  EXPECT_THROW(users.GetUserByNasUId(1000), hubmodel::Error);
  // The failure was not cached as an answer.
  ASSERT_TRUE(
      Photo("CREATE TABLE user_config (id INTEGER PRIMARY KEY, user_id INTEGER, k TEXT, v TEXT, "
            "created_at INTEGER, updated_at INTEGER)"));
  // The clock has not moved since the failed read, so a cached failure would still be in force.
  // The new table is empty, hence the default.
  EXPECT_EQ(m.Get(1, "ai_face_eps"), "0.36");
}

// ---- local users ----

TEST_F(Managers, LocalUsersAreCachedOnlyWhenFound) {
  manager::UserManager users(manager::NasUserManager::Instance());
  ASSERT_TRUE(Photo("INSERT INTO user (id, nas_uid, created_at, updated_at) VALUES (1, 1000, 11, 12)"));
  auto byId = users.GetUserById(1);
  ASSERT_TRUE(byId);
  EXPECT_EQ(byId->NasUid, 1000u);
  EXPECT_EQ(byId->CreatedAt, 0);  // only id and nas_uid are read
  auto byUid = users.GetUserByNasUId(1000);
  ASSERT_TRUE(byUid);
  EXPECT_EQ(byUid->Id, 1);
  // This lookup does fill the times, unlike the one by id. The two records are not
  // interchangeable, and code that needs CreatedAt cannot take it from GetUserById.
  EXPECT_EQ(byUid->CreatedAt, 11);

  // Both misses are asked before the rows exist; a cached miss would hide the user inserted next.
  EXPECT_FALSE(users.GetUserById(2));
  EXPECT_FALSE(users.GetUserByNasUId(1001));
  ASSERT_TRUE(Photo("INSERT INTO user (id, nas_uid) VALUES (2, 1001); DELETE FROM user WHERE id = 1"));
  // Misses were not cached; hits are, for five minutes.
  EXPECT_EQ(users.GetUserById(2)->NasUid, 1001u);
  EXPECT_EQ(users.GetUserByNasUId(1001)->Id, 2);
  // User 1 was deleted from the table above, yet both lookups go on answering from the cache until
  // the five minutes are over.
  EXPECT_TRUE(users.GetUserById(1));
  EXPECT_TRUE(users.GetUserByNasUId(1000));
  hubtime::AdvanceForTest(minutes(5));
  EXPECT_FALSE(users.GetUserById(1));
  EXPECT_FALSE(users.GetUserByNasUId(1000));
}

// ---- localised texts ----

TEST_F(Managers, CountryNamesAreCachedAndMissingOnesAskedAgain) {
  manager::KeyLanguageManager m;
  std::vector<std::string> both{"CN", "US"};
  // A code without a name is left out of the map and does not appear with an empty text, so
  // callers must not count on finding each code they asked for.
  auto names = m.GetCountryNames("zh-CN", both);
  EXPECT_EQ(names, (std::map<std::string, std::string>{{"CN", "中国"}}));

  ASSERT_TRUE(System("UPDATE key_language SET value = '中华' WHERE key = 'CN' AND language = 'zh-CN'"));
  std::vector<std::string> cn{"CN"};
  EXPECT_EQ(m.GetCountryNames("zh-CN", cn).at("CN"), "中国");  // from the cache
  EXPECT_EQ(m.GetCountryName("zh-CN", "CN"), "中国");          // the same entry
  // US is still missing, so the whole list is read again.
  EXPECT_EQ(m.GetCountryNames("zh-CN", both), (std::map<std::string, std::string>{{"CN", "中华"}}));
  // The full read also replaced the cached entry of CN, so a list that could be served from the
  // cache now gives the new name too.
  EXPECT_EQ(m.GetCountryNames("zh-CN", cn).at("CN"), "中华");
  // Only module iso3166; another language is another entry.
  EXPECT_EQ(m.GetCountryName("zh-CN", "US"), "");
  EXPECT_EQ(m.GetCountryName("en-US", "CN"), "China");
  EXPECT_TRUE(m.GetCountryNames("zh-CN", {}).empty());

  ASSERT_TRUE(
      System("INSERT INTO key_language (key, value, language, module) VALUES ('US', '美国', 'zh-CN', "
             "'iso3166'); UPDATE key_language SET value = 'PRC' WHERE value = 'China'"));
  EXPECT_EQ(m.GetCountryName("zh-CN", "US"), "美国");  // the miss was not cached
  hubtime::AdvanceForTest(minutes(10) - seconds(1));
  // This entry was stored by the first en-US lookup above, and the clock has stood still since
  // then. Country names live ten minutes, twice as long as settings and users: at 9:59 the old
  // name is returned, at 10:00 the new one.
  EXPECT_EQ(m.GetCountryName("en-US", "CN"), "China");
  hubtime::AdvanceForTest(seconds(1));
  EXPECT_EQ(m.GetCountryName("en-US", "CN"), "PRC");

  // A database failure: no name and nothing cached for a single lookup; the
  // list lookup raises.
  ASSERT_TRUE(System("ALTER TABLE key_language RENAME TO kl"));
  // fr-FR has not been asked before, so the lookup must reach the database; a cached language
  // would hide the failure. The empty result looks the same as a missing name.
  EXPECT_EQ(m.GetCountryName("fr-FR", "CN"), "");
  std::vector<std::string> fr{"FR"};
  EXPECT_THROW(m.GetCountryNames("zh-CN", fr), hubmodel::Error);
  ASSERT_TRUE(
      System("ALTER TABLE kl RENAME TO key_language; INSERT INTO key_language (key, value, language, module) "
             "VALUES ('CN', 'Chine', 'fr-FR', 'iso3166')"));
  // Had the empty answer of the failed lookup been kept, it would be returned here, as no time has
  // passed.
  EXPECT_EQ(m.GetCountryName("fr-FR", "CN"), "Chine");
}

// ---- platform users (simulated bus) ----

constexpr const char* kServiceIds =
    "com.vesk.main com.vesk.sysinfo com.vesk.usersrv com.vesk.filestor com.vesk.mountmgr com.vesk.imagesrv "
    "com.vesk.resmon";

// Joins the pieces into one YAML text. The users argument holds indented list items and must end
// with a line break, because extra follows directly and begins at the top level.
std::string SimConfig(const std::string& users, const std::string& extra = "") {
  return std::string("app_key: \"") + testproc::BusSim::kAppKey + "\"\nusers:\n" + users + extra;
}

// The uids are in neither ascending nor descending order, so a list returned as it stands here, or
// simply reversed, would not pass the sorting test.
const std::string kUsers =
    "  - {uid: 1000, name: alice}\n"
    "  - {uid: 1002, name: carol}\n"
    "  - {uid: 1001, name: bob}\n";

// The simulator's sockets are fixed paths under /run: only inside the
// private mount namespace that the test main enters, recognised by its tmpfs
// over /vol1.
bool InPrivateMountNamespace() {
  std::ifstream in("/proc/self/mountinfo");
  // Both marks must be on the same line: the mount point and, after the dash separator, the file
  // system type. The blanks around /vol1 keep deeper paths such as /vol1/1000 from matching. If
  // the file cannot be read the loop does not run and the answer is false.
  for (std::string line; std::getline(in, line);) {
    if (line.find(" /vol1 ") != std::string::npos && line.find(" - tmpfs ") != std::string::npos) return true;
  }
  return false;
}

// Adds a simulated platform to the databases and frozen clock of the base. The simulator is
// started and the connection settings are made before the client is initialised, and TearDown
// undoes this in reverse.
class PlatformUsers : public Managers {
 protected:
  void SetUp() override {
    // This comes first because a failed assertion leaves SetUp at once, before the simulator can
    // touch the fixed socket paths of the real system.
    ASSERT_TRUE(InPrivateMountNamespace()) << "run with tests/support/namespace_main.cpp as main";
    Managers::SetUp();
    sim_ = std::make_unique<testproc::BusSim>(SimConfig(kUsers));
    ASSERT_NO_THROW(sim_->Start());
    hubconfig::SetForTest("infra.vesk-rpc.disabled", "false");
    hubconfig::SetForTest("infra.vesk-rpc.appid", "com.vesk.photo");
    hubconfig::SetForTest("infra.vesk-rpc.appkey", testproc::BusSim::kAppKey);
    hubconfig::SetForTest("infra.vesk-rpc.service-ids", kServiceIds);
    veskrpc::ResetForTest();
    ASSERT_NO_THROW(veskrpc::defaultInit());
  }
  void TearDown() override {
    // The client is reset while the simulator still runs, so it is not left connected to a peer
    // that has gone.
    veskrpc::ResetForTest();
    sim_.reset();
    Managers::TearDown();
  }
  std::unique_ptr<testproc::BusSim> sim_;
};

TEST_F(PlatformUsers, AllUsersLargestUidFirst) {
  manager::NasUserManager m;
  auto users = m.GetAllUser();
  ASSERT_TRUE(users) << users.error().Text();
  std::vector<std::pair<uint32_t, std::string>> got;
  for (const auto& u : *users) got.emplace_back(u.UId, u.Name);
  EXPECT_EQ(got, (std::vector<std::pair<uint32_t, std::string>>{{1002, "carol"}, {1001, "bob"}, {1000, "alice"}}));
}

TEST_F(PlatformUsers, NamesAreCachedForFiveMinutesAndFailuresNot) {
  manager::NasUserManager m;
  // This read stores "bob" and starts the five minutes that the rest of the test measures; the
  // later rename must stay unseen until they have passed.
  EXPECT_EQ(m.GetNasUserName(1001).value(), "bob");

  auto unknown = m.GetNasUserName(4242);
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().Is(veskrpc::ErrUserNotExists));
  EXPECT_NE(ErrorLog().find("get user name error: " + unknown.error().Text() + ", nas uid: 4242"), std::string::npos)
      << ErrorLog();

  // bob is renamed and dave added on the platform.
  sim_->Reload(SimConfig("  - {uid: 1001, name: robert}\n  - {uid: 4242, name: dave}\n"));
  EXPECT_EQ(m.GetNasUserName(4242).value(), "dave");  // the failure was not cached
  hubtime::AdvanceForTest(minutes(5) - seconds(1));
  // The platform already calls this user robert, but the entry is one second short of its limit.
  EXPECT_EQ(m.GetNasUserName(1001).value(), "bob");
  hubtime::AdvanceForTest(seconds(1));
  EXPECT_EQ(m.GetNasUserName(1001).value(), "robert");
}

TEST_F(PlatformUsers, UserNameOfALocalUser) {
  ASSERT_TRUE(Photo("INSERT INTO user (id, nas_uid) VALUES (1, 1000), (2, 1001), (3, 5000)"));
  manager::NasUserManager names;
  manager::UserManager users(names);
  // The name is found in two steps: photo.db maps local id 1 to platform uid 1000, and the
  // platform gives the name for that uid.
  EXPECT_EQ(users.GetUserName(1).value(), "alice");

  // An account the platform no longer has, and a local id without a row.
  for (int64_t id : {int64_t{3}, int64_t{99}}) {
    // Id 3 has a row, but its uid 5000 is unknown to the platform; id 99 fails earlier, for want
    // of a row. Both end in the same business error, so a caller cannot tell them apart.
    auto gone = users.GetUserName(id);
    ASSERT_FALSE(gone) << id;
    // Biz() returns a pointer that may be null, so the test stops here before its fields are read.
    ASSERT_NE(gone.error().Biz(), nullptr) << gone.error().Text();
    EXPECT_EQ(gone.error().Biz()->Code, 4035);
    EXPECT_EQ(gone.error().Biz()->Message, "nas user not exist");
  }

  // Any other failure of the name lookup: no name, no error.
  sim_->Reload(SimConfig(kUsers,
                         "faults:\n  - {service: com.vesk.usersrv, method: getUserName, action: fail, "
                         "errno: 5, errmsg: busy}\n"));
  // The name of user 2 has not been asked for in this test, so the call reaches the failing method
  // and is not answered from the cache. Success with an empty name means that the lookup failed;
  // the reason is in the log alone.
  auto failed = users.GetUserName(2);
  ASSERT_TRUE(failed) << failed.error().Text();
  EXPECT_EQ(*failed, "");
  // The log gives the platform uid 1001 and not the local id 2.
  EXPECT_NE(ErrorLog().find("nas uid: 1001"), std::string::npos);
}

}  // namespace
}  // namespace manager_test
