// The photo.db transaction carried through a call chain, and the small rules
// every data-access object uses.
#include <gtest/gtest.h>

#include <future>
#include <optional>

#include "core/storage/dao/clock.h"
#include "core/storage/dao/context.h"
#include "core/storage/dao/failure.h"
#include "hubdb/common.h"
#include "hubdb/errors.h"
#include "storage_fixture.h"

namespace {

using hubdb::MakeArgs;

class DaoContext : public storagetest::LibraryTest {
 protected:
  int64_t Devices() {
    std::vector<int64_t> n;
    hubdb::QueryRowsWithClient(*photo_, n, "select count(*) from device");
    return n.at(0);
  }
  static void Add(const dao::Context& ctx, const std::string& device) {
    ASSERT_TRUE(dao::GetDBFromContext(ctx).Exec("insert into device(user_id, device_id) values (1, ?)",
                                                MakeArgs(device)));
  }
  // The device ids as the context sees them, in insert order.
  static std::vector<std::string> Seen(const dao::Context& ctx) {
    std::vector<std::string> ids;
    hubdb::QueryRowsWithClient(dao::GetDBFromContext(ctx), ids, "select device_id from device order by id");
    return ids;
  }
  using Ids = std::vector<std::string>;
};

TEST_F(DaoContext, StatementsThroughTheContextJoinItsTransaction) {
  auto ctx = dao::BeginTx();
  ASSERT_TRUE(dao::GetDBFromContext(ctx).Exec("insert into device(user_id, device_id) values (1, 'a')"));
  // Code inside the transaction that forgets the context fails at once.
  auto plain = dao::GetDBFromContext(dao::Context{}).Exec("insert into device(user_id, device_id) values (1, 'b')");
  ASSERT_FALSE(plain);
  ASSERT_TRUE(dao::Rollback(ctx));
  EXPECT_EQ(Devices(), 0);

  ctx = dao::BeginTx();
  ASSERT_TRUE(dao::GetDBFromContext(ctx).Exec("insert into device(user_id, device_id) values (1, 'c')"));
  auto copy = ctx;  // copies share the transaction
  ASSERT_TRUE(dao::CommitTx(copy));
  EXPECT_FALSE(dao::CommitTx(ctx));  // already committed
  EXPECT_EQ(Devices(), 1);
}

TEST_F(DaoContext, DroppedContextRollsBackAndFreesTheConnection) {
  {
    auto ctx = dao::BeginTx();
    ASSERT_TRUE(dao::GetDBFromContext(ctx).Exec("insert into device(user_id, device_id) values (1, 'x')"));
  }
  // Another thread gets the single connection at once.
  auto other = std::async(std::launch::async, [&] { return Devices(); });
  EXPECT_EQ(other.get(), 0);
}

// A service beginning its own transaction inside its caller's joins it:
// only the outermost commit (or rollback) decides.
TEST_F(DaoContext, NestedContextsJoinTheOutermostTransaction) {
  for (int depth : {2, 3}) {
    for (bool commit_outer : {true, false}) {
      SCOPED_TRACE(testing::Message() << "depth " << depth << (commit_outer ? ", outer commits" : ", outer rolls back"));
      std::vector<dao::Context> chain{dao::BeginTx()};
      Ids want;
      for (int level = 0; level < depth; ++level) {
        if (level > 0) chain.push_back(dao::BeginTx(chain.back()));
        want.push_back("level" + std::to_string(level));
        Add(chain.back(), want.back());
      }
      EXPECT_EQ(Seen(chain.front()), want);
      for (size_t i = chain.size() - 1; i > 0; --i) ASSERT_TRUE(dao::CommitTx(chain[i]));
      EXPECT_FALSE(dao::CommitTx(chain.back()));  // a child ends once, too
      ASSERT_TRUE(commit_outer ? dao::CommitTx(chain.front()) : dao::Rollback(chain.front()));
      EXPECT_EQ(Devices(), commit_outer ? depth : 0);
      ASSERT_TRUE(hubdb::Client(*photo_).ExecBatch("delete from device"));
    }
  }
}

TEST_F(DaoContext, InnerRollbackUndoesOnlyItsOwnWork) {
  auto outer = dao::BeginTx();
  Add(outer, "before");
  auto inner = dao::BeginTx(outer);
  Add(inner, "failed step");
  auto innermost = dao::BeginTx(inner);
  Add(innermost, "deeper");
  ASSERT_TRUE(dao::CommitTx(innermost));
  ASSERT_TRUE(dao::Rollback(inner));  // undoes its released child's work with its own
  EXPECT_EQ(Seen(outer), (Ids{"before"}));

  Add(outer, "after");
  auto kept = dao::BeginTx(outer);
  Add(kept, "kept");
  auto dropped = dao::BeginTx(kept);
  Add(dropped, "dropped");
  ASSERT_TRUE(dao::Rollback(dropped));
  ASSERT_TRUE(dao::CommitTx(kept));
  ASSERT_TRUE(dao::CommitTx(outer));
  EXPECT_EQ(Seen(dao::Context{}), (Ids{"before", "after", "kept"}));
}

TEST_F(DaoContext, DroppedChildRollsBackToItsSavepoint) {
  auto outer = dao::BeginTx();
  Add(outer, "outer");
  {
    auto child = dao::BeginTx(outer);
    Add(child, "child");
    auto copy = child;  // the last copy decides
  }
  EXPECT_EQ(Seen(outer), (Ids{"outer"}));
  Add(outer, "later");
  ASSERT_TRUE(dao::CommitTx(outer));
  EXPECT_EQ(Seen(dao::Context{}), (Ids{"outer", "later"}));
}

// Two children of one context open at once: each has a savepoint of its
// own, and only the one begun last may end while both are open.
TEST_F(DaoContext, SiblingChildrenEndTheLatestFirst) {
  struct Case {
    const char* name;
    bool a_first;          // A tries to end before B
    bool commit_a, commit_b;
    Ids want;
  };
  const Case cases[] = {
      {"in order, both commit", false, true, true, {"parent", "a", "b"}},
      {"in order, b rolls back", false, true, false, {"parent", "a"}},
      {"in order, a rolls back b's released work with its own", false, false, true, {"parent"}},
      {"a commits first, b rolls back", true, true, false, {"parent", "a"}},
      {"a rolls back first, b commits", true, false, true, {"parent"}},
      {"a commits first, b commits", true, true, true, {"parent", "a", "b"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto parent = dao::BeginTx();
    Add(parent, "parent");
    auto a = dao::BeginTx(parent);
    Add(a, "a");
    auto b = dao::BeginTx(parent);
    Add(b, "b");
    auto end = [](const dao::Context& ctx, bool commit) { return commit ? dao::CommitTx(ctx) : dao::Rollback(ctx); };
    if (c.a_first) {
      auto early = end(a, c.commit_a);
      ASSERT_FALSE(early);
      EXPECT_NE(early.error().Text().find("not the innermost open one"), std::string::npos) << early.error().Text();
      EXPECT_EQ(Seen(parent), (Ids{"parent", "a", "b"}));  // nothing ended
    }
    ASSERT_TRUE(end(b, c.commit_b));
    ASSERT_TRUE(end(a, c.commit_a));
    EXPECT_FALSE(dao::CommitTx(b));  // each ends once
    ASSERT_TRUE(dao::CommitTx(parent));
    EXPECT_EQ(Seen(dao::Context{}), c.want);
    ASSERT_TRUE(hubdb::Client(*photo_).ExecBatch("delete from device"));
  }
}

// A child dropped while a later sibling is open waits for it, then rolls
// back: its savepoint holds the sibling's, so it cannot go first.
TEST_F(DaoContext, ChildDroppedBeforeALaterSiblingRollsBackAfterIt) {
  auto parent = dao::BeginTx();
  Add(parent, "parent");
  std::optional<dao::Context> a = dao::BeginTx(parent);
  Add(*a, "a");
  auto b = dao::BeginTx(parent);
  Add(b, "b");
  a.reset();
  EXPECT_EQ(Seen(parent), (Ids{"parent", "a", "b"}));
  ASSERT_TRUE(dao::Rollback(b));
  EXPECT_EQ(Seen(parent), (Ids{"parent"}));
  auto c = dao::BeginTx(parent);  // the stack is clear again
  Add(c, "c");
  ASSERT_TRUE(dao::CommitTx(c));
  ASSERT_TRUE(dao::CommitTx(parent));
  EXPECT_EQ(Seen(dao::Context{}), (Ids{"parent", "c"}));
}

TEST_F(DaoContext, WithoutTransactionCommitAndRollbackLogAndSucceed) {
  EXPECT_TRUE(dao::CommitTx(dao::Context{}));
  EXPECT_TRUE(dao::Rollback(dao::Context{}));
  EXPECT_NE(ErrorLog().find("tx is nil"), std::string::npos);
}

TEST_F(DaoContext, FailureRuleAndMissingRecords) {
  auto none = hubdb::Client(*photo_).Exec("update device set device_name = 'n' where id = ?", MakeArgs(12345));
  ASSERT_TRUE(none);
  EXPECT_TRUE(dao::isNotFound(none));
  hubmodel::Result<hubdb::ExecResult> missing = hubmodel::Fail(hubdb::ErrRecordNotFound());
  EXPECT_TRUE(dao::isNotFound(missing));
  EXPECT_NO_THROW(dao::panicIfDBError(missing));

  auto broken = hubdb::Client(*photo_).Exec("update no_such_table set x = 1");
  EXPECT_FALSE(dao::isNotFound(broken));
  EXPECT_THROW(dao::panicIfDBError(broken), hubmodel::Error);
  EXPECT_GT(dao::currentTime(), 1600000000000);  // milliseconds
}

}  // namespace
