#pragma once
// A library with photos, user photos and albums seeded row by row, for the
// album and folder store tests.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>
#include <vector>

#include "core/storage/entity/album.h"
#include "core/storage/entity/photo.h"
#include "core/storage/entity/user_photo.h"
#include "hubdb/common.h"
#include "hubdb/mapper.h"
#include "storage_fixture.h"

namespace storagetest {

class AlbumLibraryTest : public LibraryTest {
 protected:
  hubdb::Client Photo() { return hubdb::Client(*photo_); }

  int64_t Count(const std::string& sql) {
    std::vector<int64_t> n;
    hubdb::QueryRowsWithClient(Photo(), n, sql);
    return n.empty() ? -1 : n[0];
  }

  // A photo row and the user's entry for it; returns the user photo id.
  int64_t AddUserPhoto(int64_t userId, const std::string& date, const std::string& category = "photo",
                       const std::string& name = "") {
    entity::Photo p;
    p.FilePath = "/vol1/1000/p/" + std::to_string(++seq_) + ".jpg";
    p.FileDir = "/vol1/1000/p";
    p.FileName = name.empty() ? std::to_string(seq_) + ".jpg" : name;
    p.DateTime = date;
    p.Category = category;
    p.UUID = "uuid-" + std::to_string(seq_);
    std::vector<entity::Photo> photos{p};
    EXPECT_TRUE(hubdb::InsertBatch(Photo(), std::span<entity::Photo>(photos), 1));
    return AddEntry(userId, photos[0].Id, date);
  }

  // A user photo for `photoId` (which may name no photo row).
  int64_t AddEntry(int64_t userId, int64_t photoId, const std::string& date) {
    std::vector<entity::UserPhoto> ups(1);
    ups[0].UserId = userId;
    ups[0].PhotoId = photoId;
    ups[0].DateTime = date;
    ups[0].Source = "folder";
    ups[0].CreatedAt = 1000 + seq_;
    EXPECT_TRUE(hubdb::InsertBatch(Photo(), std::span<entity::UserPhoto>(ups), 1));
    return ups[0].Id;
  }

  // An album row written directly (not through the store under test).
  int64_t AddAlbum(int64_t userId, const std::string& name, int64_t category = 0, const std::string& source = "user") {
    entity::UserAlbum a;
    a.UserId = userId;
    a.Name = name;
    a.NamePinyin = name;
    a.Category = category;
    a.Source = source;
    EXPECT_TRUE(hubdb::Insert(Photo(), a));
    return a.Id;
  }

  int64_t AddMember(int64_t albumId, int64_t userPhotoId, int64_t createdAt = 0, const std::string& source = "self") {
    std::vector<entity::AlbumUserPhoto> m(1);
    m[0].AlbumId = albumId;
    m[0].UserPhotoId = userPhotoId;
    m[0].Source = source;
    m[0].CreatedAt = createdAt ? createdAt : 1;
    EXPECT_TRUE(hubdb::InsertBatch(Photo(), std::span<entity::AlbumUserPhoto>(m), 1));
    return m[0].Id;
  }

  // Every statement text the connection prepares while `fn` runs.
  template <class Fn>
  std::vector<std::string> TraceStatements(Fn&& fn) {
    std::vector<std::string> seen;
    auto trace = [&](bool on) {
      ASSERT_TRUE(Photo().WithConn([&](hubdb::Conn& c) -> hubmodel::Status {
        sqlite3_trace_v2(c.raw(), on ? SQLITE_TRACE_STMT : 0, on ? &Collect : nullptr, on ? &seen : nullptr);
        return {};
      }));
    };
    trace(true);
    fn();
    trace(false);
    return seen;
  }

  // The details of EXPLAIN QUERY PLAN for `sql`, one text.
  std::string Plan(const std::string& sql) {
    std::string out;
    EXPECT_TRUE(Photo().WithConn([&](hubdb::Conn& c) -> hubmodel::Status {
      sqlite3_stmt* s = nullptr;
      if (sqlite3_prepare_v2(c.raw(), ("EXPLAIN QUERY PLAN " + sql).c_str(), -1, &s, nullptr) != SQLITE_OK) {
        return hubmodel::Fail(hubmodel::Error(sqlite3_errmsg(c.raw())));
      }
      while (sqlite3_step(s) == SQLITE_ROW) out += std::string(reinterpret_cast<const char*>(sqlite3_column_text(s, 3))) + "\n";
      sqlite3_finalize(s);
      return {};
    }));
    return out;
  }

 private:
  static int Collect(unsigned, void* ctx, void* stmt, void*) {
    const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(stmt));
    if (sql) static_cast<std::vector<std::string>*>(ctx)->push_back(sql);
    return 0;
  }
  int seq_ = 0;
};

}  // namespace storagetest
