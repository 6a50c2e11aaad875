// The local user registry on in-memory rows and a fake platform.
#include "core/service/user_service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <thread>
#include <vector>

#include "hubmodel/bizerror/bizerror.h"
#include "services/user_service_fakes.h"
#include "storage/storage_fixture.h"

namespace {

using usertest::FakeUserWorld;

// A new row must carry this time in both CreatedAt and UpdatedAt, so it has to agree with the
// clock that FakeUserWorld gives the service.
constexpr int64_t kNowMillis = 1700000000123;

// Every test gets its own FakeUserWorld. A test calls w_.service, then judges the outcome by the
// returned value, by w_.users.Rows() or by the error log. Failures are switched on by assigning an
// error to a field of the fake.
class UserServiceTest : public storagetest::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    // "nobody-token" is a successful platform answer with uid 0, which the service must read as
    // "no user" and not as an error.
    w_.platform.tokens = {{"alice-token", {1000, "alice", 1}}, {"nobody-token", {0, "nobody", 0}}};
    w_.platform.names = {{1000, "alice"}, {1001, "bob"}};
  }
  FakeUserWorld w_;
};

TEST_F(UserServiceTest, TokenRegistersItsUserOnce) {
  auto first = w_.service.RegisterIfAbsentByNasToken("alice-token");
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_GT(first->UserId, 0);
  EXPECT_EQ(first->NasUser, (veskrpc::TokenQueryResp{1000, "alice", 1}));
  // The second call has to find the stored row, so it gives the same id and adds nothing.
  auto again = w_.service.RegisterIfAbsentByNasToken("alice-token");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->UserId, first->UserId);

  auto rows = w_.users.Rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Id, first->UserId);
  EXPECT_EQ(rows[0].NasUid, 1000u);
  EXPECT_EQ(rows[0].CreatedAt, kNowMillis);
  EXPECT_EQ(rows[0].UpdatedAt, kNowMillis);
}

TEST_F(UserServiceTest, TokensThatNameNoUserRegisterNothing) {
  auto nobody = w_.service.RegisterIfAbsentByNasToken("nobody-token");
  ASSERT_TRUE(nobody);
  EXPECT_EQ(nobody->UserId, 0);
  EXPECT_FALSE(nobody->NasUser);

  const hubmodel::Error down("bus down");
  // Without this failure "alice-token" would register a user, so the empty rows below show that
  // nothing is created once the token query fails.
  w_.platform.tokenFailure = down;
  auto failed = w_.service.RegisterIfAbsentByNasToken("alice-token");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().Is(down)) << "the platform's error comes back unchanged";
  EXPECT_TRUE(w_.users.Rows().empty());
}

TEST_F(UserServiceTest, FailingRegistrationIsLoggedAndReturned) {
  const hubmodel::Error full("disk full");
  w_.users.createFailure = full;
  auto r = w_.service.RegisterIfAbsentByNasToken("alice-token");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(full));
  // The raw string keeps the backslashes as they stand in the log, where the quotes inside the
  // user's JSON are escaped.
  EXPECT_NE(ErrorLog().find(
                R"(register nas user info:{\"is_admin\":1,\"uid\":1000,\"user_name\":\"alice\"} error: disk full)"),
            std::string::npos)
      << ErrorLog();
  EXPECT_TRUE(w_.users.Rows().empty());
}

TEST_F(UserServiceTest, ConcurrentFirstRegistrationsCreateOneRow) {
  constexpr int kThreads = 8;
  // Every thread's first look finds no row before any of them goes on, so
  // only the creation lock and the second look keep the rows to one.
  std::barrier allLooked(kThreads);
  std::atomic<int> looks{0};
  w_.users.afterFind = [&] {
    // Each thread blocks in its first look until all eight have arrived, so counts 0 to 7 are
    // first looks. Second looks count from 8 and must pass: one of them waiting here would hold up
    // the threads queued for the creation lock.
    if (looks.fetch_add(1) < kThreads) allLooked.arrive_and_wait();
  };
  std::vector<int64_t> ids(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] { ids[i] = w_.service.registerIfAbsent(1001).value().Id; });
  }
  for (auto& t : threads) t.join();
  ASSERT_EQ(w_.users.Rows().size(), 1u);
  for (int64_t id : ids) EXPECT_EQ(id, w_.users.Rows()[0].Id);
}

TEST_F(UserServiceTest, Info) {
  const int64_t alice = w_.service.registerIfAbsent(1000).value().Id;
  const int64_t carol = w_.service.registerIfAbsent(1002).value().Id;  // no platform name

  auto info = w_.service.GetInfo(alice);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->Id, alice);
  EXPECT_EQ(info->Name, "alice");

  // Ids are positive, so the sum is larger than either id and names no row; ids 1 and 2, for
  // example, would give 3.
  auto missing = w_.service.GetInfo(alice + carol);
  ASSERT_FALSE(missing);
  ASSERT_NE(missing.error().Biz(), nullptr);
  EXPECT_EQ(*missing.error().Biz(), hubmodel::bizerror::ErrNotFound);

  // A failed name lookup costs the answer its name alone: GetInfo still succeeds, and the error
  // goes to the log.
  w_.platform.nameFailure = hubmodel::Error("busy");
  info = w_.service.GetInfo(alice);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->Id, alice);
  EXPECT_EQ(info->Name, "");
  EXPECT_NE(ErrorLog().find("get nas user name cache first error: busy, nas uid: 1000"), std::string::npos);
}

TEST_F(UserServiceTest, NamesLeaveOutUsersWithoutOne) {
  const int64_t alice = w_.service.registerIfAbsent(1000).value().Id;
  const int64_t bob = w_.service.registerIfAbsent(1001).value().Id;
  const int64_t carol = w_.service.registerIfAbsent(1002).value().Id;
  // carol has a row but no platform name, and the last id has no row. Both must be absent from the
  // map, not present with an empty name.
  const int64_t ids[] = {alice, bob, carol, carol + 100};
  EXPECT_EQ(w_.service.getNasUserNames(ids), (std::map<int64_t, std::string>{{alice, "alice"}, {bob, "bob"}}));
  EXPECT_TRUE(w_.service.getNasUserNames({}).empty());
}

}  // namespace
