/*
 * Drives the dao and vectordb fragment executors with in-memory operations that return, fail or
 * throw depending on the first id of their fragment. Ids count up from 1 and a row is its id times
 * ten, so one comparison shows both which fragments contributed and in what order they were
 * gathered. The dao executors stay in the calling thread, so their operations may record into
 * plain variables; the vectordb ones overlap, so state shared there needs a mutex or an atomic.
 * Failure tests also capture standard error, because a throw in a run of several fragments leaves
 * log lines behind.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <numeric>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/storage/dao/concurrency.h"
#include "core/storage/vectordb/concurrency.h"
#include "hubmodel/error.h"

namespace {

using Ids = std::vector<int64_t>;
using Frag = std::span<const int64_t>;
using Rows = std::vector<int64_t>;
using hubmodel::Error;
using hubmodel::Status;

// Since ids start at 1, a fragment's first id gives its place: 3000 ids at size 1000 begin at 1,
// 1001 and 2001.
Ids MakeIds(std::size_t n) {
  Ids ids(n);
  std::iota(ids.begin(), ids.end(), 1);
  return ids;
}

// A fragment's rows: its ids times ten, so gathering order is visible.
Rows RowsOf(Frag frag) {
  Rows rows;
  for (int64_t id : frag) rows.push_back(id * 10);
  return rows;
}

Rows RowsOf(const Ids& ids) { return RowsOf(Frag(ids)); }

// Log lines are written to standard error until the logger is set up.
class LogCapture {
 public:
  LogCapture() { testing::internal::CaptureStderr(); }
  // GoogleTest allows one capture of standard error at a time, so a test that never calls Take, or
  // leaves early on a failed ASSERT, must still end its capture here.
  ~LogCapture() {
    if (!taken_) testing::internal::GetCapturedStderr();
  }
  // Ends the capture as well as reading it, so it may be called once per object.
  std::string Take() {
    taken_ = true;
    return testing::internal::GetCapturedStderr();
  }

 private:
  bool taken_ = false;
};

// How a message appears in a log line at error level.
std::string ErrorLine(const std::string& msg) { return "level=error msg=\"" + msg + "\""; }
// The logger writes a line break inside a message as a backslash and an n, which is why the
// backslashes are doubled here.
const std::string kRecoverLine = "msg=\"ErrFromRecover error : boom\\nStack trace:\\n";

int Occurrences(const std::string& text, const std::string& part) {
  int n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Fragment lengths each executor kind passes to its operation, and the rows
// it gathers from them.
TEST(FragmentedRunTest, CutsByTheSizeInForceAndGathersInFragmentOrder) {
  struct Case {
    std::size_t n;
    int size;
    std::vector<std::size_t> dao, vectordb;
  };
  // The number of fragments is the length divided by the size, rounded up, and the ids are then
  // spread evenly: 3001 at 1500 gives three fragments of 1001, 1000 and 1000, not two full ones
  // and a rest of 1. Size 0 selects each executor's own default, so 1501 ids are cut in dao but
  // stay whole in vectordb, which first cuts at 2001. An empty list still gives one empty
  // fragment.
  const Case cases[] = {
      {0, 1500, {0}, {0}},
      {10, 1500, {10}, {10}},
      {1500, 1500, {1500}, {1500}},
      {1501, 1500, {751, 750}, {751, 750}},
      {3001, 1500, {1001, 1000, 1000}, {1001, 1000, 1000}},
      {4500, 1500, {1500, 1500, 1500}, {1500, 1500, 1500}},
      {1501, 0, {751, 750}, {1501}},
      {2001, 0, {1001, 1000}, {1001, 1000}},
      {2000, 0, {1000, 1000}, {2000}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.n) + " ids at size " + std::to_string(c.size));
    const Ids ids = MakeIds(c.n);
    std::mutex mu;
    std::vector<Frag> seen;
    auto op = [&](Frag frag) {
      // The same operation also serves the vectordb executor, whose fragments may call it from
      // several threads at once.
      std::lock_guard lock(mu);
      seen.push_back(frag);
      return RowsOf(frag);
    };
    EXPECT_EQ(dao::concurrencyQueryInWithoutError(op, ids, c.size), RowsOf(ids));
    std::vector<std::size_t> lengths;
    // Walks the list by address: a fragment has to begin where the one before it ended, which
    // rules out copies, gaps and overlaps.
    const int64_t* at = ids.data();
    for (Frag f : seen) {
      lengths.push_back(f.size());
      EXPECT_EQ(f.data(), at) << "fragments are views into the list, in order";
      at += f.size();
    }
    EXPECT_EQ(lengths, c.dao);
    EXPECT_EQ(dao::fragmentation(Frag(ids), c.size).size(), c.dao.size());

    seen.clear();
    EXPECT_EQ(vectordb::concurrencyQueryInWithArgsWithoutError([&](Frag f, int) { return op(f); }, ids, c.size, 0),
              RowsOf(ids));
    lengths.clear();
    for (Frag f : seen) lengths.push_back(f.size());
    std::sort(lengths.begin(), lengths.end(), std::greater<>());  // vectordb fragments finish in any order
    EXPECT_EQ(lengths, c.vectordb);
    EXPECT_EQ(vectordb::fragmentation(Frag(ids), c.size).size(), c.vectordb.size());
  }
}

TEST(DaoExecutorTest, FragmentsRunOneAfterAnotherInTheCallingThread) {
  const Ids ids = MakeIds(4500);
  const auto caller = std::this_thread::get_id();
  std::vector<int64_t> firsts;
  int in_flight = 0;
  bool overlapped = false, other_thread = false;
  auto track = [&](Frag frag) {
    // The counter exceeds 1 if a fragment enters before the previous one has left.
    overlapped |= ++in_flight > 1;
    other_thread |= std::this_thread::get_id() != caller;
    firsts.push_back(frag.front());
    --in_flight;
  };
  Status st = dao::concurrencyExecIn(
      [&](Frag frag) -> Status {
        track(frag);
        return {};
      },
      ids, 1000);
  EXPECT_TRUE(st.has_value());
  dao::ConcurrencyQueryInWithArgsWithoutError(
      [&](Frag frag, int) {
        track(frag);
        return RowsOf(frag);
      },
      ids, 1000, 0);
  EXPECT_FALSE(overlapped);
  EXPECT_FALSE(other_thread);
  // 4500 ids at size 1000 need five fragments, so each gets 900 and not 1000. The list is expected
  // twice, once for the exec run and once for the query run.
  const std::vector<int64_t> order{1, 901, 1801, 2701, 3601};
  std::vector<int64_t> twice = order;
  twice.insert(twice.end(), order.begin(), order.end());
  EXPECT_EQ(firsts, twice);
}

// A list that fits one fragment reaches the operation whole and directly:
// what it returns comes back as is and what it throws is not caught.
TEST(DaoExecutorTest, SingleFragmentIsADirectCall) {
  const Ids ids = MakeIds(10);
  auto direct = dao::concurrencyQueryIn(
      [&](Frag frag) {
        EXPECT_EQ(frag.data(), ids.data());
        // Unsorted rows with a duplicate, returned together with an error, show that the executor
        // neither reorders, merges nor drops anything.
        return dao::QueryResult<int64_t>{{3, 1, 3}, Error("statement failed")};
      },
      ids, 1500);
  EXPECT_EQ(direct.rows, (Rows{3, 1, 3}));
  ASSERT_TRUE(direct.err.has_value());
  EXPECT_EQ(direct.err->Text(), "statement failed");

  LogCapture log;
  // With one fragment the exception reaches the caller and nothing is logged. With several, the
  // read executors log it and carry on, so a caller must be ready for both.
  auto boom = [](Frag) -> Rows { throw Error("boom"); };
  EXPECT_THROW(dao::concurrencyQueryInWithoutError(boom, ids, 1500), Error);
  EXPECT_THROW(vectordb::concurrencyQueryInWithArgsWithoutError([&](Frag f, int) { return boom(f); }, ids, 0, 1),
               Error);
  EXPECT_THROW(dao::concurrencyExecInWithoutError([](Frag) { throw Error("boom"); }, ids, 1500), Error);
  EXPECT_EQ(log.Take(), "");
}

// Common shape for the read executors: those that return bare rows leave err empty.
struct Outcome {
  Rows rows;
  std::optional<Error> err;
};

// The shared fragment behaviour of the read cases: rows of its ids; the
// fragment holding id 1001 (the second of three at size 1000) throws.
Rows SecondThrows(Frag frag) {
  // Relies on the cut: 1001 starts a fragment for 3000 ids at size 1000, but at other sizes it may
  // lie inside one and nothing would be thrown.
  if (frag.front() == 1001) throw Error("boom");
  return RowsOf(frag);
}

dao::QueryResult<int64_t> AsResult(Rows rows) { return {std::move(rows), std::nullopt}; }

struct ReadCase {
  const char* name;
  // The expected message is not always the executor's own name: ConcurrencyQueryInWithArgs logs
  // "concurrencyExec err: boom".
  const char* line;
  std::function<Outcome(const Ids&)> run;
};

TEST(ExecutorFailureTest, ReadExecutorsLogAThrowingFragmentAndReturnTheOthersRows) {
  struct Ctx {
    int tag;
  };
  const Ctx ctx{1};
  const ReadCase cases[] = {
      {"dao concurrencyQueryInWithoutError", "concurrencyQueryInWithoutError err: boom",
       [](const Ids& ids) { return Outcome{dao::concurrencyQueryInWithoutError(SecondThrows, ids, 1000), {}}; }},
      {"dao concurrencyQueryIn", "concurrencyQueryIn err: boom",
       [](const Ids& ids) {
         auto r = dao::concurrencyQueryIn([](Frag f) { return AsResult(SecondThrows(f)); }, ids, 1000);
         return Outcome{r.rows, r.err};
       }},
      {"dao ConcurrencyQueryInWithArgsWithoutError", "concurrencyQueryInWithArgsWithoutError err: boom",
       [](const Ids& ids) {
         return Outcome{
             dao::ConcurrencyQueryInWithArgsWithoutError([](Frag f, int) { return SecondThrows(f); }, ids, 1000, 5),
             {}};
       }},
      {"dao ConcurrencyQueryInWithArgs", "concurrencyExec err: boom",
       [](const Ids& ids) {
         auto r = dao::ConcurrencyQueryInWithArgs([](Frag f, int) { return AsResult(SecondThrows(f)); }, ids, 1000, 5);
         return Outcome{r.rows, r.err};
       }},
      {"dao concurrencyQueryInWithCtxWithArgs", "concurrencyQueryInWithCtxWithArgs err: boom",
       [&ctx](const Ids& ids) {
         auto r = dao::concurrencyQueryInWithCtxWithArgs(
             ctx, [](const Ctx&, Frag f, int) { return AsResult(SecondThrows(f)); }, ids, 1000, 5);
         return Outcome{r.rows, r.err};
       }},
      {"vectordb concurrencyQueryInWithArgsWithoutError", "concurrencyQueryInWithArgsWithoutError err: boom",
       [](const Ids& ids) {
         auto second_throws = [](Frag f, int) { return SecondThrows(f); };
         return Outcome{vectordb::concurrencyQueryInWithArgsWithoutError(second_throws, ids, 1000, 5), {}};
       }},
  };
  const Ids ids = MakeIds(3000);
  // Rows of the first and third fragments, 2000 in all; the middle thousand is lost with the
  // fragment that threw.
  Rows expected = RowsOf(Frag(ids).first(1000));
  Rows third = RowsOf(Frag(ids).last(1000));
  expected.insert(expected.end(), third.begin(), third.end());
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture capture;
    Outcome out = c.run(ids);
    std::string log = capture.Take();
    EXPECT_EQ(out.rows, expected);
    // A throw in a read is reported in the log alone, so a caller sees fewer rows and no error.
    EXPECT_FALSE(out.err.has_value());
    EXPECT_EQ(Occurrences(log, kRecoverLine), 1) << log;
    EXPECT_EQ(Occurrences(log, ErrorLine(c.line)), 1) << log;
    EXPECT_LT(log.find(kRecoverLine), log.find(ErrorLine(c.line))) << log;
  }
}

TEST(ExecutorFailureTest, QueryInWithCtxLogsTheThrownValueWithoutRecovery) {
  struct Ctx {};
  // A type the executor has no text for, which must end up as "unknown panic" instead of escaping.
  struct Opaque {};
  struct Case {
    std::function<void()> raise;
    std::string line;
  };
  const Case cases[] = {
      {[] { throw Error("boom"); }, "concurrencyQueryInWithCtx panic recovered: boom"},
      {[] { throw std::runtime_error("runtime"); }, "concurrencyQueryInWithCtx panic recovered: runtime"},
      {[] { throw std::string("text value"); }, "concurrencyQueryInWithCtx panic recovered: text value"},
      {[] { throw 7; }, "concurrencyQueryInWithCtx panic recovered: 7"},
      {[] { throw Opaque{}; }, "concurrencyQueryInWithCtx panic recovered: unknown panic"},
  };
  const Ids ids = MakeIds(3000);
  const Ctx ctx;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    LogCapture capture;
    auto r = dao::concurrencyQueryInWithCtx(
        ctx,
        [&](const Ctx&, Frag f) {
          // Here the first fragment throws, so the gathered rows have to start with those of the
          // second.
          if (f.front() == 1) c.raise();
          return AsResult(RowsOf(f));
        },
        ids, 1000);
    std::string log = capture.Take();
    EXPECT_EQ(r.rows, RowsOf(Frag(ids).subspan(1000)));
    EXPECT_FALSE(r.err.has_value());
    EXPECT_EQ(Occurrences(log, ErrorLine(c.line)), 1) << log;
    EXPECT_EQ(log.find("ErrFromRecover"), std::string::npos) << log;
  }
}

struct WriteCase {
  const char* name;
  std::string line;
  // Runs the executor over `ids` at size 1000 with `fragment` as the
  // operation's behaviour; gives the call's error, returned or thrown.
  std::function<std::optional<Error>(const Ids&, std::function<Status(Frag)>)> run;
};

std::optional<Error> ErrorOf(const Status& st) { return st ? std::nullopt : std::optional<Error>(st.error()); }

// Brings the write executors to one shape. Those that return a Status go through ErrorOf; the
// other two have no error to return, so their adapters throw it inside the operation and catch
// what the executor throws afterwards. Two of the expected lines name the length and the size,
// which ties these cases to 3000 ids at size 1000.
std::vector<WriteCase> WriteCases() {
  struct Ctx {};
  return {
      {"dao concurrencyExecIn", "concurrencyExecIn err: boom",
       [](const Ids& ids, auto fragment) { return ErrorOf(dao::concurrencyExecIn(fragment, ids, 1000)); }},
      {"dao concurrencyExecInWithArgs", "concurrencyExecInWithArgs total len(3000) frag:1000 err: boom",
       [](const Ids& ids, auto fragment) {
         return ErrorOf(dao::concurrencyExecInWithArgs([&](Frag f, int, int) { return fragment(f); }, ids, 1000, 1, 2));
       }},
      {"dao concurrencyExecInWithContext", "concurrencyExecInWithContext err: boom",
       [](const Ids& ids, auto fragment) {
         return ErrorOf(
             dao::concurrencyExecInWithContext(Ctx{}, [&](const Ctx&, Frag f) { return fragment(f); }, ids, 1000));
       }},
      {"vectordb concurrencyExecInWithArgs", "concurrencyExecInWithArgs total len(3000) frag:1000 err: boom",
       [](const Ids& ids, auto fragment) {
         return ErrorOf(vectordb::concurrencyExecInWithArgs([&](Frag f, int) { return fragment(f); }, ids, 1000, 1));
       }},
      {"dao concurrencyExecInWithoutError", "concurrencyExecInWithoutError err: boom",
       [](const Ids& ids, auto fragment) -> std::optional<Error> {
         try {
           dao::concurrencyExecInWithoutError(
               [&](Frag f) {
                 // This operation has no error to return: a returned one is raised.
                 if (auto st = fragment(f); !st) throw st.error();
               },
               ids, 1000);
         } catch (const Error& e) {
           return e;
         }
         return std::nullopt;
       }},
      {"dao concurrencyExecInWithArgsWithRows", "concurrencyExecInWithArgsWithRows total len(3000) frag:1000 err: boom",
       [](const Ids& ids, auto fragment) -> std::optional<Error> {
         try {
           dao::concurrencyExecInWithArgsWithRows(
               [&](Frag f, int) -> int64_t {
                 if (auto st = fragment(f); !st) throw st.error();
                 return 1;
               },
               ids, 1000, 1);
         } catch (const Error& e) {
           return e;
         }
         return std::nullopt;
       }},
  };
}

TEST(ExecutorFailureTest, WriteExecutorsRunEveryFragmentThenReportOneThatThrew) {
  const Ids ids = MakeIds(3000);
  for (const WriteCase& c : WriteCases()) {
    SCOPED_TRACE(c.name);
    // Atomic because the vectordb case runs its fragments on several threads.
    std::atomic<int> ran{0};
    LogCapture capture;
    auto err = c.run(ids, [&](Frag f) -> Status {
      ran++;
      if (f.front() == 1001) throw Error("boom");
      return {};
    });
    std::string log = capture.Take();
    // The third fragment must run although the second threw: a failure does not stop the remaining
    // writes, so the work of the others stays done when the error comes back.
    EXPECT_EQ(ran.load(), 3);
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(err->Text(), "boom");
    EXPECT_EQ(Occurrences(log, kRecoverLine), 1) << log;
    EXPECT_EQ(Occurrences(log, ErrorLine(c.line)), 1) << log;
  }
}

TEST(ExecutorFailureTest, WriteExecutorsSucceedWhenNoFragmentFails) {
  const Ids ids = MakeIds(3000);
  for (const WriteCase& c : WriteCases()) {
    SCOPED_TRACE(c.name);
    std::atomic<int> ran{0};
    LogCapture capture;
    auto err = c.run(ids, [&](Frag) -> Status {
      ran++;
      return {};
    });
    EXPECT_EQ(ran.load(), 3);
    EXPECT_FALSE(err.has_value());
    // Success is silent, so the log lines of the failing runs can be put down to the failure.
    EXPECT_EQ(capture.Take(), "");
  }
}

TEST(ExecutorFailureTest, AReturnedErrorWinsOverAThrownOne) {
  const Ids ids = MakeIds(3000);
  // In dao the first fragment returns its error before the second throws, so the later event does
  // not replace the earlier one: a returned error has priority over a thrown one. In vectordb the
  // same must hold whichever fragment finishes first.
  auto fragment = [](Frag f) -> Status {
    if (f.front() == 1) return hubmodel::Fail(Error("returned"));
    if (f.front() == 1001) throw Error("boom");
    return {};
  };
  // Never read; it keeps the expected log lines out of the test output.
  LogCapture capture;
  Status dao_st = dao::concurrencyExecIn(fragment, ids, 1000);
  Status vdb_st = vectordb::concurrencyExecInWithArgs([&](Frag f, int) { return fragment(f); }, ids, 1000, 0);
  ASSERT_FALSE(dao_st.has_value());
  EXPECT_EQ(dao_st.error().Text(), "returned");
  ASSERT_FALSE(vdb_st.has_value());
  EXPECT_EQ(vdb_st.error().Text(), "returned");
}

TEST(ExecutorFailureTest, OfSeveralReturnedErrorsTheLastStoredWins) {
  const Ids ids = MakeIds(3000);
  auto fragment = [](Frag f) -> Status {
    if (f.front() == 1) return hubmodel::Fail(Error("first"));
    if (f.front() == 2001) return hubmodel::Fail(Error("third"));
    return {};
  };
  // The dao fragments run in order, so the error of the third overwrites that of the first.
  Status exec = dao::concurrencyExecIn(fragment, ids, 1000);
  ASSERT_FALSE(exec.has_value());
  EXPECT_EQ(exec.error().Text(), "third");

  // Rows that came with an error are gathered too.
  auto query = dao::concurrencyQueryIn(
      [&](Frag f) {
        auto st = fragment(f);
        return dao::QueryResult<int64_t>{RowsOf(f), st ? std::nullopt : std::optional<Error>(st.error())};
      },
      ids, 1000);
  EXPECT_EQ(query.rows, RowsOf(ids));
  ASSERT_TRUE(query.err.has_value());
  EXPECT_EQ(query.err->Text(), "third");

  // In vectordb fragments overlap: whichever stored last.
  Status vdb = vectordb::concurrencyExecInWithArgs([&](Frag f, int) { return fragment(f); }, ids, 1000, 0);
  ASSERT_FALSE(vdb.has_value());
  EXPECT_TRUE(vdb.error().Text() == "first" || vdb.error().Text() == "third") << vdb.error().Text();
}

TEST(DaoExecutorTest, ExecWithRowsSumsTheCountsAndPassesTheArguments) {
  const Ids ids = MakeIds(3001);
  const std::vector<std::string> names{"a", "b"};
  int64_t total = dao::concurrencyExecInWithArgsWithRows(
      [&](Frag f, const std::vector<std::string>& got, int64_t factor) -> int64_t {
        EXPECT_EQ(&got, &names);
        return static_cast<int64_t>(f.size()) * factor;
      },
      ids, 1500, names, int64_t{2});
  // The fragments hold 1001, 1000 and 1000 ids; each count is doubled by the factor, and the sum
  // is 6002.
  EXPECT_EQ(total, 6002);
}

TEST(DaoExecutorTest, ContextAndArgumentsReachEveryFragmentUnchanged) {
  struct Ctx {
    int tag;
  };
  const Ctx ctx{42};
  const Ids ids = MakeIds(3001);
  const std::vector<int64_t> tag_ids{7, 8};
  int calls = 0;
  auto r = dao::concurrencyQueryInWithCtxWithArgs(
      ctx,
      [&](const Ctx& c, Frag f, const std::vector<int64_t>& tags, int64_t user) {
        ++calls;
        // Comparing addresses shows that the operation sees the caller's own context and not a
        // copy.
        EXPECT_EQ(&c, &ctx);
        EXPECT_EQ(&tags, &tag_ids);
        EXPECT_EQ(user, 9);
        return AsResult(RowsOf(f));
      },
      ids, 1500, tag_ids, int64_t{9});
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(r.rows, RowsOf(ids));

  calls = 0;
  Status st = dao::concurrencyExecInWithContext(
      ctx,
      [&](const Ctx& c, Frag) -> Status {
        ++calls;
        EXPECT_EQ(&c, &ctx);
        return {};
      },
      ids, 1500);
  EXPECT_TRUE(st.has_value());
  EXPECT_EQ(calls, 3);
}

TEST(DaoExecutorTest, RecordListsAreCutLikeIdLists) {
  struct Record {
    std::string name;
  };
  // The cut does not depend on the element type: 1501 records at the dao default split into 751
  // and 750, as ids do.
  std::vector<Record> records(1501, Record{"tag"});
  std::vector<std::size_t> lengths;
  Status st = dao::concurrencyExecIn(
      [&](std::span<const Record> f) -> Status {
        lengths.push_back(f.size());
        return {};
      },
      records, 0);
  EXPECT_TRUE(st.has_value());
  EXPECT_EQ(lengths, (std::vector<std::size_t>{751, 750}));
}

// Blocks until `done` holds or a generous bound passes; the bound only keeps
// a broken executor from hanging the test.
bool WaitFor(std::mutex& mu, std::condition_variable& cv, const std::function<bool()>& done) {
  // The caller must not hold the mutex already. It is released while waiting and held whenever the
  // condition is tested, so the condition may read shared state; false means that the time ran
  // out.
  std::unique_lock lock(mu);
  return cv.wait_for(lock, std::chrono::seconds(30), done);
}

TEST(VectordbExecutorTest, RowsComeBackInFragmentOrderWhenALaterFragmentFinishesFirst) {
  // Three fragments of 2000, within the number vectordb runs at once. The first waits for the
  // other two, so running them one by one would end in the timeout.
  const Ids ids = MakeIds(6000);
  std::mutex mu;
  std::condition_variable cv;
  bool waited = true;
  std::vector<int64_t> finished;
  auto rows = vectordb::concurrencyQueryInWithArgsWithoutError(
      [&](Frag f, int) {
        // The first fragment finishes only after both later ones.
        if (f.front() == 1) waited = WaitFor(mu, cv, [&] { return finished.size() == 2; });
        Rows out = RowsOf(f);
        out.push_back(-f.front());  // a duplicate-looking marker stays where its fragment put it
        // Locked after the wait above, since WaitFor takes the same mutex. Recording the finish
        // before notifying lets the waiting fragment find the new count when it wakes.
        std::lock_guard lock(mu);
        finished.push_back(f.front());
        cv.notify_all();
        return out;
      },
      ids, 2000, 0);
  EXPECT_TRUE(waited);
  ASSERT_EQ(finished.size(), 3u);
  EXPECT_EQ(finished.back(), 1);  // the first fragment really finished last
  Rows expected;
  for (int64_t first : {1, 2001, 4001}) {
    Rows part = RowsOf(Frag(ids).subspan(first - 1, 2000));
    expected.insert(expected.end(), part.begin(), part.end());
    expected.push_back(-first);
  }
  EXPECT_EQ(rows, expected);
}

TEST(VectordbExecutorTest, RunsFourFragmentsAtOnceAndNoMore) {
  const Ids ids = MakeIds(16000);  // eight fragments of 2000
  std::mutex mu;
  std::condition_variable cv;
  std::size_t started = 0, in_flight = 0, peak = 0;
  bool stalled = false;
  Status st = vectordb::concurrencyExecInWithArgs(
      [&](Frag, int) -> Status {
        std::unique_lock lock(mu);
        // Each round of four waits until all four have started.
        std::size_t round_end = (started / 4 + 1) * 4;
        // The round's end was worked out before this increment: the first four see 0 to 3 and wait
        // for 4, the next four see 4 to 7 and wait for 8.
        ++started;
        peak = std::max(peak, ++in_flight);
        cv.notify_all();
        // With fewer than four running at once the round could never fill, and the wait would time
        // out. With more, the peak would be able to pass four, so the two checks bound the limit
        // from both sides.
        if (!cv.wait_for(lock, std::chrono::seconds(30), [&] { return started >= round_end; })) stalled = true;
        --in_flight;
        return {};
      },
      ids, 0, 0);
  EXPECT_TRUE(st.has_value());
  EXPECT_FALSE(stalled);
  EXPECT_EQ(started, 8u);
  EXPECT_EQ(peak, 4u);
}

}  // namespace
