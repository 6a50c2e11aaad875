#pragma once
// The persons of the people albums (photo.db table "person"), found by face
// clustering or named by users, with their photo and video counts and the
// per-user cached person list.
//
// A stateless store with one process-wide constant object, `personDao` (see
// file_task.h for the form), over the process-wide person-list cache
// (person_cache.h); safe from any thread. Statements run on the plain photo
// handle. Every operation returns the database error; none raises. A missing
// row is no error: lookups give none, lists leave it out, writes change
// nothing. An empty id list matches nothing. Texts are bound, never spliced
// into a statement.
//
// Counts: the distinct photos ("photo" and "video" categories; Total both)
// showing one of the person's faces; faces whose user photo or photo is gone
// count nowhere, and a person without faces has counts of 0.
//
// The cached list: a user's persons, hidden ones included, named before
// unnamed, then by Total, largest first, equal ones in the database's order.
// It is kept 30 minutes from its build and is not rebuilt when persons,
// faces or photos change (a renamed person keeps its old name and place)
// until it expires or CleanupPersonListCache drops it; only a change of
// status reaches it at once (BatchUpdatePersonStatus drops the owners'
// lists), so a person hidden after the build never shows. Two readers that
// miss at once both build; the later store wins.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/model/bo/person.h"
#include "core/storage/dao/person_cache.h"
#include "core/storage/entity/person.h"
#include "hubmodel/error.h"

namespace dao {

class PersonStore {
 public:
  // Rows.

  // Inserts `person`; on success person.Id is its id.
  hubmodel::Status CreatePerson(entity::Person& person) const;
  hubmodel::Result<std::optional<entity::Person>> GetPersonByID(int64_t personId) const;
  hubmodel::Result<std::vector<entity::Person>> ListByIDs(std::span<const int64_t> personIds) const;
  hubmodel::Status UpdatePersonName(int64_t personId, std::string_view name) const;
  hubmodel::Status UpdatePersonBirthday(int64_t personId, std::string_view birthday) const;
  hubmodel::Status UpdatePersonPostFace(int64_t personId, int64_t faceId) const;
  // Sets the persons' status (0 shown, else hidden) and drops the cached
  // lists of their owners.
  hubmodel::Status BatchUpdatePersonStatus(std::span<const int64_t> personIds, int64_t status) const;
  hubmodel::Status BatchDeletePerson(std::span<const int64_t> personIds) const;
  // Deletes every person of the user.
  hubmodel::Status CleanPersonByUser(int64_t userId) const;
  // The user's persons whose name holds `text`; "%" and "_" in it match as
  // LIKE wildcards, ASCII letters in either case.
  hubmodel::Result<std::vector<entity::Person>> FuzzyListByUserIdAndName(int64_t userId, std::string_view text) const;
  // Ids of the user's persons whose cover is one of the faces.
  hubmodel::Result<std::vector<int64_t>> ListIdsByUserIdAndPosterFaceIds(int64_t userId,
                                                                         std::span<const int64_t> faceIds) const;
  // The persons among the ids that still have a face on an existing user
  // photo, by id. On an error the map is not given.
  hubmodel::Result<std::map<int64_t, entity::Person>> MapByIDs(std::span<const int64_t> personIds) const;
  // The persons among the ids whose cover face is gone, bound to another
  // person or on a removed user photo; a cover of 0 counts as gone.
  hubmodel::Result<std::vector<entity::Person>> FindInvalidPosterFacePersonByPersonIds(
      std::span<const int64_t> personIds) const;

  // Statistics (UserId filled by the detail reads only).

  // The user's persons with counts, hidden ones only with `includeHidden`,
  // at most `limit` when above 0, in the database's group order.
  hubmodel::Result<std::vector<bo::Person>> ListPersonWithStat(int64_t userId, int64_t limit,
                                                               bool includeHidden) const;
  // The user's persons named exactly `name`, with counts.
  hubmodel::Result<std::vector<bo::Person>> ListByUserIdAndName(int64_t userId, std::string_view name) const;
  hubmodel::Result<std::optional<bo::Person>> SelectPersonDetailById(int64_t personId) const;
  hubmodel::Result<std::vector<bo::Person>> ListPersonDetailByIds(std::span<const int64_t> personIds) const;

  // The cached list.

  // The user's cached list (built and stored on a miss): with `count` 0 or
  // less and `includeHidden`, the cached list itself; otherwise a new list of
  // its persons in order, hidden ones left out unless `includeHidden`, cut to
  // `count` when above 0. A failed build returns its error and stores
  // nothing.
  hubmodel::Result<PersonList> ListPersonWithStatInCache(int64_t userId, int64_t count, bool includeHidden) const;
  // Builds the user's list and stores it, replacing any entry; a failed build
  // keeps the old entry and returns the error.
  hubmodel::Status SetPersonListCache(int64_t userId) const;
  // Drops the user's list; a user id of 0 or less drops every user's.
  void CleanupPersonListCache(int64_t userId) const;
};

inline constexpr PersonStore personDao{};

}  // namespace dao
