/*
 * Keeps person rows, computes their photo and video counts, and serves a per-user list from a
 * cache. Row operations are single statements, while the statistics reads share one SELECT that
 * each completes with its own condition and grouping. A cached read falls back to Build, which
 * takes the full statistics list, sorts it and hands it over as a shared constant vector; hiding
 * and cutting happen later, on reading. A status change is the one row write here that also
 * touches the cache.
 */
#include "core/storage/dao/person.h"

#include <algorithm>
#include <memory>
#include <string>
#include <utility>

#include "core/storage/dao/handles.h"
#include "hubdb/common.h"
#include "hubdb/mapper.h"

namespace dao {

namespace {

using entity::Person;
using Ids = std::span<const int64_t>;

// The statistics statement up to its condition; `detail` adds the owner.
std::string StatSelect(bool detail) {
  // The joins give one row per face, so a photo with two faces of the same person appears twice;
  // DISTINCT counts it once. Left joins keep persons without faces: their category is NULL, each
  // CASE yields NULL, and COUNT skips it.
  return std::string("SELECT ps.id AS id, ps.name AS name, ps.birthday AS birthday, "
                     "ps.poster_face_id AS poster_face_id, ps.status AS status, ") +
         (detail ? "ps.user_id AS user_id, " : "") +
         "COUNT(DISTINCT CASE WHEN p.category = 'photo' THEN p.id ELSE NULL END) AS photo_count, "
         "COUNT(DISTINCT CASE WHEN p.category = 'video' THEN p.id ELSE NULL END) AS video_count, "
         "COUNT(DISTINCT CASE WHEN p.category IN ('photo', 'video') THEN p.id END) AS total "
         "FROM person AS ps "
         "LEFT JOIN face AS f ON f.person_id = ps.id "
         "LEFT JOIN user_photo AS up ON up.id = f.user_photo_id "
         "LEFT JOIN photo AS p ON p.id = up.photo_id ";
}

// Built on first use and kept for the life of the process, as are the statements derived from it
// below.
const std::string& Stat() {
  static const std::string s = StatSelect(false);
  return s;
}

const std::string& Detail() {
  static const std::string s = StatSelect(true);
  return s;
}

// Lists the plain columns of the detail select. The id alone already fixes the group, so the
// result is one row per person.
constexpr std::string_view kDetailGroup =
    " GROUP BY ps.id, ps.name, ps.user_id, ps.birthday, ps.poster_face_id, ps.status";

std::string Key(int64_t userId) { return std::to_string(userId); }

// The user's whole list, hidden persons included, in the cached order.
hubmodel::Result<PersonList> Build(const PersonStore& store, int64_t userId) {
  // Limit 0 and hidden persons included, because one cache entry serves every count and both
  // settings of includeHidden.
  auto list = store.ListPersonWithStat(userId, 0, true);
  if (!list) return hubmodel::Fail(list.error());
  // The stable sort leaves equal persons in the order the query gave. Name "A" with total 2, no
  // name with 50 and "B" with 9 come out as B, A, then the unnamed one.
  std::stable_sort(list->begin(), list->end(), [](const bo::Person& a, const bo::Person& b) {
    if (a.Name.empty() != b.Name.empty()) return !a.Name.empty();
    return a.Total > b.Total;
  });
  return std::make_shared<const std::vector<bo::Person>>(std::move(*list));
}

}  // namespace

hubmodel::Status PersonStore::CreatePerson(Person& person) const { return hubdb::Insert(PhotoClient(), person); }

hubmodel::Result<std::optional<Person>> PersonStore::GetPersonByID(int64_t personId) const {
  return hubdb::QueryOne<Person>(PhotoClient(), "SELECT * FROM person WHERE id = ? ORDER BY id LIMIT 1", personId);
}

hubmodel::Result<std::vector<Person>> PersonStore::ListByIDs(Ids personIds) const {
  return hubdb::QueryRows<Person>(PhotoClient(), "SELECT * FROM person WHERE id IN ?", personIds);
}

hubmodel::Status PersonStore::UpdatePersonName(int64_t personId, std::string_view name) const {
  return hubdb::Run(PhotoClient(), "UPDATE person SET name = ? WHERE id = ?", name, personId);
}

hubmodel::Status PersonStore::UpdatePersonBirthday(int64_t personId, std::string_view birthday) const {
  return hubdb::Run(PhotoClient(), "UPDATE person SET birthday = ? WHERE id = ?", birthday, personId);
}

hubmodel::Status PersonStore::UpdatePersonPostFace(int64_t personId, int64_t faceId) const {
  return hubdb::Run(PhotoClient(), "UPDATE person SET poster_face_id = ? WHERE id = ?", faceId, personId);
}

hubmodel::Status PersonStore::BatchUpdatePersonStatus(Ids personIds, int64_t status) const {
  // Owners are read before the update, so if this read fails no status has been changed either.
  auto owners = hubdb::QueryRows<int64_t>(PhotoClient(), "SELECT DISTINCT user_id FROM person WHERE id IN ?", personIds);
  if (!owners) return hubmodel::Fail(owners.error());
  auto st = hubdb::Run(PhotoClient(), "UPDATE person SET status = ? WHERE id IN ?", status, personIds);
  if (!st) return st;
  // Dropping the lists comes after the update; done earlier, a reader could rebuild a list from
  // the old status in between. When the update fails, the cached lists stay.
  for (int64_t userId : *owners) {
    // The guard matters because CleanupPersonListCache takes an id of 0 or less as an order to
    // drop every user's list.
    if (userId > 0) CleanupPersonListCache(userId);
  }
  return {};
}

hubmodel::Status PersonStore::BatchDeletePerson(Ids personIds) const {
  return hubdb::Run(PhotoClient(), "DELETE FROM person WHERE id IN ?", personIds);
}

hubmodel::Status PersonStore::CleanPersonByUser(int64_t userId) const {
  return hubdb::Run(PhotoClient(), "DELETE FROM person WHERE user_id = ?", userId);
}

hubmodel::Result<std::vector<Person>> PersonStore::FuzzyListByUserIdAndName(int64_t userId,
                                                                            std::string_view text) const {
  // An empty text becomes "%%", which matches each of the user's persons whose name is not NULL.
  return hubdb::QueryRows<Person>(PhotoClient(), "SELECT * FROM person WHERE user_id = ? AND name like ?", userId,
                                  "%" + std::string(text) + "%");
}

hubmodel::Result<std::vector<int64_t>> PersonStore::ListIdsByUserIdAndPosterFaceIds(int64_t userId,
                                                                                    Ids faceIds) const {
  return hubdb::QueryRows<int64_t>(PhotoClient(), "SELECT id FROM person WHERE user_id = ? AND poster_face_id IN ?",
                                   userId, faceIds);
}

hubmodel::Result<std::map<int64_t, Person>> PersonStore::MapByIDs(Ids personIds) const {
  // Inner joins drop persons without a face on an existing user photo. A person with three such
  // faces yields three joined rows, which GROUP BY folds into one.
  auto rows = hubdb::QueryRows<Person>(PhotoClient(),
                                       "SELECT person.* FROM person "
                                       "JOIN face ON face.person_id = person.id "
                                       "JOIN user_photo ON face.user_photo_id = user_photo.id "
                                       "WHERE person.id IN ? GROUP BY person.id",
                                       personIds);
  if (!rows) return hubmodel::Fail(rows.error());
  std::map<int64_t, Person> out;
  for (auto& p : *rows) out.emplace(p.Id, std::move(p));
  return out;
}

hubmodel::Result<std::vector<Person>> PersonStore::FindInvalidPosterFacePersonByPersonIds(Ids personIds) const {
  // The inner query looks for a cover face that exists, still belongs to this person and sits on
  // an existing user photo; failing any of these puts the person in the result. A NULL cover is
  // left out, as there is no face to check.
  return hubdb::QueryRows<Person>(PhotoClient(), R"(
         SELECT * FROM person WHERE id IN ? 
          AND poster_face_id IS NOT NULL
          AND NOT EXISTS (
            SELECT 1
            FROM face
            INNER JOIN user_photo up ON up.id = face.user_photo_id
            WHERE face.id = person.poster_face_id 
              AND face.person_id = person.id
          )
    )",
                                  personIds);
}

hubmodel::Result<std::vector<bo::Person>> PersonStore::ListPersonWithStat(int64_t userId, int64_t limit,
                                                                          bool includeHidden) const {
  // A negative LIMIT is none.
  const int64_t bound = limit > 0 ? limit : -1;
  if (includeHidden) {
    static const std::string all = Stat() + "WHERE ps.user_id = ? GROUP BY ps.id LIMIT ?";
    return hubdb::QueryRows<bo::Person>(PhotoClient(), all, userId, bound);
  }
  static const std::string shown = Stat() + "WHERE ps.user_id = ? AND ps.status = ? GROUP BY ps.id LIMIT ?";
  // The 0 is the status of shown persons and binds between the user id and the limit, following
  // the placeholders.
  return hubdb::QueryRows<bo::Person>(PhotoClient(), shown, userId, 0, bound);
}

hubmodel::Result<std::vector<bo::Person>> PersonStore::ListByUserIdAndName(int64_t userId,
                                                                           std::string_view name) const {
  // There is no status condition, so hidden persons with this name are returned too.
  static const std::string sql = Stat() + "WHERE ps.user_id = ? AND ps.name = ? GROUP BY ps.id";
  return hubdb::QueryRows<bo::Person>(PhotoClient(), sql, userId, name);
}

hubmodel::Result<std::optional<bo::Person>> PersonStore::SelectPersonDetailById(int64_t personId) const {
  // Because of the grouping, an unknown id gives no group and thus no row, where a bare aggregate
  // would give one row of zero counts.
  static const std::string sql = Detail() + "WHERE ps.id = ?" + std::string(kDetailGroup);
  return hubdb::QueryOne<bo::Person>(PhotoClient(), sql, personId);
}

hubmodel::Result<std::vector<bo::Person>> PersonStore::ListPersonDetailByIds(Ids personIds) const {
  static const std::string sql = Detail() + "WHERE ps.id in ?" + std::string(kDetailGroup);
  return hubdb::QueryRows<bo::Person>(PhotoClient(), sql, personIds);
}

hubmodel::Result<PersonList> PersonStore::ListPersonWithStatInCache(int64_t userId, int64_t count,
                                                                    bool includeHidden) const {
  // May be null, in which case each call builds the list afresh and stores nothing.
  PersonListCache* cache = PersonCache();
  PersonList list;
  if (cache) {
    if (auto hit = cache->Get(Key(userId))) list = std::move(*hit);
  }
  // Tests the pointer, not the length: an empty list in the cache is still a hit, so a user
  // without persons does not cause a build on each call.
  if (!list) {
    auto built = Build(*this, userId);
    if (!built) return hubmodel::Fail(built.error());
    list = std::move(*built);
    if (cache) cache->Set(Key(userId), list);
  }
  // Nothing to filter or cut, so the cached vector itself is shared without a copy; it is
  // constant, and holders cannot alter it.
  if (count <= 0 && includeHidden) return list;
  auto out = std::make_shared<std::vector<bo::Person>>();
  for (const auto& p : *list) {
    // The limit counts persons kept, not persons looked at. With count 2, hidden ones excluded and
    // statuses 0, 1, 0, 0, the first and third are taken and the loop stops at the fourth.
    if (count > 0 && static_cast<int64_t>(out->size()) >= count) break;
    if (p.Status != 0 && !includeHidden) continue;
    out->push_back(p);
  }
  return PersonList(std::move(out));
}

hubmodel::Status PersonStore::SetPersonListCache(int64_t userId) const {
  // Builds before looking for the cache, so a database error is reported even when there is no
  // cache to fill.
  auto built = Build(*this, userId);
  if (!built) return hubmodel::Fail(built.error());
  if (PersonListCache* cache = PersonCache()) cache->Set(Key(userId), std::move(*built));
  return {};
}

void PersonStore::CleanupPersonListCache(int64_t userId) const {
  PersonListCache* cache = PersonCache();
  if (!cache) return;
  // The same threshold as the guard in BatchUpdatePersonStatus; change the two together.
  if (userId <= 0) {
    cache->Flush();
  } else {
    cache->Delete(Key(userId));
  }
}

}  // namespace dao
