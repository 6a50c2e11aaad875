/*
 * Keeps one open index per user and decides when an index directory is opened, created, dropped or
 * closed. CheckAndGetIndex answers from a process-wide map and, on a miss, opens or creates the
 * directory through a singleflight group, then records the outcome for later callers.
 * BatchHandleIndex and DebugById go through it to write and read documents, while FlushIndex
 * closes the registered index, rebuilds its directory and registers the replacement. Init must run
 * first: it sets the flag these entry points check before they touch the registry.
 */
#include "core/storage/search_index/photo_search_index.h"

#include <atomic>
#include <filesystem>
#include <map>
#include <shared_mutex>
#include <thread>

#include "core/storage/search_index/analyzers.h"
#include "core/storage/search_index/index_terms.h"
#include "core/storage/search_index/segmenter.h"
#include "core/storage/search_index/xapian_index.h"
#include "hubconfig/config.h"
#include "hubfmt/printf.h"
#include "hublog/log.h"
#include "hubtime/period.h"
#include "hubutils/singleflight/group.h"

namespace search_index {
namespace {

namespace fs = std::filesystem;

// The open indexes by user key. An entry may hold no index (a failed open);
// lookups treat it as missing. Entries are never removed.
struct Registry {
  // Lookup and Store hold it for the map access alone, so a slow open inside the group does not
  // block lookups for other users.
  std::shared_mutex mu;  // guards `entries` only
  std::map<std::string, IndexPtr, std::less<>> entries;
  // Joins concurrent calls with equal keys into one run and gives them the same result. Openings
  // use the bare user id as key, flushes "flush_" plus the id.
  hubutils::singleflight::Group<hubmodel::Result<IndexPtr>> group;

  // The mapping needs the analyzers: nothing opens an index before Init.
  std::atomic<bool> initDone = false;
};

Registry& TheRegistry() {
  static Registry r;
  return r;
}

// Start-up runs Init before the routes and the index updater's flushes,
// so a caller before it is a wiring fault: refused, never left waiting.
hubmodel::Status CheckInit() {
  if (TheRegistry().initDone.load()) return {};
  return hubmodel::Fail(hubmodel::Error("full-text index used before its Init"));
}

// Null stands both for a key never stored and for a stored failed open, so callers need test only
// the pointer. It is copied out under the lock and used after the lock is released.
IndexPtr Lookup(std::string_view key) {
  Registry& r = TheRegistry();
  std::shared_lock lock(r.mu);
  auto it = r.entries.find(key);
  return it == r.entries.end() ? nullptr : it->second;
}

// Overwrites an existing entry: a retry replaces the null of a failed open, a flush replaces the
// index it has closed.
void Store(const std::string& key, IndexPtr index) {
  Registry& r = TheRegistry();
  std::unique_lock lock(r.mu);
  r.entries[key] = std::move(index);
}

// Plain concatenation: index-dir "/data/idx/" and key "42" give "/data/idx/42.bleve". The ".bleve"
// suffix also lets the path pass the name check in ResetIndexAt.
std::string LocationOfKey(std::string_view key) {
  return hubfmt::Sprintf("%s%s.bleve", hubconfig::GetString("app.bleve.index-dir"), key);
}

// Any answer but "not found" (a failed query too) counts as existing.
bool KnownMissing(const std::string& location) {
  // symlink_status looks at the link itself, so a dangling link counts as existing and leads to
  // Open rather than Create.
  std::error_code ec;
  return fs::symlink_status(location, ec).type() == fs::file_type::not_found;
}

hubmodel::Result<IndexPtr> InitPhotoIndex(const std::string& location) {
  auto index = PhotoSearchIndex::Create(location);
  if (!index) {
    hublog::Errorf("initIndex bleve.New err:%v", index.error());
    return index;
  }
  hublog::Infof("initIndex successfully!");
  return index;
}

// Creates only when the path is known to be absent. A path whose state cannot be read goes to
// Open, whose error is returned, so a new index is not started over data that may be there.
hubmodel::Result<IndexPtr> NewPhotoSearchIndex(const std::string& key) {
  const std::string location = LocationOfKey(key);
  if (KnownMissing(location)) {
    auto index = InitPhotoIndex(location);
    if (!index) {
      hublog::Errorf("init photo index name:%s error: %v", key, index.error());
      return index;
    }
    hublog::Infof("成功创建索引:%s\n", location);
    return index;
  }
  auto index = PhotoSearchIndex::Open(location);
  if (!index) {
    hublog::Errorf("open photo index name:%s error: %v", key, index.error());
    return index;
  }
  hublog::Infof("成功打开现有索引:%s\n", location);
  return index;
}

hubmodel::Result<IndexPtr> AddNewPhotoIndex(const std::string& key) {
  auto index = TheRegistry().group.Do(key, [&key]() -> hubmodel::Result<IndexPtr> {
    // A call that ended just before this one may have opened it already; a
    // second writer on the same directory would fail.
    if (IndexPtr open = Lookup(key)) return open;
    auto opened = NewPhotoSearchIndex(key);
    // A failure is stored as null, not as an error, so the next CheckAndGetIndex misses again and
    // retries the open. Storing inside the group call lets a caller that starts a new run right
    // after this one find the index with Lookup.
    Store(key, opened ? *opened : nullptr);
    return opened;
  });
  if (!index) hublog::Errorf("add new photo index error:%v", index.error());
  return index;
}

hubmodel::Result<IndexPtr> ResetPhotoSearchIndex(const std::string& key) { return ResetIndexAt(LocationOfKey(key)); }

}  // namespace

hubmodel::Result<IndexPtr> CheckAndGetIndex(const std::string& key) {
  if (auto ready = CheckInit(); !ready) return hubmodel::Fail(ready.error());
  if (IndexPtr index = Lookup(key)) return index;
  hublog::Warnf("key:%s index is not exist", key);
  return AddNewPhotoIndex(key);
}

// Leaves the registry alone: an open index at this location has to be closed beforehand, and the
// caller has to Store the result, as FlushIndex does. With nothing at the location it simply
// creates the index.
hubmodel::Result<IndexPtr> ResetIndexAt(const std::string& location) {
  if (!KnownMissing(location)) {
    // The removal is recursive, so a mistaken path such as "/data/photos" is refused. The check
    // runs only when there is something to remove.
    if (location.find("bleve") == std::string::npos) {
      return hubmodel::Fail(hubmodel::Error("不包含关键词的错误路径，不能删除"));
    }
    std::error_code ec;
    fs::remove_all(location, ec);
    // After a removal error nothing is created, so a new index never starts among leftovers of the
    // old one.
    if (ec) return hubmodel::Fail(hubmodel::Error("remove " + location + ": " + ec.message()));
    hublog::Infof("成功删除索引:%s\n", location);
  }
  auto index = InitPhotoIndex(location);
  if (!index) {
    hublog::Errorf("resetPhotoSearchIndex bleve.Open err:%v", index.error());
    return index;
  }
  hublog::Infof("成功创建索引:%s\n", location);
  return index;
}

void Init() {
  const std::string dictDir = hubconfig::GetString("app.bleve.dict-dir");
  if (!dictDir.empty()) {
    // Joined without a separator, so the setting must end in one: "/etc/dict/" gives
    // "/etc/dict/s_1.txt".
    const std::string path = dictDir + "s_1.txt";
    hublog::Infof("dic_path :%s", path);
    // On failure the segmenter keeps no loaded dictionary and cuts with its built-in one. Loading
    // comes before initDone is set, so CheckAndGetIndex hands out no index while the dictionary
    // may still be swapped.
    if (auto loaded = Segmenter::Process().LoadDict(path); !loaded) {
      hublog::Errorf("LoadDict failed: %v", loaded.error());
    }
  }
  RegisterAnalyzers();
  hublog::Infof("成功注册自定义分词器");
  // Set last, because from here on other threads pass CheckInit and may open indexes that need the
  // analyzers.
  TheRegistry().initDone = true;
}

bool Initialized() { return TheRegistry().initDone.load(); }

void CloseSearchIndex() {
  Registry& r = TheRegistry();
  // Held across the close calls, so lookups and stores wait until the loop ends.
  std::unique_lock lock(r.mu);
  for (const auto& [key, index] : r.entries) {
    if (!index) continue;
    if (auto closed = index->Close(); !closed) {
      hublog::Errorf("close photo index name:%s error: %v", key, closed.error());
      return;
    }
    hublog::Infof("close photo index name:%s success", key);
  }
}

hubmodel::Status FlushIndex(int64_t userId) {
  if (auto ready = CheckInit(); !ready) return ready;
  const std::string key = std::to_string(userId);
  // The "flush_" prefix keeps a flush from joining an opening of the same user, which would return
  // that index with nothing dropped.
  auto reset = TheRegistry().group.Do(hubfmt::Sprintf("flush_%d", userId), [&key]() -> hubmodel::Result<IndexPtr> {
    // Closed before its directory is removed and a new index is created in the same place.
    if (IndexPtr old = Lookup(key)) (void)old->Close();
    auto fresh = ResetPhotoSearchIndex(key);
    if (fresh) Store(key, *fresh);
    return fresh;
  });
  std::this_thread::sleep_for(hubtime::Period("search-index-flush-pause", std::chrono::seconds(1)));
  if (!reset) return hubmodel::Fail(reset.error());
  return {};
}

hubmodel::Status BatchHandleIndex(int64_t userId, const std::vector<entity::PhotoIndex>& docs,
                                  const std::vector<int64_t>& deleteIds) {
  // For a user without an index this creates one, so a first batch needs no preparation.
  auto index = CheckAndGetIndex(std::to_string(userId));
  if (!index) {
    hublog::Errorf("BatchHandleIndex get index failed, userId=%d, err=%v", userId, index.error());
    return hubmodel::Fail(index.error());
  }
  std::vector<std::pair<std::string, Xapian::Document>> upserts;
  upserts.reserve(docs.size());
  for (const auto& doc : docs) {
    auto built = (*index)->BuildDocument(doc);
    if (!built) {
      hublog::Errorf("BatchHandleIndex index:%v err:%v", doc.UserPhotoId, built.error());
      // Skipping does not change the returned status: with three documents of which one fails to
      // build, two are written and the call still succeeds.
      continue;
    }
    upserts.emplace_back(IdTerm(doc.UserPhotoId), std::move(*built));
  }
  std::vector<std::string> deletes;
  deletes.reserve(deleteIds.size());
  // Deletes match upserts by term text, so a document's UserPhotoId has to be plain decimal as
  // std::to_string writes it: "7", not "007".
  for (int64_t id : deleteIds) deletes.push_back(IdTerm(std::to_string(id)));
  if (auto applied = (*index)->Apply(upserts, deletes); !applied) {
    hublog::Errorf("BatchHandleIndex execute batch failed, userId=%d, err=%v", userId, applied.error());
    return applied;
  }
  return {};
}

// Not purely a read: asking about a user who has no index yet creates an empty one through
// CheckAndGetIndex.
std::optional<nlohmann::json> DebugById(int64_t userId, int64_t userPhotoId) {
  auto index = CheckAndGetIndex(std::to_string(userId));
  if (!index) {
    hublog::Errorf("DebugById get index failed, userId=%d, err=%v", userId, index.error());
    return std::nullopt;
  }
  auto reader = (*index)->Reader();
  if (!reader) {
    hublog::Errorf("DebugById open reader failed, userId=%d, err=%v", userId, reader.error());
    return std::nullopt;
  }
  std::vector<std::pair<std::string, std::string>> fields;
  try {
    const std::string idTerm = IdTerm(std::to_string(userPhotoId));
    // The id term names a single document, so the first posting is the one wanted and an empty
    // list means the id is not indexed.
    auto posting = reader->postlist_begin(idTerm);
    if (posting == reader->postlist_end(idTerm)) return std::nullopt;
    auto stored = StoredFields(reader->get_document(*posting));
    if (!stored) {
      hublog::Errorf("DebugById read document failed, userId=%d, id=%d, err=%v", userId, userPhotoId, stored.error());
      return std::nullopt;
    }
    fields = std::move(*stored);
  } catch (const Xapian::Error& e) {
    hublog::Errorf("DebugById read document failed, userId=%d, id=%d, err=%v", userId, userPhotoId,
                   e.get_description());
    return std::nullopt;
  }
  nlohmann::json out = nlohmann::json::object();
  // Repeated names grow from text to list: for tag_ids values 3, 7 and 9 the entry is "3", then
  // ["3","7"], then ["3","7","9"].
  for (auto& [name, value] : fields) {
    auto it = out.find(name);
    if (it == out.end()) {
      out[name] = std::move(value);
    } else if (it->is_string()) {
      *it = nlohmann::json::array({std::move(*it), std::move(value)});
    } else {
      it->push_back(std::move(value));
    }
  }
  return out;
}

std::string IndexLocation(int64_t userId) { return LocationOfKey(std::to_string(userId)); }

}  // namespace search_index
