// Tags, tag links and smart categories against a photo.db made by the real
// schema scripts.
#include <gtest/gtest.h>

#include <algorithm>
#include <barrier>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/storage/dao/user_photo_category.h"
#include "core/storage/dao/user_photo_tag.h"
#include "core/storage/dao/user_tag.h"
#include "listing_fixture.h"

namespace {

using dao::UserPhotoCategoryDao;
using dao::UserPhotoTagDao;
using dao::UserTagDao;
using entity::UserTag;

// Each test writes rows through the DAOs or the seeding helpers, reads them back through the DAO
// under test, and uses raw SQL counts where the stored state itself matters. The inputs are chosen
// so that ties, absent ids, other users' rows and links without a photo would change the result if
// handled wrongly. Large inputs of 1600 and 3001 ids check that calls given long lists still act
// on every row. Ids come from the inserts, so rows must be created before the expectations that
// name them.
class Tags : public storagetest::ListingTest {
 protected:
  // Returns the first column of the first row. A failed query or an empty result gives -1, which
  // no real count or id equals.
  int64_t Count(const std::string& sql) {
    auto n = hubdb::QueryRows<int64_t>(Photo(), sql);
    return n && !n->empty() ? (*n)[0] : -1;
  }
  // The tests use the Id of the returned tag, so they rely on Create storing the new key in t.
  UserTag Make(const std::string& name, int64_t useTime, int64_t userId = 1) {
    UserTag t;
    t.UserId = userId;
    t.Name = name;
    t.UseTime = useTime;
    UserTagDao.Create(t);
    return t;
  }
  static std::vector<std::string> Names(const std::vector<UserTag>& tags) {
    std::vector<std::string> out;
    for (const auto& t : tags) out.push_back(t.Name);
    return out;
  }
};

TEST_F(Tags, SearchCapsATextAtTwentyAndAnEmptyTextAtTheLimit) {
  // Use times run from 0 to 4 with five tags each, so the order within a use time depends on the
  // tie-break by id.
  for (int i = 0; i < 25; ++i) Make("cat" + std::to_string(i), i % 5);
  Make("dog", 100);
  Make("cat-other-user", 100, 2);
  // The search ignores case. With a text given, the limit of 3 has no effect: 20 of the 25 matches
  // come back.
  auto found = UserTagDao.SearchByUserIdAndName(1, "CAT", 3);
  ASSERT_EQ(found.size(), 20u);
  for (size_t i = 1; i < found.size(); ++i) {
    bool ordered = found[i - 1].UseTime > found[i].UseTime ||
                   (found[i - 1].UseTime == found[i].UseTime && found[i - 1].Id < found[i].Id);
    EXPECT_TRUE(ordered) << i;
  }
  // With an empty text the limit does hold. dog leads with 100, then come the tags with use time 4
  // in id order: cat4, cat9, and cat14 is cut off.
  auto recent = UserTagDao.SearchByUserIdAndName(1, "", 3);
  EXPECT_EQ(Names(recent), (std::vector<std::string>{"dog", "cat4", "cat9"}));
  // 25 cats and dog make 26: the other user's tag is left out, and the cap of 20 does not apply to
  // an empty text.
  EXPECT_EQ(UserTagDao.SearchByUserIdAndName(1, "", 100).size(), 26u);
  EXPECT_EQ(Names(UserTagDao.ListByUserId(1)).front(), "dog");
  ASSERT_TRUE(UserTagDao.SelectByUserIdAndName(1, "cat3"));
  EXPECT_FALSE(UserTagDao.SelectByUserIdAndName(2, "cat3"));
}

TEST_F(Tags, ReadsByIdsNamesAndAcrossUsers) {
  // Two users each own a tag named "a", so a read by name has to filter by user while a read by id
  // does not.
  UserTag a = Make("a", 0), b = Make("b", 0), other = Make("a", 0, 2);
  std::vector<int64_t> ids{a.Id, b.Id, other.Id};
  EXPECT_EQ(UserTagDao.ListByIds(ids).rows.size(), 3u);
  // A name without a tag is passed over and yields no entry.
  std::vector<std::string> names{"a", "zzz"};
  auto byName = UserTagDao.ListByNames(1, names);
  ASSERT_EQ(byName.size(), 1u);
  EXPECT_EQ(byName[0].Id, a.Id);
  // Shared albums carry their owners' tags: no user filter.
  auto map = UserTagDao.MapTagNameByUserIdAndIds(ids);
  EXPECT_EQ(map, (std::map<int64_t, std::string>{{a.Id, "a"}, {b.Id, "b"}, {other.Id, "a"}}));
}

TEST_F(Tags, StatListsAnUnusedTagWithZero) {
  auto ups = Seed({{}, {}});
  int64_t used = Tag("used", ups);
  // This tag has no links, so a statistic that started from the links would lose it.
  int64_t unused = Tag("unused", std::vector<int64_t>{});
  auto stat = UserTagDao.StatTagUserId(1);
  std::sort(stat.begin(), stat.end(), [](auto& x, auto& y) { return x.Id < y.Id; });
  EXPECT_EQ(stat, (std::vector<bo::UserTagStat>{{used, "used", 0, 2}, {unused, "unused", 0, 0}}));
}

TEST_F(Tags, UseTimeOverManyFragmentsSumsTheRows) {
  std::vector<UserTag> tags(3001);
  // UpdatedAt starts at 1 so that the range check further down can tell a fresh stamp from the
  // inserted value.
  for (int i = 0; i < 3001; ++i) tags[i] = {.UserId = 1, .Name = "t" + std::to_string(i), .UpdatedAt = 1};
  ASSERT_TRUE(hubdb::InsertBatch(Photo(), std::span<UserTag>(tags), 500));
  std::vector<int64_t> ids;
  for (auto& t : tags) ids.push_back(t.Id);
  ids.push_back(999999);  // no such tag
  auto when = std::chrono::system_clock::time_point(std::chrono::milliseconds(1718000000123));
  // 3002 ids go in and 3001 comes back: the result is the number of rows changed over all
  // fragments, and the absent id adds nothing.
  EXPECT_EQ(UserTagDao.BatchUpdateUseTimeByIds(ids, when), 3001);
  EXPECT_EQ(Count("select count(1) from user_tag where use_time = 1718000000123"), 3001);
  // updated_at gets the mapper's stamp in seconds.
  EXPECT_EQ(Count("select count(1) from user_tag where updated_at between 1000000000 and 9999999999"), 3001);
  UserTagDao.DeleteByIds(ids);
  EXPECT_EQ(Count("select count(1) from user_tag"), 0);
}

TEST_F(Tags, EightThreadsCreatingOneNameShareOneRow) {
  // Each thread writes only its own slot, so no lock is needed. A failed call leaves -1, which the
  // comparison at the end catches.
  std::vector<int64_t> got(8, -1);
  // The barrier releases all eight threads together, so that their creates overlap instead of
  // running one after another.
  std::barrier start(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      auto t = UserTagDao.CreateIfNotExist({.UserId = 1, .Name = "x"});
      if (t) got[i] = t->Id;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(Count("select count(1) from user_tag where name = 'x'"), 1);
  int64_t id = Count("select id from user_tag where name = 'x'");
  for (int64_t g : got) EXPECT_EQ(g, id);
}

TEST_F(Tags, LinksInsertRecoverListAndDelete) {
  auto ups = SeedMany(1600, {});
  UserTag a = Make("a", 0), b = Make("b", 0);
  std::vector<entity::UserPhotoTag> links;
  for (int64_t up : ups) links.push_back({.UserPhotoId = up, .TagId = a.Id});
  // ups[0] now carries both tags, which makes 1601 links over 1600 user photos.
  links.push_back({.UserPhotoId = ups[0], .TagId = b.Id});
  UserPhotoTagDao.BatchInsert(links);
  EXPECT_EQ(Count("select count(1) from user_photo_tag"), 1601);
  // Just two distinct millisecond stamps are expected over 1601 rows, so a stamp is shared by many
  // rows and not taken for each.
  EXPECT_EQ(Count("select count(distinct created_at) from user_photo_tag where created_at > 1000000000000"), 2);
  auto byUp = UserPhotoTagDao.ListByUserPhotoIds(ups);
  EXPECT_FALSE(byUp.err);
  EXPECT_EQ(byUp.rows.size(), 1601u);
  std::vector<int64_t> tagB{b.Id};
  auto onlyB = UserPhotoTagDao.ListByTagIds(tagB);
  ASSERT_EQ(onlyB.size(), 1u);
  EXPECT_EQ(UserPhotoTagDao.ListByTagIdsUserPhotoIds(tagB, ups).size(), 1u);
  std::vector<int64_t> both{a.Id, b.Id};
  // The first two user photos give two links to a and one to b, hence 3.
  EXPECT_EQ(UserPhotoTagDao.ListByTagIdsUserPhotoIds(both, std::span(ups).first(2)).size(), 3u);

  // Delete the link and restore it as it was.
  entity::UserPhotoTag saved = onlyB[0];
  std::vector<int64_t> gone{saved.Id};
  UserPhotoTagDao.BatchDeleteByIds(gone);
  EXPECT_TRUE(UserPhotoTagDao.ListByTagIds(tagB).empty());
  std::vector<entity::UserPhotoTag> back{saved};
  UserPhotoTagDao.BatchRecover(back);
  auto restored = UserPhotoTagDao.ListByTagIds(tagB);
  ASSERT_EQ(restored.size(), 1u);
  EXPECT_EQ(restored[0], saved);

  UserPhotoTagDao.DeleteByUserPhotoIds(ups);
  EXPECT_EQ(Count("select count(1) from user_photo_tag"), 0);
}

TEST_F(Tags, CategoriesSkipStoredRowsAndCountLivePhotosOnly) {
  // Three live user photos exist; the last record below points to 9999, which is none of them.
  auto ups = Seed({{}, {}, {}});
  std::vector<entity::UserPhotoCategory> recs{
      {.UserId = 1, .UserPhotoId = ups[0], .CategoryName = "cat", .MainCategoryName = "animal", .Distance = 0.5},
      {.UserId = 1, .UserPhotoId = ups[1], .CategoryName = "cat", .MainCategoryName = "animal", .Distance = 0.2},
      {.UserId = 1, .UserPhotoId = ups[2], .CategoryName = "dog", .MainCategoryName = "animal", .Distance = 0.9},
      {.UserId = 1, .UserPhotoId = ups[2], .CategoryName = "sea", .MainCategoryName = "scene", .Distance = 0.1},
      {.UserId = 1, .UserPhotoId = 9999, .CategoryName = "cat", .MainCategoryName = "animal", .Distance = 0.0}};
  UserPhotoCategoryDao.CreateInBatch(recs);
  auto stored = hubdb::QueryRows<entity::UserPhotoCategory>(Photo(), "select * from user_photo_category order by id");
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->size(), 5u);
  // Stored rows again (by id), and a repeat of (user photo, category) with
  // another distance: both skipped, nothing changes.
  auto again = *stored;
  again.push_back({.UserId = 1, .UserPhotoId = ups[0], .CategoryName = "cat", .Distance = 7});
  UserPhotoCategoryDao.CreateInBatch(again);
  auto after = hubdb::QueryRows<entity::UserPhotoCategory>(Photo(), "select * from user_photo_category order by id");
  ASSERT_TRUE(after);
  ASSERT_EQ(after->size(), 5u);
  // Distance shows that the 7 was not written, and UpdatedAt that the stored rows were not even
  // touched.
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ((*after)[i].Distance, (*stored)[i].Distance);
    EXPECT_EQ((*after)[i].UpdatedAt, (*stored)[i].UpdatedAt);
  }
  // Nearest first, cut at 2: 9999 at 0.0, then ups[1] at 0.2, while ups[0] at 0.5 drops out. This
  // listing does not check that the photo exists.
  EXPECT_EQ(UserPhotoCategoryDao.ListUserPhotoIdsByUserIdCategoryName(1, "cat", 2),
            (std::vector<int64_t>{9999, ups[1]}));
  // cat has three rows but counts 2, since 9999 has no user photo. The last field stays 0 in this
  // statistic.
  EXPECT_EQ(UserPhotoCategoryDao.StatUserCategoryByUserId(1),
            (std::vector<bo::UserPhotoCategoryStat>{{"cat", 2, 0}, {"dog", 1, 0}, {"sea", 1, 0}}));
  // Here the last field names the live photo with the smallest distance: ups[1] for cat, although
  // 9999 is nearer. sea belongs to scene and is absent. The sort makes the check independent of
  // the returned order.
  auto animal = UserPhotoCategoryDao.StatUserCategoryByUserIdMainCategory(1, "animal");
  std::sort(animal.begin(), animal.end(), [](auto& x, auto& y) { return x.CategoryName < y.CategoryName; });
  EXPECT_EQ(animal, (std::vector<bo::UserPhotoCategoryStat>{{"cat", 2, ups[1]}, {"dog", 1, ups[2]}}));
  // Deleting by user also removes the row for 9999, so nothing depends on the photo being there.
  UserPhotoCategoryDao.DeleteByUserId(1);
  EXPECT_EQ(Count("select count(1) from user_photo_category"), 0);
}

}  // namespace
