/*
 * Stores, deletes and reads the categories given to user photos, all through SQL on the photo
 * database. Inserts go out in chunks with an error check after each one, while the reads hand
 * their SQL to the row mapper, which fills a local vector. Both statistics join user_photo; the
 * plain id listing reads the category table alone.
 */
#include "core/storage/dao/user_photo_category.h"

#include <algorithm>
#include <string>

#include "core/storage/dao/failure.h"
#include "core/storage/dao/handles.h"
#include "hubdb/common.h"
#include "hubdb/mapper.h"

namespace dao {

using entity::UserPhotoCategory;

namespace {

// Bounds the placeholders of one statement: 500 rows of 8 columns bind 4000 values. SQLite rejects
// a statement above its variable limit, so weigh a larger chunk or an added column against that.
constexpr size_t kRowsPerInsert = 500;
constexpr std::string_view kInsertHead =
    "INSERT INTO user_photo_category (id, user_id, user_photo_id, category_name, main_category_name, distance, "
    "created_at, updated_at) VALUES ";

}  // namespace

void UserPhotoCategoryStore::CreateInBatch(std::span<const UserPhotoCategory> recs) const {
  // Read once, so all records without a time in this call share one value, across chunks too.
  int64_t now = hubdb::NowSeconds();
  // 1200 records go out as 500, 500 and 200; an empty span runs no SQL. A failed chunk throws
  // before later ones are tried.
  for (size_t start = 0; start < recs.size(); start += kRowsPerInsert) {
    auto part = recs.subspan(start, std::min(kRowsPerInsert, recs.size() - start));
    std::string sql(kInsertHead);
    hubdb::Args args;
    args.reserve(part.size() * 8);
    for (size_t i = 0; i < part.size(); ++i) {
      const UserPhotoCategory& r = part[i];
      sql += i ? ",(?,?,?,?,?,?,?,?)" : "(?,?,?,?,?,?,?,?)";
      // A zero id lets the database assign one.
      args.push_back(r.Id ? hubdb::ToArg(r.Id) : hubdb::Arg{});
      args.push_back(hubdb::ToArg(r.UserId));
      args.push_back(hubdb::ToArg(r.UserPhotoId));
      args.push_back(hubdb::ToArg(r.CategoryName));
      args.push_back(hubdb::ToArg(r.MainCategoryName));
      args.push_back(hubdb::ToArg(r.Distance));
      args.push_back(hubdb::ToArg(r.CreatedAt ? r.CreatedAt : now));
      args.push_back(hubdb::ToArg(r.UpdatedAt ? r.UpdatedAt : now));
    }
    panicIfDBError(PhotoClient().Exec(sql + " ON CONFLICT DO NOTHING", args));
  }
}

void UserPhotoCategoryStore::DeleteByUserId(int64_t userId) const {
  panicIfDBError(PhotoClient().Exec("delete from user_photo_category where user_id = ?", hubdb::MakeArgs(userId)));
}

std::vector<int64_t> UserPhotoCategoryStore::ListUserPhotoIdsByUserIdCategoryName(int64_t userId,
                                                                                  std::string_view categoryName,
                                                                                  int64_t limit) const {
  std::vector<int64_t> ids;
  hubdb::QueryRowsWithClient(PhotoClient(), ids,
                             "select user_photo_id from user_photo_category where user_id = ? and category_name = ? "
                             "order by distance limit ?",
                             userId, categoryName, limit);
  return ids;
}

std::vector<bo::UserPhotoCategoryStat> UserPhotoCategoryStore::StatUserCategoryByUserId(int64_t userId) const {
  std::vector<bo::UserPhotoCategoryStat> rows;
  hubdb::QueryRowsWithClient(PhotoClient(), rows,
                             "select upc.category_name, count(1) as cnt from user_photo_category upc "
                             "inner join user_photo up on up.id = upc.user_photo_id where upc.user_id = ? "
                             "group by 1 order by cnt desc",
                             userId);
  return rows;
}

std::vector<bo::UserPhotoCategoryStat> UserPhotoCategoryStore::StatUserCategoryByUserIdMainCategory(
    int64_t userId, std::string_view mainCategory) const {
  std::vector<bo::UserPhotoCategoryStat> rows;
  // The window functions repeat the same count and closest photo on each row of a category, and
  // DISTINCT folds those rows into one: three rows become one with cnt 3. The SQL sets no order
  // for the categories.
  hubdb::QueryRowsWithClient(
      PhotoClient(), rows,
      "select DISTINCT upc.category_name, count(1) OVER (PARTITION BY upc.category_name) as cnt, "
      "FIRST_VALUE(upc.user_photo_id) OVER (PARTITION BY upc.category_name ORDER BY distance ASC) "
      "as min_distance_user_photo_id from user_photo_category upc "
      "inner join user_photo up on up.id = upc.user_photo_id "
      "where upc.user_id = ? and upc.main_category_name = ?",
      userId, mainCategory);
  return rows;
}

}  // namespace dao
