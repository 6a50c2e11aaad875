// Photo-vector shards and prompt vectors on the real vector server: where
// rows go, the searches against a brute-force L2 answer, placeholders,
// deletes, and bad input.
#include "core/storage/vectordb/user_photo_vector.h"

#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <set>

#include "core/storage/vectordb/category_prompt_vector.h"
#include "vectordb/vector_fixture.h"

namespace {

using vectordb::UserPhotoVectorEntity;
using namespace vectortest;

class PhotoVectors : public VectorTablesTest {
 protected:
  // Photos 1..n, one vector each, plus a second one for every tenth.
  std::vector<UserPhotoVectorEntity> Load(vectordb::UserPhotoVectorStore& store, int64_t user, int64_t n,
                                          unsigned seed) {
    // For n = 300 this makes 330 vectors. Items 0 to 299 go to photos 1 to 300, and items 300 to
    // 329 to photos 1, 11, 21 and so on up to 291, so exactly the photos whose id ends in 1 have
    // two rows.
    auto vecs = Clustered(n + n / 10, 1024, 12, seed);
    std::vector<UserPhotoVectorEntity> items;
    for (int64_t i = 0; i < n + n / 10; ++i) {
      UserPhotoVectorEntity e;
      e.UserPhotoId = i < n ? i + 1 : (i - n) * 10 + 1;
      e.Vector = vecs[i];
      items.push_back(e);
    }
    store.CreateWithItems(user, items);
    // The items are returned so that the tests can work out the expected answers from the same
    // data.
    return items;
  }
  // The reference: each photo at its smallest distance within `threshold`.
  static std::vector<Hit> BruteForce(const std::vector<UserPhotoVectorEntity>& items, const Vec& q, double threshold,
                                     int64_t exclude = -1) {
    std::map<int64_t, double> best;
    for (const auto& e : items) {
      // Rows without a vector have no distance, so they are skipped here as the searches must skip
      // them.
      if (!e.Vector || e.UserPhotoId == exclude) continue;
      double d = L2(q, *e.Vector);
      if (d >= threshold) continue;
      // emplace keeps an existing entry, so for a photo seen before the smaller of the two
      // distances is stored. A photo with vectors at 3.0 and 2.0 is listed once, at 2.0.
      auto [it, fresh] = best.emplace(e.UserPhotoId, d);
      if (!fresh) it->second = std::min(it->second, d);
    }
    std::vector<Hit> out;
    for (auto [id, d] : best) out.push_back({id, d});
    return out;
  }
  static double RefDistance(const std::vector<UserPhotoVectorEntity>& items, const Vec& q, int64_t id) {
    // An id without a vector keeps this huge value, so a search that returns such a photo cannot
    // pass the distance comparison.
    double best = 1e300;
    for (const auto& e : items) {
      if (e.UserPhotoId == id && e.Vector) best = std::min(best, L2(q, *e.Vector));
    }
    return best;
  }
};

TEST_F(PhotoVectors, ThreeShardsHoldTheirPhotosAndSearchMergesThem) {
  // The setting must be in place before the store first asks for it, as a store keeps the shard
  // count it has read.
  hubconfig::SetForTest("app.vectordb.user_photo_shard", "3");
  vectordb::UserPhotoVectorStore store;
  const int64_t user = 2;
  // The shard is the photo id modulo the shard count: 7 % 3 = 1. The name is worked out before any
  // table has been made.
  EXPECT_EQ(store.ShardTable(user, 7), "user_photo_vector_2_1");
  auto items = Load(store, user, 300, 5);
  for (int s = 0; s < 3; ++s) ASSERT_TRUE(TableExists("user_photo_vector_2_" + std::to_string(s)));
  EXPECT_EQ(Count("SELECT count(*) FROM user_photo_vector_2_1 WHERE user_photo_id = 7"), 1);
  EXPECT_EQ(Count("SELECT count(*) FROM user_photo_vector_2_1 WHERE user_photo_id % 3 != 1"), 0);
  // 300 photos and 30 second vectors. Together with the modulo check above, the sum shows that no
  // row was lost or stored twice.
  EXPECT_EQ(Rows("user_photo_vector_2_0") + Rows("user_photo_vector_2_1") + Rows("user_photo_vector_2_2"), 330);
  std::map<std::string, std::string> defs;
  for (const auto& row : Sql("SELECT indexname, indexdef FROM pg_indexes WHERE tablename = 'user_photo_vector_2_0'")) {
    defs[row[0].c_str()] = row[1].c_str();
  }
  EXPECT_NE(defs["user_photo_vector_2_0_vector"].find("USING hnsw (vector vector_l2_ops) WITH (m='5', ef_construction='10')"),
            std::string::npos);
  EXPECT_NE(defs["user_photo_vector_2_0_user_photo_id"].find("USING btree (user_photo_id)"), std::string::npos);

  auto queries = Clustered(4, 1024, 12, 5);  // the same centres as the photos
  for (const auto& q : queries) {
    // Far beyond the distances in this data, so only the limit cuts the result.
    const double threshold = 1e9;
    auto want = Nearest(BruteForce(items, q, threshold), 5);
    auto got = store.Search(user, q, 5, threshold);
    ExpectSameRanking<vectordb::Item>(got, want, [](const vectordb::Item& i) { return i.BizId; },
                                      [&](int64_t id) { return RefDistance(items, q, id); });
    for (const auto& item : got) EXPECT_NEAR(item.Distance, RefDistance(items, q, item.BizId), 1e-3);

    // A threshold that lets a few through; no global cut for the id search.
    auto near = BruteForce(items, q, want.back().distance + 1e-3);
    auto ids = store.SearchUserPhotoIds(user, q, 100, want.back().distance + 1e-3);
    // Compared as a set: this search collects ids from the separate tables, and no order among
    // them is relied on.
    std::set<int64_t> want_ids, got_ids(ids.begin(), ids.end());
    for (auto h : near) want_ids.insert(h.id);
    EXPECT_EQ(got_ids, want_ids);
    EXPECT_EQ(store.SearchUserPhotoIds(user, q, 2, threshold).size(), 6u) << "at most 2 from each of 3 tables";

    // Similar photos of the nearest one.
    // A photo with one vector, so the reference vector is that one.
    const int64_t photo = std::find_if(want.begin(), want.end(), [](const Hit& h) { return h.id % 10 != 1; })->id;
    const Vec& ref = *std::find_if(items.begin(), items.end(), [&](const auto& e) { return e.UserPhotoId == photo; })->Vector;
    std::vector<Hit> others;
    for (const auto& e : items) {
      // One entry for each row, not for each photo: this search is compared row by row, so a photo
      // with two near vectors may take two of the eight places.
      if (e.UserPhotoId != photo) others.push_back({e.UserPhotoId, L2(ref, *e.Vector)});
    }
    auto similar = store.SearchSimilarByUserPhotoId(user, photo, 8, threshold);
    ASSERT_EQ(similar.size(), 8u);
    std::sort(others.begin(), others.end(), [](const Hit& a, const Hit& b) { return a.distance < b.distance; });
    std::vector<Hit> rows(others.begin(), others.begin() + 8);
    std::vector<std::pair<int64_t, int>> sim;
    // The comparison reads only the id; the zero merely fills the pair.
    for (int64_t id : similar) sim.push_back({id, 0});
    ExpectSameRanking<std::pair<int64_t, int>>(sim, rows, [](const auto& p) { return p.first; },
                                               [&](int64_t id) {
                                                 // For a photo with two rows the nearer one counts,
                                                 // and an id outside the list, such as the query
                                                 // photo itself, gets the huge value and fails.
                                                 double best = 1e300;
                                                 for (const auto& o : others) {
                                                   if (o.id == id) best = std::min(best, o.distance);
                                                 }
                                                 return best;
                                               });
  }
  EXPECT_TRUE(store.SearchSimilarByUserPhotoId(user, 9999, 8, 1e9).empty()) << "a photo without a vector";

  // Placeholders: counted, listed, and left out of the searches.
  const std::optional<Vec> two_nulls[] = {std::nullopt, std::nullopt};
  // Photo 7 now has three rows, two of them placeholders, and photo 8 has two rows with one
  // placeholder. Since 7 % 3 = 1 and 8 % 3 = 2, they lie in different shards.
  store.CreateInBatch(user, 7, two_nulls);
  store.CreateInBatch(user, 8, std::span(two_nulls, 1));
  EXPECT_EQ(Count("SELECT count(*) FROM user_photo_vector_2_1 WHERE user_photo_id = 7 AND vector IS NULL"), 2);
  EXPECT_EQ(store.ListUserPhotoNullVectorIds(user, 7).size(), 2u);
  EXPECT_EQ(store.CountNotNullByUserPhotoId(user, 7), 1);
  // The last argument is the least number of rows a photo must have. The result gives the photo
  // id, all its rows and its placeholder rows, here 7, 3 and 2.
  auto stats = store.StatUserNullVectorByUserId(user, 3);
  ASSERT_EQ(stats.size(), 1u) << "photo 8 has 2 rows";
  EXPECT_EQ(stats[0], (bo::UserPhotoVectorStat{7, 3, 2}));
  // With 2 as the minimum photo 8 joins in. Photo 11 also has two rows but no placeholder, so it
  // stays out. The rows come from several tables, hence the sort before comparing.
  auto both = store.StatUserNullVectorByUserId(user, 2);
  std::sort(both.begin(), both.end(), [](auto& a, auto& b) { return a.UserPhotoId < b.UserPhotoId; });
  EXPECT_EQ(both, (std::vector<bo::UserPhotoVectorStat>{{7, 3, 2}, {8, 2, 1}}));
  const int64_t counted[] = {7, 11, 12, 9999};
  auto counts = store.StatUserPhotoIdsVectorCount(user, counted);
  std::map<int64_t, int64_t> by_photo;
  for (const auto& c : counts) by_photo[c.UserPhotoId] = c.Count;
  // Placeholders count here, so photo 7 has 3. Photo 9999 has no rows and gets no entry at all,
  // not a zero.
  EXPECT_EQ(by_photo, (std::map<int64_t, int64_t>{{7, 3}, {11, 2}, {12, 1}}));

  // Deleting placeholder rows by their ids, and photos by theirs.
  auto nulls = store.ListUserPhotoNullVectorIds(user, 7);
  store.DeleteByUserIdUserPhotoIdIds(user, 7, nulls);
  // Only the listed row ids go: the photo's real vector must still be there afterwards.
  EXPECT_TRUE(store.ListUserPhotoNullVectorIds(user, 7).empty());
  EXPECT_EQ(store.CountNotNullByUserPhotoId(user, 7), 1);
  auto range = store.ListExistsUserPhotoIdsByRange(user, 5, 10);
  // Both ends of the range belong to it, and the ids come from all three shards, so they are
  // compared as a set.
  EXPECT_EQ(std::set<int64_t>(range.begin(), range.end()), (std::set<int64_t>{5, 6, 7, 8, 9, 10}));
  // 5, 6 and 7 give remainders 2, 0 and 1, so this delete has to reach every shard.
  const int64_t doomed[] = {5, 6, 7};
  store.DeleteInBatch(user, doomed);
  range = store.ListExistsUserPhotoIdsByRange(user, 5, 10);
  EXPECT_EQ(std::set<int64_t>(range.begin(), range.end()), (std::set<int64_t>{8, 9, 10}));
  auto first = store.SelectFirstNotNullByUserPhotoId(user, 9);
  ASSERT_TRUE(first && first->Vector);
  // Photo 9 is item 8, as the items start at photo 1, and it has a single vector, so there is only
  // one possible answer.
  EXPECT_EQ(*first->Vector, *items[8].Vector) << "read back exactly";
  EXPECT_FALSE(store.SelectFirstNotNullByUserPhotoId(user, 7));

  // The user clean-up empties the shard tables and keeps them.
  store.DeleteByUserId(user);
  for (int s = 0; s < 3; ++s) {
    ASSERT_TRUE(TableExists("user_photo_vector_2_" + std::to_string(s)));
    EXPECT_EQ(Rows("user_photo_vector_2_" + std::to_string(s)), 0);
  }
  EXPECT_FALSE(store.SelectFirstNotNull(user));
}

TEST_F(PhotoVectors, WithoutTheSettingOneTableHoldsEveryPhoto) {
  vectordb::UserPhotoVectorStore store;
  const int64_t user = 6;
  EXPECT_EQ(store.ShardCount(), 1);
  hubconfig::SetForTest("app.vectordb.user_photo_shard", "3");
  // The count was read by the call before the setting changed. Had it followed the change, photos
  // stored under one count would be looked for in another table.
  EXPECT_EQ(store.ShardCount(), 1) << "read once";
  auto items = Load(store, user, 120, 6);
  EXPECT_TRUE(TableExists("user_photo_vector_6_0"));
  EXPECT_FALSE(TableExists("user_photo_vector_6_1"));
  // 120 photos and 12 second vectors, all in shard 0.
  EXPECT_EQ(Rows("user_photo_vector_6_0"), 132);
  auto q = Clustered(1, 1024, 12, 6)[0];
  auto want = Nearest(BruteForce(items, q, 1e9), 5);
  auto got = store.Search(user, q, 5, 1e9);
  ExpectSameRanking<vectordb::Item>(got, want, [](const vectordb::Item& i) { return i.BizId; },
                                    [&](int64_t id) { return RefDistance(items, q, id); });
  auto first = store.SelectFirstNotNull(user);
  ASSERT_TRUE(first);
  EXPECT_GT(first->Id, 0);
  EXPECT_TRUE(first->Vector);

  // A count of zero or less cannot be used as a divisor for picking a shard, so it falls back to
  // 1. A new store is made each time because an existing one keeps its count.
  for (const char* v : {"0", "-2"}) {
    hubconfig::SetForTest("app.vectordb.user_photo_shard", v);
    EXPECT_EQ(vectordb::UserPhotoVectorStore().ShardCount(), 1) << v;
  }
}

TEST_F(PhotoVectors, BadInputIsRefusedAndNothingIsWritten) {
  vectordb::UserPhotoVectorStore store;
  const int64_t user = 7;
  Vec good = Clustered(1, 1024, 1, 7)[0], nan = good, inf = good;
  nan[3] = std::numeric_limits<float>::quiet_NaN();
  inf[1023] = -std::numeric_limits<float>::infinity();
  // One element short, one too many, a NaN, a negative infinity in the last place, and an empty
  // vector. The empty one is refused and not taken for a placeholder, which is written as nullopt.
  const Vec bad[] = {Vec(1023, 0.1f), Vec(1025, 0.1f), nan, inf, Vec()};
  for (const Vec& v : bad) {
    // The good vector comes first, so a store that wrote rows before checking the whole batch
    // would leave one behind for photo 1.
    std::vector<std::optional<Vec>> batch = {good, v};
    EXPECT_THROW(store.CreateInBatch(user, 1, batch), hubmodel::Error);
    std::vector<UserPhotoVectorEntity> items(2);
    items[0].UserPhotoId = 1;
    items[0].Vector = good;
    items[1].UserPhotoId = 2;
    items[1].Vector = v;
    EXPECT_THROW(store.CreateWithItems(user, items), hubmodel::Error);
    EXPECT_THROW(store.Search(user, v, 5, 1e9), hubmodel::Error);
    EXPECT_THROW(store.SearchUserPhotoIds(user, v, 5, 1e9), hubmodel::Error);
    EXPECT_THROW(vectordb::CategoryPromptVectorDao.Create("bad vector", v), hubmodel::Error);
  }
  // Covers both ways of writing, since each failed batch held a good vector for photo 1.
  EXPECT_EQ(store.CountNotNullByUserPhotoId(user, 1), 0);

  // Empty id lists: empty answers, nothing deleted.
  store.CreateInBatch(user, 1, std::vector<std::optional<Vec>>{good});
  store.DeleteInBatch(user, {});
  store.DeleteByUserIdUserPhotoIdIds(user, 1, {});
  EXPECT_TRUE(store.StatUserPhotoIdsVectorCount(user, {}).empty());
  EXPECT_EQ(store.CountNotNullByUserPhotoId(user, 1), 1);

  // Reads that make no table.
  EXPECT_TRUE(store.ListUserPhotoNullVectorIds(8, 1).empty());
  EXPECT_FALSE(store.SelectFirstNotNullByUserPhotoId(8, 1));
  store.DeleteByUserIdUserPhotoIdIds(8, 1, std::vector<int64_t>{1});
  EXPECT_FALSE(TableExists("user_photo_vector_8_0"));

  // An unreachable server.
  hubconfig::SetForTest("app.storage.data", dir_.string() + "/no such dir");
  EXPECT_THROW(store.Search(user, good, 5, 1e9), hubmodel::Error);
  EXPECT_THROW(vectordb::CategoryPromptVectorDao.ListAll(), hubmodel::Error);
}

TEST_F(PhotoVectors, PromptVectorsKeepQuotesAndVectorsExactly) {
  auto& dao = vectordb::CategoryPromptVectorDao;
  auto vecs = Clustered(3, 1024, 3, 8);
  // Both kinds of quotes, a backslash and a piece of SQL: pasted into a statement unescaped, this
  // would break it or drop the table. It must be stored and found again character by character.
  const std::string quotes = "'\"'' \\' \"); DROP TABLE category_prompt_vector; --'";
  // Clearing comes first because the table may not exist yet; this call creates it as well.
  dao.DeleteAll();
  EXPECT_TRUE(TableExists("category_prompt_vector"));
  dao.Create(quotes, vecs[0]);
  dao.Create("a cat on a sofa", vecs[1]);
  auto got = dao.SelectByPrompt(quotes);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Prompt, quotes);
  EXPECT_EQ(got->Vector, vecs[0]);
  EXPECT_EQ(got->Id, 0) << "the statement reads no id";
  EXPECT_FALSE(dao.SelectByPrompt("a dog"));
  EXPECT_THROW(dao.Create(quotes, vecs[2]), hubmodel::Error) << "prompts are unique";
  // The explicit length of 8 keeps the zero byte and the text after it. PostgreSQL text cannot
  // hold a zero byte, so the prompt must be refused and not cut to its first three letters.
  EXPECT_THROW(dao.Create(std::string("nul\0byte", 8), vecs[2]), hubmodel::Error);
  auto all = dao.ListAll();
  // Two rows also show that neither refused prompt left anything behind.
  ASSERT_EQ(all.size(), 2u);
  EXPECT_GT(all[0].Id, 0);
  // Collected in a set because the listing's order is not relied on.
  std::set<std::string> prompts{all[0].Prompt, all[1].Prompt};
  EXPECT_EQ(prompts, (std::set<std::string>{quotes, "a cat on a sofa"}));
  std::map<std::string, std::string> defs;
  for (const auto& row : Sql("SELECT indexname, indexdef FROM pg_indexes WHERE tablename = 'category_prompt_vector'")) {
    defs[row[0].c_str()] = row[1].c_str();
  }
  EXPECT_NE(defs["category_prompt_vector_prompt"].find("CREATE UNIQUE INDEX"), std::string::npos);
  EXPECT_NE(defs["category_prompt_vector_vector"].find("USING hnsw (vector vector_l2_ops) WITH (m='5', ef_construction='10')"),
            std::string::npos);
  dao.DeleteAll();
  EXPECT_TRUE(dao.ListAll().empty());
}

}  // namespace
