#pragma once
// Seeding for the face, person and recycle-bin store tests: photos with
// their user photos, faces and persons written through the mapper, a trace
// of the statements the one photo.db connection runs, and a trigger that
// fails the statements touching one row.

#include <sqlite3.h>

#include <gtest/gtest.h>

#include <cctype>
#include <span>
#include <string>
#include <vector>

#include "core/storage/entity/face.h"
#include "core/storage/entity/person.h"
#include "core/storage/entity/photo.h"
#include "core/storage/entity/recycle_bin.h"
#include "core/storage/entity/user_photo.h"
#include "hubdb/common.h"
#include "hubdb/mapper.h"
#include "storage_fixture.h"

namespace storagetest {

// Every statement photo.db's connection starts while it lives, with its
// arguments written in; the programs of triggers are left out.
class StatementTrace {
 public:
  explicit StatementTrace(hubdb::Db& db) : db_(db) { Enable(true); }
  ~StatementTrace() { Enable(false); }
  StatementTrace(const StatementTrace&) = delete;
  StatementTrace& operator=(const StatementTrace&) = delete;

  const std::vector<std::string>& Statements() const { return ran_; }
  // The statements that begin with `head` (case-insensitive).
  std::vector<std::string> Starting(std::string_view head) const {
    std::vector<std::string> out;
    for (const auto& s : ran_) {
      if (s.size() >= head.size() && std::equal(head.begin(), head.end(), s.begin(), [](char a, char b) {
            return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
          })) {
        out.push_back(s);
      }
    }
    return out;
  }
  // The number of values in the first parenthesised list after " in " of
  // `sql` (case-insensitive); -1 without one.
  static int InListSize(const std::string& sql) {
    std::string lower(sql);
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    size_t at = lower.find(" in (");
    if (at == std::string::npos) return -1;
    size_t close = lower.find(')', at);
    std::string list = lower.substr(at + 5, close - at - 5);
    if (list == "null") return 0;
    int n = 1;
    for (char c : list) n += c == ',';
    return n;
  }

 private:
  static int OnStatement(unsigned, void* ctx, void* stmt, void* text) {
    if (std::string_view(static_cast<const char*>(text)).starts_with("--")) return 0;  // a trigger's program
    char* sql = sqlite3_expanded_sql(static_cast<sqlite3_stmt*>(stmt));
    if (sql) static_cast<std::vector<std::string>*>(ctx)->emplace_back(sql);
    sqlite3_free(sql);
    return 0;
  }
  void Enable(bool on) {
    auto st = hubdb::Client(db_).WithConn([&](hubdb::Conn& c) -> hubmodel::Status {
      sqlite3_trace_v2(c.raw(), on ? SQLITE_TRACE_STMT : 0, on ? &OnStatement : nullptr, &ran_);
      return {};
    });
    EXPECT_TRUE(st);
  }
  hubdb::Db& db_;
  std::vector<std::string> ran_;
};

class PeopleTest : public LibraryTest {
 protected:
  static constexpr int64_t kUser = 7;

  struct Shot {
    int64_t photoId = 0;
    int64_t userPhotoId = 0;
  };

  // One photo of `category` per call with a user photo of `user`.
  Shot AddShot(const std::string& category = "photo", int64_t user = kUser) {
    return AddShots(1, category, user).at(0);
  }
  std::vector<Shot> AddShots(int n, const std::string& category = "photo", int64_t user = kUser) {
    std::vector<entity::Photo> photos(n);
    for (auto& p : photos) {
      p.FilePath = "/vol1/1000/Photos/" + std::to_string(++files_) + (category == "video" ? ".mp4" : ".jpg");
      p.FileDir = "/vol1/1000/Photos";
      p.Category = category;
    }
    EXPECT_TRUE(hubdb::InsertBatch(*photo_, std::span<entity::Photo>(photos), 500));
    std::vector<entity::UserPhoto> ups(n);
    for (int i = 0; i < n; ++i) {
      ups[i].PhotoId = photos[i].Id;
      ups[i].UserId = user;
    }
    EXPECT_TRUE(hubdb::InsertBatch(*photo_, std::span<entity::UserPhoto>(ups), 500));
    std::vector<Shot> out;
    for (int i = 0; i < n; ++i) out.push_back({photos[i].Id, ups[i].Id});
    return out;
  }

  int64_t AddPerson(const std::string& name, int64_t status = 0, int64_t user = kUser) {
    entity::Person p;
    p.UserId = user;
    p.Name = name;
    p.Status = status;
    EXPECT_TRUE(hubdb::Insert(*photo_, p));
    return p.Id;
  }

  int64_t AddFace(int64_t userPhotoId, int64_t personId, int64_t source = 0, int64_t user = kUser) {
    entity::Face f;
    f.UserPhotoId = userPhotoId;
    f.UserId = user;
    f.PersonId = personId;
    f.Source = source;
    f.Bbox = "10,20,30,40";
    f.RelativeBbox = "0.1,0.2,0.3,0.4";
    EXPECT_TRUE(hubdb::Insert(*photo_, f));
    return f.Id;
  }

  // One unbound face on each of the user photos; their ids in that order.
  std::vector<int64_t> AddLonelyFaces(const std::vector<int64_t>& userPhotoIds) {
    std::vector<entity::Face> faces(userPhotoIds.size());
    for (size_t i = 0; i < faces.size(); ++i) {
      faces[i].UserPhotoId = userPhotoIds[i];
      faces[i].UserId = kUser;
    }
    EXPECT_TRUE(hubdb::InsertBatch(*photo_, std::span<entity::Face>(faces), 500));
    std::vector<int64_t> ids;
    for (const auto& f : faces) ids.push_back(f.Id);
    return ids;
  }
  static std::vector<int64_t> UserPhotoIdsOf(const std::vector<Shot>& shots) {
    std::vector<int64_t> out;
    for (const auto& s : shots) out.push_back(s.userPhotoId);
    return out;
  }

  entity::Face FaceRow(int64_t id) {
    entity::Face f;
    EXPECT_TRUE(hubdb::QueryOneWithClient(*photo_, f, "SELECT * FROM face WHERE id = ?", id)) << id;
    return f;
  }

  int64_t Count(const std::string& sql) {
    int64_t n = -1;
    hubdb::QueryOneWithClient(*photo_, n, sql);
    return n;
  }

  // Removes the user photo row, as binning or deleting a photo does.
  void DropUserPhoto(int64_t userPhotoId) {
    ASSERT_TRUE(hubdb::Run(*photo_, "DELETE FROM user_photo WHERE id = ?", userPhotoId));
  }

  // Makes every statement that deletes or updates a row of `table` whose
  // `column` is `value` fail with "injected".
  void FailOn(const std::string& table, const std::string& op, const std::string& column, int64_t value) {
    const std::string row = op == "DELETE" ? "old." : "new.";
    ASSERT_TRUE(hubdb::Client(*photo_).ExecBatch("CREATE TRIGGER fail_" + table + "_" + op + " BEFORE " + op +
                                                 " ON " + table + " WHEN " + row + column + " = " +
                                                 std::to_string(value) + " BEGIN SELECT RAISE(ABORT, 'injected'); END;"));
  }

  int files_ = 0;
};

}  // namespace storagetest
