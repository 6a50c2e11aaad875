/*
 * Joins two reads in memory: the link rows of the given photos, then the tag rows those links
 * name. Failures come back as an error value whether the dao throws or fills in err.
 */
#include "core/service/user_photo_tag_service.h"

#include <algorithm>
#include <exception>
#include <map>
#include <set>

#include "core/common/common.h"
#include "core/storage/dao/user_photo_tag.h"
#include "core/storage/dao/user_tag.h"

namespace service {
namespace {

// What a single-fragment read raised, as an error value.
hubmodel::Error raisedError() {
  // Works only inside a catch block, where std::current_exception has something to return.
  auto err = common::ErrFromRecover(std::current_exception());
  return err ? *err : hubmodel::Error("unknown failure");
}

}  // namespace

hubmodel::Result<TagsByUserPhoto> UserPhotoTagService::BatchGetTags(std::span<const int64_t> userPhotoIds) {
  TagsByUserPhoto out;
  if (userPhotoIds.empty()) return out;
  dao::QueryResult<entity::UserPhotoTag> links;
  try {
    links = dao::UserPhotoTagDao.ListByUserPhotoIds(userPhotoIds);
  } catch (...) {
    return hubmodel::Fail(raisedError());
  }
  if (links.err) return hubmodel::Fail(*links.err);
  if (links.rows.empty()) return out;

  // Links to tags 7, 3 and 7 ask for 3 and 7 once each.
  std::set<int64_t> distinct;
  for (const auto& l : links.rows) distinct.insert(l.TagId);
  const std::vector<int64_t> tagIds(distinct.begin(), distinct.end());
  dao::QueryResult<entity::UserTag> tagRows;
  try {
    tagRows = dao::UserTagDao.ListByIds(tagIds);
  } catch (...) {
    return hubmodel::Fail(raisedError());
  }
  if (tagRows.err) return hubmodel::Fail(*tagRows.err);
  std::map<int64_t, entity::UserTag> tags;
  for (auto& t : tagRows.rows) tags.emplace(t.Id, std::move(t));

  // One sort over all links orders each photo's list, since push_back below keeps that order.
  std::sort(links.rows.begin(), links.rows.end(), [](const auto& a, const auto& b) { return a.Id > b.Id; });
  for (const auto& l : links.rows) {
    auto t = tags.find(l.TagId);
    // The photo's entry is made only here, so one whose links all lack a tag row stays out of the
    // map.
    if (t != tags.end()) out[l.UserPhotoId].push_back(t->second);
  }
  return out;
}

}  // namespace service
