// The strategy settings of file operations and uploads against a photo.db
// made by the real schema scripts, and the media-category statistics cache.
#include <gtest/gtest.h>

#include <barrier>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/service/media_category_service.h"
#include "core/service/user_config_service.h"
#include "hubdb/common.h"
#include "hubdb/hubdb.h"
#include "storage/storage_fixture.h"

namespace {

using service::userConfig;

// The strategy tests read through userConfig, as the program does, and check the effect in the
// user_config table itself. Store puts a row there before the first read, and Values shows what
// the table holds afterwards, so a test can tell a returned default from a stored one. The cache
// test further down needs no database and stands outside this fixture.
class UserSettingsTest : public storagetest::LibraryTest {
 protected:
  // Returns all matching rows and not just the first, so a duplicate shows up as a longer vector
  // and a missing row as an empty one.
  std::vector<std::string> Values(int64_t userId, const std::string& key) const {
    std::vector<std::string> v;
    hubdb::QueryRowsWithClient(hubdb::Client(*photo_), v, "SELECT v FROM user_config WHERE user_id = ? AND k = ?",
                               userId, key);
    return v;
  }
  void Store(int64_t userId, const std::string& key, const std::string& value) const {
    ASSERT_TRUE(hubdb::Client(*photo_).ExecBatch("INSERT INTO user_config (user_id, k, v) VALUES (" +
                                                 std::to_string(userId) + ", '" + key + "', '" + value + "')"));
  }
};

TEST_F(UserSettingsTest, AStrategyReadsWhatIsStoredAndStoresItsDefaultWhenNothingIs) {
  struct Case {
    const char* name;
    const char* key;
    // No value means no row at all; an empty string means a row holding "". The last case needs
    // the difference: a stored "" is an answer and must not turn into "ignore".
    std::optional<std::string> stored;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"overwrite, nothing stored", "overwrite_strategy", std::nullopt, ""},
      {"overwrite, stored", "overwrite_strategy", "overwrite", "overwrite"},
      {"repeat, nothing stored", "repeat_strategy", std::nullopt, "ignore"},
      {"repeat, stored", "repeat_strategy", "keep", "keep"},
      {"repeat, stored empty", "repeat_strategy", "", ""},
  };
  int64_t userId = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A read may store a default, so each case works on a user of its own, 1 to 5, and can't see
    // an earlier case's row.
    ++userId;
    if (c.stored) Store(userId, c.key, *c.stored);
    auto read = [&] {
      return std::string(c.key) == "overwrite_strategy" ? userConfig.getOverwriteStrategyConfig(userId)
                                                        : userConfig.getRepeatStrategyConfig(userId);
    };
    EXPECT_EQ(read(), c.want);
    EXPECT_EQ(read(), c.want) << "a second read answers the same";
    // This holds for the empty default too: after reading an unset overwrite strategy there is one
    // row with "".
    EXPECT_EQ(Values(userId, c.key), std::vector<std::string>{c.want}) << "one row, holding the answer";
  }
}

TEST_F(UserSettingsTest, FirstReadsAtOnceLeaveOneRow) {
  constexpr int kReaders = 8;
  std::barrier start(kReaders);
  std::vector<std::thread> readers;
  std::vector<std::string> got(kReaders);
  for (int i = 0; i < kReaders; ++i) {
    readers.emplace_back([&, i] {
      // Releases the readers together, so that several may find no row and try to store the
      // default at the same time.
      start.arrive_and_wait();
      got[i] = userConfig.getRepeatStrategyConfig(7);
    });
  }
  for (std::thread& t : readers) t.join();
  for (const std::string& g : got) EXPECT_EQ(g, "ignore");
  EXPECT_EQ(Values(7, "repeat_strategy"), std::vector<std::string>{"ignore"});
}

TEST(MediaCategoryCacheTest, AFlushDropsTheUsersAnswerAndZeroDropsEveryAnswer) {
  // Held by reference, because the flush below must act on the same cache object that this test
  // fills.
  auto& cache = service::MediaCategoryCache();
  const service::MediaCategoryList answer = {{.Id = 5, .Category = 1, .UUID = "u", .Count = 2}};
  EXPECT_EQ(service::MediaCategoryCacheKey(12), "media_category_12");
  for (int64_t user : {1, 2, 3}) {
    cache.Set(service::MediaCategoryCacheKey(user), answer, service::kMediaCategoryLifetime);
  }

  service::flushMediaCategoryCache(2);
  // Get gives an optional, so comparing it with the answer also fails when the entry is gone.
  EXPECT_EQ(cache.Get("media_category_1"), answer);
  EXPECT_FALSE(cache.Get("media_category_2").has_value());
  EXPECT_EQ(cache.Get("media_category_3"), answer);

  service::flushMediaCategoryCache(0);
  EXPECT_FALSE(cache.Get("media_category_1").has_value());
  EXPECT_FALSE(cache.Get("media_category_3").has_value());
  EXPECT_EQ(cache.Count(), 0u);
}

}  // namespace
