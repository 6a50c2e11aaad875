// The photo.db transaction carried through a call chain, and the small rules
// every data-access object uses.
#include <gtest/gtest.h>

#include <future>

#include "core/storage/dao/utils.h"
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
