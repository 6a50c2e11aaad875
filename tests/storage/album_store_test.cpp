// The album, grant and share-link stores against photo.db from the real
// schema scripts: duplicate names, statistics over members, sort texts from
// outside, prefix patterns and the expiry of links.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "album_fixture.h"
#include "core/storage/dao/clock.h"
#include "core/storage/dao/share_link.h"
#include "core/storage/dao/user_album.h"
#include "core/storage/dao/user_album_grant.h"
#include "hubdb/errors.h"
#include "hubdb/sqlite.h"
#include "hubmodel/bizerror/bizerror.h"

namespace {

using dao::UserAlbumDao;

// The helpers hold no state; the database and the error log come through the base fixture. Tests
// that count the whole table rely on starting without albums.
class AlbumStore : public storagetest::AlbumLibraryTest {
 protected:
  // Builds a record that is not yet stored. NamePinyin is left unset, so the first test can see
  // that Create fills it in.
  static entity::UserAlbum Album(const std::string& name, int64_t userId) {
    entity::UserAlbum a;
    a.Name = name;
    a.UserId = userId;
    a.Source = "user";
    return a;
  }
  // Keeps the order of the rows, so comparing against a literal list checks the sort as well as
  // the members.
  static std::vector<int64_t> Ids(const std::vector<bo::UserAlbum>& rows) {
    std::vector<int64_t> ids;
    for (const auto& r : rows) ids.push_back(r.Id);
    return ids;
  }
  static size_t Lines(const std::string& text, const std::string& needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
  }
};

// A name is taken per user: user 1 cannot hold "旅行" twice, while user 2 can create it. A refused
// write comes back as the business error, leaves the table as it was and logs one line.
TEST_F(AlbumStore, TakenNameGives4014AndWritesNothing) {
  entity::UserAlbum first = Album("旅行", 1);
  int64_t before = dao::currentTime();
  ASSERT_TRUE(UserAlbumDao.Create(first));
  EXPECT_GT(first.Id, 0);
  EXPECT_EQ(first.NamePinyin, "lvxing");
  EXPECT_GE(first.CreatedAt, before);  // milliseconds

  entity::UserAlbum again = Album("旅行", 1);
  auto st = UserAlbumDao.Create(again);
  ASSERT_FALSE(st);
  ASSERT_NE(st.error().Biz(), nullptr);
  EXPECT_EQ(*st.error().Biz(), hubmodel::bizerror::ErrAlbumNameExists);
  EXPECT_EQ(st.error().Text(), "已存在同名相册，请重新命名");
  EXPECT_EQ(again.Id, 0);
  EXPECT_EQ(Count("SELECT count(*) FROM user_album"), 1);
  EXPECT_EQ(Lines(ErrorLog(), "Album already exist:err"), 1u);

  entity::UserAlbum other = Album("旅行", 2);
  EXPECT_TRUE(UserAlbumDao.Create(other));

  // Renames: onto its own name succeeds, onto another album's fails unchanged.
  entity::UserAlbum second = Album("家", 1);
  ASSERT_TRUE(UserAlbumDao.Create(second));
  // Writing a row's own name back does not clash, because a unique key compares a row with the
  // others and not with itself.
  EXPECT_TRUE(UserAlbumDao.UpdateNameById(first.Id, "旅行", "lvxing"));
  auto taken = UserAlbumDao.UpdateNameById(second.Id, "旅行", "lvxing");
  ASSERT_FALSE(taken);
  EXPECT_EQ(*taken.error().Biz(), hubmodel::bizerror::ErrAlbumNameExists);
  auto setting = UserAlbumDao.UpdateSettingById(second.Id, "旅行", "lvxing", "2020-01-01", 1, 2);
  ASSERT_FALSE(setting);
  EXPECT_EQ(*setting.error().Biz(), hubmodel::bizerror::ErrAlbumNameExists);
  EXPECT_EQ(UserAlbumDao.SelectByAlbumId(second.Id)->Name, "家");
  // The log adds up over the test: the refused Create and the two refused updates leave one line
  // each, which makes three, and the successful calls add none.
  EXPECT_EQ(Lines(ErrorLog(), "Album already exist"), 3u);

  ASSERT_TRUE(UserAlbumDao.UpdateSettingById(second.Id, "宝宝", "baobao", "2020-01-01", 1, 2));
  auto baby = UserAlbumDao.SelectByUserIdAlbumName(1, "宝宝");
  ASSERT_TRUE(baby);
  EXPECT_EQ(baby->Birthday, "2020-01-01");
  EXPECT_EQ(baby->Category, 1);
  EXPECT_EQ(baby->DisplayType, 2);
  EXPECT_GE(baby->ModTime, before);
  EXPECT_EQ(baby->UpdatedAt, baby->ModTime);
}

TEST_F(AlbumStore, IsUniqueConstraintError) {
  auto unique = Photo().Exec("INSERT INTO user_album (name, user_id) VALUES ('a', 1), ('a', 1)");
  ASSERT_FALSE(unique);
  // SQLite words a primary key clash as "UNIQUE constraint failed" too and marks the difference in
  // its extended result code, so the false expected for this case cannot come from a text match
  // alone.
  auto primary = Photo().Exec("INSERT INTO user_folder (id) VALUES (1), (1)");
  ASSERT_FALSE(primary);
  auto notnull = Photo().Exec("INSERT INTO share_link (name) VALUES ('x')");
  ASSERT_FALSE(notnull);
  struct Case {
    const char* what;
    hubmodel::Status st;
    bool want;
  };
  // Adding context with Wrap must not hide the constraint error, and a Status that holds no error
  // must give false.
  std::vector<Case> cases = {
      {"unique key", hubmodel::Fail(unique.error()), true},
      {"wrapped unique key", hubmodel::Fail(hubmodel::Error::Wrap(unique.error(), "create")), true},
      {"primary key", hubmodel::Fail(primary.error()), false},
      {"not null", hubmodel::Fail(notnull.error()), false},
      {"text only", hubmodel::Fail(hubmodel::Error("x: UNIQUE constraint failed: t.c")), true},
      {"other text", hubmodel::Fail(hubmodel::Error("disk I/O error")), false},
      {"no error", hubmodel::Status(), false},
  };
  for (const auto& c : cases) EXPECT_EQ(dao::IsUniqueConstraintError(c.st), c.want) << c.what;
}

TEST_F(AlbumStore, StatisticsAndDateOrder) {
  int64_t a = AddAlbum(1, "a");  // members of 2020 and 2022, one video, one member without photo
  int64_t b = AddAlbum(1, "b");  // a member of 2021
  int64_t empty = AddAlbum(1, "c");
  int64_t first = AddMember(a, AddUserPhoto(1, "2022:01:01 00:00:00"));
  AddMember(a, AddUserPhoto(1, "2020:01:01 00:00:00", "video"));
  // No photo stands behind this entry, so it adds to neither count, yet its date still moves the
  // album's start back from 2020 to 2019.
  AddMember(a, AddEntry(1, 999999, "2019:01:01 00:00:00"));
  AddMember(b, AddUserPhoto(1, "2021:06:01 00:00:00"));

  auto stat = UserAlbumDao.StatByAlbumId(a);
  ASSERT_TRUE(stat);
  EXPECT_EQ(stat->FirstAlbumUserPhotoId, first);
  EXPECT_EQ(stat->PhotoCount, 1);
  EXPECT_EQ(stat->VideoCount, 1);
  EXPECT_EQ(stat->StartDateTime, "2019:01:01 00:00:00");
  EXPECT_EQ(stat->EndDateTime, "2022:01:01 00:00:00");

  // An existing album without members gives zeros and empty dates, while the unknown id 12345
  // below gives no result, so a caller can tell the two apart.
  auto none = UserAlbumDao.StatByAlbumId(empty);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->PhotoCount, 0);
  EXPECT_EQ(none->VideoCount, 0);
  EXPECT_EQ(none->FirstAlbumUserPhotoId, 0);
  EXPECT_EQ(none->StartDateTime, "");
  EXPECT_EQ(none->EndDateTime, "");
  EXPECT_FALSE(UserAlbumDao.StatByAlbumId(12345));

  // Ascending by the earliest member date, the empty album first; descending
  // by the latest, the empty album last.
  EXPECT_EQ(Ids(UserAlbumDao.StatByUserIdSource(1, "user", "date_time", "asc", 0, 10)),
            (std::vector<int64_t>{empty, a, b}));
  // Descending is not the reverse of ascending, since the date compared changes: a leads b with
  // 2019 before 2021 going up and with 2022 after 2021 going down.
  EXPECT_EQ(Ids(UserAlbumDao.StatByUserIdSource(1, "user", "date_time", "desc", 0, 10)),
            (std::vector<int64_t>{a, b, empty}));
  // The last two arguments are offset and limit: skipping one row of {a, b, empty} and taking one
  // leaves b.
  EXPECT_EQ(Ids(UserAlbumDao.StatByUserIdSource(1, "user", "date_time", "desc", 1, 1)), (std::vector<int64_t>{b}));
  std::vector<int64_t> ids{b, empty, a};
  EXPECT_EQ(Ids(UserAlbumDao.StatByAlbumIds(ids, "date_time", "asc", 0, 10)), (std::vector<int64_t>{empty, a, b}));
  EXPECT_TRUE(UserAlbumDao.StatByAlbumIds({}, "date_time", "asc", 0, 10).empty());
  auto only = Ids(UserAlbumDao.StatOnlyByAlbumIds(ids));
  std::sort(only.begin(), only.end());
  EXPECT_EQ(only, (std::vector<int64_t>{a, b, empty}));
}

// Of the four albums one is listed at first. The others stay out for different reasons: link by
// its category, legacy by its NULL category and shared by its source.
TEST_F(AlbumStore, ShareLinkAndNullCategoriesAreNotListed) {
  int64_t plain = AddAlbum(1, "plain");
  int64_t link = AddAlbum(1, "link", 2);
  int64_t legacy = AddAlbum(1, "legacy");
  AddAlbum(1, "shared", 0, "share");
  // In SQL a comparison with NULL is not true, so such a row drops out of a category filter. The
  // old stamp of 5 makes the later check on updated_at prove a write.
  ASSERT_TRUE(Photo().Exec("UPDATE user_album SET category = NULL, updated_at = 5 WHERE id = ?", hubdb::MakeArgs(legacy)));

  EXPECT_EQ(Ids(UserAlbumDao.StatByUserIdSource(1, "user", "album_name", "asc", 0, 10)),
            (std::vector<int64_t>{plain}));
  // This update stamps in seconds, whereas other album stamps are compared with milliseconds. A
  // millisecond value would be about a thousand times larger and break the upper bound below.
  int64_t before = hubdb::NowSeconds();
  EXPECT_EQ(UserAlbumDao.UpdateNullCategoryToZero(), 1);
  EXPECT_EQ(Ids(UserAlbumDao.StatByUserIdSource(1, "user", "album_name", "asc", 0, 10)),
            (std::vector<int64_t>{legacy, plain}));
  int64_t stamped = Count("SELECT updated_at FROM user_album WHERE id = " + std::to_string(legacy));
  EXPECT_GE(stamped, before);
  EXPECT_LT(stamped, before + 100);  // seconds

  std::vector<int64_t> both{plain, link};
  ASSERT_TRUE(UserAlbumDao.BatchDeleteShareLinkAlbumByIds(both));
  EXPECT_TRUE(UserAlbumDao.SelectByAlbumId(plain));
  EXPECT_FALSE(UserAlbumDao.SelectByAlbumId(link));
  ASSERT_TRUE(UserAlbumDao.BatchDeleteShareLinkAlbumByIds({}));
  EXPECT_EQ(Count("SELECT count(*) FROM user_album"), 3);
}

// Sort keys and directions as a client might send them: the statement only
// ever sees the table's columns and "asc"/"desc".
TEST_F(AlbumStore, HostileSortTextsGiveAFixedOrder) {
  // The older album's dates enclose the newer one's, so it comes first both by start ascending
  // (2020 before 2021) and by end descending (2023 after 2022).
  int64_t older = AddAlbum(1, "b");  // 2020..2023
  int64_t newer = AddAlbum(1, "a");  // 2021..2022
  AddMember(older, AddUserPhoto(1, "2020:01:01 00:00:00"));
  AddMember(older, AddUserPhoto(1, "2023:01:01 00:00:00"));
  AddMember(newer, AddUserPhoto(1, "2021:01:01 00:00:00"));
  AddMember(newer, AddUserPhoto(1, "2022:01:01 00:00:00"));
  std::vector<int64_t> byStartAsc{older, newer}, byEndDesc{older, newer}, byNameDesc{older, newer},
      byNameAsc{newer, older};
  struct Case {
    std::string key, dir;
    std::vector<int64_t> want;
  };
  // An unknown key falls back to the date, and a direction other than the exact text "asc" means
  // descending. So "ASC" sorts the names from b to a, and the empty pair puts the latest end
  // first.
  std::vector<Case> cases = {
      {"asc; DROP TABLE user_album", "asc", byStartAsc},
      {"date_time", "asc; DROP TABLE user_album", byEndDesc},
      {"album_name", "ASC", byNameDesc},
      {"album_name", "asc", byNameAsc},
      {"", "", byEndDesc},
      {"ua.id desc --", "asc", byStartAsc},
      {"name_pinyin", "desc", byEndDesc},
      {"album_name", "asc, (select 1)", byNameDesc},
  };
  std::vector<int64_t> ids{older, newer};
  for (const auto& c : cases) {
    EXPECT_EQ(Ids(UserAlbumDao.StatByUserIdSource(1, "user", c.key, c.dir, 0, 10)), c.want) << c.key << " " << c.dir;
    EXPECT_EQ(Ids(UserAlbumDao.StatByAlbumIds(ids, c.key, c.dir, 0, 10)), c.want) << c.key << " " << c.dir;
  }
  EXPECT_EQ(Count("SELECT count(*) FROM user_album"), 2);
}

TEST_F(AlbumStore, PrefixMatchesLiterally) {
  // "50xoff" and "500" are the decoys: with the wildcards unescaped, the prefixes "50_" and "50%"
  // would match them as well.
  for (const char* name : {"50%off", "50_off", "50xoff", "500", "it's", "a\\b", "ab", "A\\B"}) AddAlbum(1, name);
  AddAlbum(2, "50%off");
  struct Case {
    std::string prefix;
    std::vector<std::string> want;
  };
  std::vector<Case> cases = {
      {"50%", {"50%off"}},
      {"50_", {"50_off"}},
      {"it'", {"it's"}},
      {"a\\", {"A\\B", "a\\b"}},  // LIKE ignores ASCII case
      {"zz", {}},
      {"", {"50%off", "500", "50_off", "50xoff", "A\\B", "a\\b", "ab", "it's"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    for (const auto& a : UserAlbumDao.PrefixSelectByUserIdAlbumName(1, c.prefix)) got.push_back(a.Name);
    // Sorts by byte value, as the expected lists are written: '%' before '0' before '_', and
    // capitals before small letters.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, c.want) << c.prefix;
  }
}

TEST_F(AlbumStore, ListsAndColumnUpdates) {
  int64_t own = AddAlbum(1, "own");
  int64_t share = AddAlbum(1, "granted", 0, "share");
  AddAlbum(2, "other");
  int64_t up = AddUserPhoto(1, "2020:01:01 00:00:00");
  AddMember(own, up, 100);
  AddMember(share, up, 200);

  EXPECT_EQ(UserAlbumDao.ListByUserId(1).size(), 2u);
  auto owned = UserAlbumDao.ListByOwnerUserId(1);
  ASSERT_EQ(owned.size(), 1u);
  EXPECT_EQ(owned[0].Id, own);
  std::vector<int64_t> ids{share, 999};
  auto listed = UserAlbumDao.ListByIds(ids);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].Name, "granted");
  EXPECT_EQ(listed[0].UserId, 1);
  EXPECT_TRUE(UserAlbumDao.ListByIds({}).empty());
  EXPECT_EQ(*UserAlbumDao.ListAlbumIdsByUserPhotoId(up), (std::vector<int64_t>{share, own}));

  int64_t before = dao::currentTime();
  EXPECT_EQ(UserAlbumDao.UpdateSharedById(own, 1, 777), 1);
  EXPECT_EQ(UserAlbumDao.UpdatePosterById(own, 5), 1);
  // ModTime keeps the value passed in although a source update follows, while UpdatedAt takes the
  // clock's time.
  EXPECT_EQ(UserAlbumDao.UpdateModTimeById(own, 888), 1);
  EXPECT_EQ(UserAlbumDao.UpdateSourceById(own, "share"), 1);
  EXPECT_EQ(UserAlbumDao.UpdateSourceById(12345, "share"), 0);
  auto row = UserAlbumDao.SelectByUserIdAlbumId(1, own);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->Shared, 1);
  EXPECT_EQ(row->ShareModTime, 777);
  EXPECT_EQ(row->PosterAlbumUserPhotoId, 5);
  EXPECT_EQ(row->ModTime, 888);
  EXPECT_EQ(row->Source, "share");
  EXPECT_GE(row->UpdatedAt, before);  // milliseconds
  EXPECT_FALSE(UserAlbumDao.SelectByUserIdAlbumId(2, own));
  // By now both albums have the source "share", so finding one row shows that this list goes by
  // the Shared flag.
  auto shared = UserAlbumDao.ListByUserIdShared(1, 1);
  ASSERT_EQ(shared.size(), 1u);
  EXPECT_EQ(shared[0].Id, own);

  EXPECT_EQ(UserAlbumDao.DeleteById(own), 1);
  EXPECT_EQ(UserAlbumDao.DeleteById(own), 0);
}

TEST_F(AlbumStore, GrantsInStatementsOf500) {
  std::vector<entity::UserAlbumGrant> grants;
  // The remainders fix the later numbers for i from 0 to 1200: 601 even values go to album 1 as
  // "read", 600 odd ones to album 2 as "add", and 401 multiples of three are of type "group".
  for (int i = 0; i < 1201; ++i) {
    grants.push_back({.AlbumId = 1 + i % 2, .Type = i % 3 ? "user" : "group", .Permission = i % 2 ? "add" : "read",
                      .TargetId = i});
  }
  auto statements = TraceStatements([&] { dao::UserAlbumGrantDao.BatchCreate(grants); });
  // 1201 rows at 500 a statement make 500, 500 and 201. Matching the start of the text keeps other
  // traced statements out of the count.
  EXPECT_EQ(std::count_if(statements.begin(), statements.end(),
                          [](const std::string& s) { return s.starts_with("INSERT INTO user_album_grant"); }),
            3);
  std::vector<int64_t> ids;
  // BatchCreate writes the new ids back into the caller's records. They must be distinct across
  // the three statements; the sort comes first because std::unique compares neighbours.
  for (const auto& g : grants) ids.push_back(g.Id);
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(std::unique(ids.begin(), ids.end()), ids.end());
  EXPECT_GT(ids.front(), 0);
  EXPECT_EQ(Count("SELECT count(*) FROM user_album_grant"), 1201);

  auto one = dao::UserAlbumGrantDao.ListByAlbumId(1);
  EXPECT_EQ(one.size(), 601u);
  EXPECT_EQ(one[0].AlbumId, 0);  // not selected
  EXPECT_EQ(dao::UserAlbumGrantDao.ListByAlbumIdPermission(2, "add").size(), 600u);
  std::vector<int64_t> albums{1, 2};
  auto both = dao::UserAlbumGrantDao.ListByAlbumIds(albums);
  EXPECT_EQ(both.size(), 1201u);
  EXPECT_NE(both[0].AlbumId, 0);
  EXPECT_TRUE(dao::UserAlbumGrantDao.ListByAlbumIds({}).empty());
  EXPECT_EQ(dao::UserAlbumGrantDao.ListByType("group").size(), 401u);
  // Target 1 belongs to a "user" grant, as 1 % 3 is not zero, and 5000 was never granted anything.
  std::vector<int64_t> targets{0, 1, 3, 5000};
  EXPECT_EQ(dao::UserAlbumGrantDao.ListByTypeTargetIds("group", targets).size(), 2u);  // 0 and 3
  EXPECT_EQ(dao::UserAlbumGrantDao.BatchDeleteByAlbumId(1), 601);
  EXPECT_EQ(Count("SELECT count(*) FROM user_album_grant"), 600);
}

TEST_F(AlbumStore, ShareLinks) {
  int64_t now = hubdb::NowSeconds();
  auto make = [&](const std::string& name, int64_t owner, int64_t album, int64_t validTo) {
    entity::ShareLink l{.Name = name, .ShareId = "s-" + name, .Owner = owner, .AlbumId = album, .ValidTo = validTo};
    EXPECT_TRUE(dao::shareLinkDao.Create(l));
    EXPECT_GT(l.CreateTime, 1'000'000'000'000'000'000);  // nanoseconds
    return l;
  };
  auto expired = make("b", 1, 10, now - 100);
  // ValidTo 0 means no expiry. A bare comparison with the present time would count this link as
  // expired, so ListInvalid must leave it out.
  auto forever = make("a", 1, 10, 0);
  auto later = make("c", 1, 11, now + 1000);
  auto expiredOther = make("d", 1, 11, now - 5);
  make("e", 2, 10, now - 100);

  auto ids = [](const hubmodel::Result<std::vector<entity::ShareLink>>& r) {
    std::vector<int64_t> out;
    EXPECT_TRUE(r);
    if (r) {
      for (const auto& l : *r) out.push_back(l.Id);
    }
    return out;
  };
  auto sorted = [](std::vector<int64_t> v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  // Album 0 stands for any album. Link "e" has expired too but belongs to user 2. The ids are
  // sorted because the order is not being checked.
  EXPECT_EQ(sorted(ids(dao::shareLinkDao.ListInvalid(1, 0))), (std::vector<int64_t>{expired.Id, expiredOther.Id}));
  EXPECT_EQ(ids(dao::shareLinkDao.ListInvalid(1, 11)), (std::vector<int64_t>{expiredOther.Id}));

  EXPECT_EQ(ids(dao::shareLinkDao.ListShareLinksByUser(1, 0, "name", "asc", 0, 0)),
            (std::vector<int64_t>{forever.Id, expired.Id, later.Id, expiredOther.Id}));
  EXPECT_EQ(ids(dao::shareLinkDao.ListShareLinksByUser(1, 0, "name", "ASC", 0, 0)),
            (std::vector<int64_t>{expiredOther.Id, later.Id, expired.Id, forever.Id}));
  // The unknown key falls back to the order of creation; skipping one of b, a, c, d and taking two
  // leaves a and c.
  EXPECT_EQ(ids(dao::shareLinkDao.ListShareLinksByUser(1, 0, "create_time; DROP TABLE share_link", "asc", 1, 2)),
            (std::vector<int64_t>{forever.Id, later.Id}));
  EXPECT_EQ(ids(dao::shareLinkDao.ListShareLinksByUser(1, 10, "", "", 0, 0)),
            (std::vector<int64_t>{forever.Id, expired.Id}));

  entity::ShareLink change = later;
  change.Name = "renamed";
  // An AlbumId of 0 leaves the stored album alone, so 11 is still there after the update, while
  // Name and ValidTo are overwritten. The non-zero 12 of the second update replaces it.
  change.AlbumId = 0;
  change.ValidTo = 5;
  ASSERT_TRUE(dao::shareLinkDao.Update(change));
  auto got = dao::shareLinkDao.GetByID(later.Id);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->Name, "renamed");
  EXPECT_EQ((*got)->AlbumId, 11);
  EXPECT_EQ((*got)->ValidTo, 5);
  change.AlbumId = 12;
  ASSERT_TRUE(dao::shareLinkDao.Update(change));
  EXPECT_EQ((*dao::shareLinkDao.GetByID(later.Id))->AlbumId, 12);

  // An unknown id is a successful query with an empty inner value, whereas an unknown ShareId
  // below is the error ErrRecordNotFound.
  auto missing = dao::shareLinkDao.GetByID(99999);
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
  auto byShare = dao::shareLinkDao.GetByShareId("s-a");
  ASSERT_TRUE(byShare);
  EXPECT_EQ(byShare->Id, forever.Id);
  auto noShare = dao::shareLinkDao.GetByShareId("nope");
  ASSERT_FALSE(noShare);
  EXPECT_TRUE(noShare.error().Is(hubdb::ErrRecordNotFound()));

  std::vector<int64_t> some{expired.Id, 99999};
  EXPECT_EQ(ids(dao::shareLinkDao.ListByIds(some)), (std::vector<int64_t>{expired.Id}));
  EXPECT_TRUE(ids(dao::shareLinkDao.ListByIds({})).empty());
  EXPECT_TRUE(ids(dao::shareLinkDao.ListByAlbumIds({})).empty());
  std::vector<int64_t> album10{10};
  EXPECT_EQ(ids(dao::shareLinkDao.ListByAlbumIds(album10)).size(), 3u);
  ASSERT_TRUE(dao::shareLinkDao.DeleteByAlbumIDs({}));
  ASSERT_TRUE(dao::shareLinkDao.BatchDeleteByIDs({}));
  EXPECT_EQ(Count("SELECT count(*) FROM share_link"), 5);
  // Removes b, a and e. The delete by ids then finds b already gone and 99999 unknown, which is no
  // failure, so c and d remain.
  ASSERT_TRUE(dao::shareLinkDao.DeleteByAlbumIDs(album10));
  ASSERT_TRUE(dao::shareLinkDao.BatchDeleteByIDs(some));
  EXPECT_EQ(Count("SELECT count(*) FROM share_link"), 2);
}

}  // namespace
