// The photo consumer: its handler table walked row by row against the
// conditional-album buffer and the media-category cache, and a failure
// raised by a handler.
#include "core/service/photo_consumer.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/service/media_category_service.h"
#include "hublog/file_logger.h"
#include "storage/storage_fixture.h"

namespace photo_consumer_test {
namespace {

using events::PhotoChangeEventType;
using events::PhotoChangeMsg;
using service::PhotoConsumer;
using service::UserAlbumService;
using Ids = std::vector<int64_t>;

constexpr auto kCreated = PhotoChangeEventType::kUserPhotoCreated;
constexpr auto kDeleted = PhotoChangeEventType::kUserPhotoDeleted;
constexpr auto kUpdated = PhotoChangeEventType::kUserPhotoUpdated;
constexpr auto kPhotoDeleted = PhotoChangeEventType::kPhotoDeleted;
constexpr auto kRecovered = PhotoChangeEventType::kUserPhotoRecovered;

// Joins a real album service to a callback that records what is flushed, so a test can see which
// ids the consumer forwarded and whose cached statistics it dropped.
class PhotoConsumerTest : public storagetest::TempDirTest {
 protected:
  // The ids the consumer handed to the album buffer, by user.
  std::map<int64_t, Ids> Buffered() {
    // Forwarded ids wait in the album buffer until a flush, which passes them to the callback
    // below and so fills flushed_.
    album_.DoFlush();
    // Leaves the map empty, so each call reports only what was forwarded since the one before.
    return std::exchange(flushed_, {});
  }
  static void CacheStats(int64_t userId) {
    // The tests look only at whether an entry is present, so a list with one default element will
    // do.
    service::MediaCategoryCache().Set(service::MediaCategoryCacheKey(userId), service::MediaCategoryList(1));
  }
  static bool HasStats(int64_t userId) {
    return service::MediaCategoryCache().Get(service::MediaCategoryCacheKey(userId)).has_value();
  }
  static PhotoChangeMsg Msg(PhotoChangeEventType type, int64_t userId, int64_t userPhotoId, int64_t source = 0) {
    return {.EventType = type, .UserId = userId, .PhotoId = 500, .UserPhotoId = userPhotoId, .OperationSource = source};
  }

  // Declared before album_, whose callback writes to it, so it is built first and destroyed last.
  std::map<int64_t, Ids> flushed_;
  UserAlbumService album_{[this](int64_t userId, const Ids& ids) -> hubmodel::Status {
    // Assigns rather than appends: a second flush for the same user would replace the first one's
    // ids.
    flushed_[userId] = ids;
    return {};
  }};
};

TEST_F(PhotoConsumerTest, EveryRowOfTheHandlerTable) {
  struct Case {
    PhotoChangeEventType type;
    const char* handler;
    int64_t source;
    bool forwarded;
  };
  // An update appears three times because its source decides the outcome: 0 is not forwarded,
  // while the other two sources are.
  const Case cases[] = {
      {kCreated, "handleUserPhotoAdd", 0, true},
      {kRecovered, "handleUserPhotoRecover", 0, true},
      {kUpdated, "handleUserPhotoUpdate", 0, false},  // a favourite flag changes no conditional album
      {kUpdated, "handleUserPhotoUpdate", events::kSourceModTimeOrMove, true},
      {kUpdated, "handleUserPhotoUpdate", events::kSourceTags, true},
      {kDeleted, "handleUserPhotoDel", 0, false},
      {kPhotoDeleted, "handlePhotoDel", 0, false},
  };
  std::set<PhotoChangeEventType> covered;
  // Goes through the real table and not the cases, so a handler row added without a case fails at
  // the found check.
  for (const auto& row : service::PhotoEventHandlers()) {
    bool found = false;
    for (const Case& c : cases) {
      if (c.type != row.type) continue;
      found = true;
      SCOPED_TRACE(std::string(row.name) + " source " + std::to_string(c.source));
      EXPECT_STREQ(row.name, c.handler);
      PhotoConsumer consumer(album_);
      // Two users are cached, so the test can tell dropping one user's statistics from emptying
      // the cache.
      CacheStats(41);
      CacheStats(42);
      consumer.Handle(Msg(c.type, 41, 9, c.source));
      // A forwarded message must reach the buffer as entry 9 under user 41 and nothing else.
      const std::map<int64_t, Ids> none, forwarded{{41, {9}}};
      EXPECT_EQ(Buffered(), c.forwarded ? forwarded : none);
      EXPECT_FALSE(HasStats(41)) << "the user's statistics stay cached";
      EXPECT_TRUE(HasStats(42)) << "another user's statistics were dropped";
    }
    EXPECT_TRUE(found) << "no case for the row of " << row.name;
    covered.insert(row.type);
  }
  // The reverse check: a row removed from the table would skip its cases silently, but its type
  // would be absent from this set.
  EXPECT_EQ(covered, (std::set<PhotoChangeEventType>{kCreated, kRecovered, kUpdated, kDeleted, kPhotoDeleted}));
}

TEST_F(PhotoConsumerTest, ATypeWithoutHandlerOnlyDropsTheStatistics) {
  PhotoConsumer consumer(album_);
  CacheStats(41);
  // The tags source would forward an update, so an empty buffer shows that without a handler the
  // source has no effect.
  consumer.Handle(Msg(static_cast<PhotoChangeEventType>(4), 41, 9, events::kSourceTags));
  EXPECT_TRUE(Buffered().empty());
  EXPECT_FALSE(HasStats(41));
}

TEST_F(PhotoConsumerTest, UserZeroEmptiesTheWholeStatisticsCache) {
  PhotoConsumer consumer(album_);
  CacheStats(41);
  CacheStats(42);
  // User 0 names no single user, so the statistics of everyone have to go, those of 41 and 42
  // included.
  consumer.Handle(Msg(kDeleted, 0, 9));
  EXPECT_FALSE(HasStats(41));
  EXPECT_FALSE(HasStats(42));
}

// A logged message as it was written.
std::string Unescape(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // A backslash at the very end has nothing to escape and is kept as it is.
    if (text[i] != '\\' || i + 1 == text.size()) {
      out += text[i];
      continue;
    }
    const char c = text[++i];
    // A backslash before n or t becomes a line break or a tab. Before anything else only the
    // backslash goes, so an escaped quote becomes a plain quote.
    out += c == 'n' ? '\n' : c == 't' ? '\t' : c;
  }
  return out;
}

// The two ways a handler can fail: this one throws, the next returns an error. The consumer treats
// them differently.
hubmodel::Status Explode(UserAlbumService&, const PhotoChangeMsg&) { throw std::runtime_error("handler exploded"); }
hubmodel::Status Refuse(UserAlbumService&, const PhotoChangeMsg&) { return hubmodel::Fail(hubmodel::Error("refused")); }

TEST_F(PhotoConsumerTest, AFailingHandlerIsLoggedWithItsStackAndTheNextMessageIsHandled) {
  // Replaces the built-in table, so failures can be raised on demand, with one real handler to
  // show that work goes on afterwards.
  const service::PhotoEventHandler table[] = {
      {kDeleted, "explode", Explode},
      {kRecovered, "refuse", Refuse},
      {kCreated, "handleUserPhotoAdd", service::handleUserPhotoAdd},
  };
  PhotoConsumer consumer(album_, table);
  CacheStats(41);
  CacheStats(42);
  CacheStats(43);
  // One message per user, so the cache entry left or dropped tells which message had which effect.
  consumer.Handle(Msg(kDeleted, 41, 8));
  consumer.Handle(Msg(kRecovered, 42, 9));
  consumer.Handle(Msg(kCreated, 43, 10));
  EXPECT_TRUE(HasStats(41)) << "the failed message skips its drop";
  EXPECT_FALSE(HasStats(42)) << "a returned error still drops the statistics";
  EXPECT_FALSE(HasStats(43));
  // The message after the two failures was still forwarded, and the failed ones left nothing in
  // the buffer.
  EXPECT_EQ(Buffered(), (std::map<int64_t, Ids>{{43, {10}}}));

  hublog::WaitIdleForTest();
  const std::string log = ErrorLog();
  // Log messages are quoted with their line breaks escaped.
  const std::string head = R"(msg="handle msg error : handler exploded\nStack trace:\n)";
  const auto at = log.find(head);
  ASSERT_NE(at, std::string::npos) << log;
  // Quotes and line breaks inside the message are escaped, so a bare quote followed by a real line
  // break can only be the end of the record.
  const auto end = log.find("\"\n", at + head.size());
  ASSERT_NE(end, std::string::npos) << log;
  // Escapes make the logged text longer than the stack itself, so they are undone before the
  // length is checked.
  const std::string stack = Unescape(log.substr(at + head.size(), end - at - head.size()));
  EXPECT_NE(stack.find("PhotoConsumer::Handle"), std::string::npos) << stack;
  // The whole stack is longer here: it is cut at 1024 bytes.
  EXPECT_EQ(stack.size(), 1024u) << stack;
  // Searching from the end of the first record proves the order. The quote right after the text
  // shows that a returned error is logged without a stack.
  EXPECT_NE(log.find(R"(msg="handle msg error : refused")", end), std::string::npos) << log;
}

}  // namespace
}  // namespace photo_consumer_test
