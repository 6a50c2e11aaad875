/*
 * Checks two ways of cutting a list into consecutive pieces. Fragments returns views with lengths
 * as equal as possible, while Chunks hands pieces of a fixed length to a callback and stops when
 * that returns an error. The lists hold 1, 2, 3 and so on, so a value tells its own position.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>
#include <span>
#include <string>
#include <vector>

#include "hubmodel/error.h"
#include "hubutils/slicex/chunk.h"
#include "hubutils/slicex/fragment.h"

namespace {

using hubutils::slicex::Chunks;
using hubutils::slicex::Fragments;

std::vector<int64_t> Ids(std::size_t n) {
  std::vector<int64_t> ids(n);
  std::iota(ids.begin(), ids.end(), 1);
  return ids;
}

// Checks that the views cover `list` exactly once, in order, without copying.
void ExpectCoverInOrder(const std::vector<std::span<const int64_t>>& parts, const std::vector<int64_t>& list) {
  // Compares addresses, not values, so a copy with the same numbers fails. Each part has to start
  // where the last one ended, and the check after the loop catches a missing tail.
  const int64_t* at = list.data();
  for (const auto& part : parts) {
    EXPECT_EQ(part.data(), at);
    at += part.size();
  }
  EXPECT_EQ(at, list.data() + list.size());
}

TEST(FragmentsTest, NearlyEqualLengthsLongerFirstNoneOverTheSize) {
  struct Case {
    std::size_t n, size;
    std::vector<std::size_t> lengths;
  };
  // The number of parts is n / size rounded up, and the remainder over that number goes to the
  // first parts, one each. 10 by 3 makes 4 parts of 2 with 2 left over, so 3, 3, 2, 2. An empty
  // list gives one empty part, not none.
  const Case cases[] = {
      {0, 1500, {0}},
      {1, 1500, {1}},
      {1500, 1500, {1500}},
      {1501, 1500, {751, 750}},
      {3001, 1500, {1001, 1000, 1000}},
      {4500, 1500, {1500, 1500, 1500}},
      {4501, 1500, {1126, 1125, 1125, 1125}},
      {10, 3, {3, 3, 2, 2}},
      {5, 1, {1, 1, 1, 1, 1}},
      {3, 0, {1, 1, 1}},  // a size of 0 cannot make progress; taken as 1
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.n) + " by " + std::to_string(c.size));
    auto list = Ids(c.n);
    auto parts = Fragments(std::span<const int64_t>(list), c.size);
    std::vector<std::size_t> lengths;
    for (const auto& p : parts) lengths.push_back(p.size());
    EXPECT_EQ(lengths, c.lengths);
    ExpectCoverInOrder(parts, list);
  }
}

// What the callback saw, in call order and including a chunk it failed on, with the status Chunks
// returned.
struct ChunkRun {
  std::vector<std::vector<int64_t>> seen;
  hubmodel::Status result;
};

// fail_at counts calls from 0; the default is never reached, so no call fails.
ChunkRun RunChunks(const std::vector<int64_t>& list, int size, std::size_t fail_at = SIZE_MAX) {
  ChunkRun run;
  run.result = Chunks<int64_t>(list, size, [&](std::span<const int64_t> chunk) -> hubmodel::Status {
    // Recorded before the failure check, so with fail_at 1 seen holds two chunks. The numbers are
    // copied because the span is only a view.
    run.seen.emplace_back(chunk.begin(), chunk.end());
    if (run.seen.size() - 1 == fail_at) return hubmodel::Fail(hubmodel::Error("chunk failed"));
    return {};
  });
  return run;
}

TEST(ChunksTest, FixedLengthWithShortLastChunkInOrder) {
  struct Case {
    std::size_t n;
    int size;
    std::vector<std::size_t> lengths;
  };
  const Case cases[] = {
      {1300, 600, {600, 600, 100}},
      {1200, 600, {600, 600}},
      {5, 600, {5}},
      {1, 1, {1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.n) + " by " + std::to_string(c.size));
    auto list = Ids(c.n);
    ChunkRun run = RunChunks(list, c.size);
    ASSERT_TRUE(run.result.has_value());
    std::vector<std::size_t> lengths;
    std::vector<int64_t> joined;
    for (const auto& chunk : run.seen) {
      lengths.push_back(chunk.size());
      joined.insert(joined.end(), chunk.begin(), chunk.end());
    }
    EXPECT_EQ(lengths, c.lengths);
    EXPECT_EQ(joined, list);
  }
}

TEST(ChunksTest, StopsAtTheFirstErrorAndReturnsIt) {
  auto list = Ids(1300);
  ChunkRun run = RunChunks(list, 600, /*fail_at=*/1);
  ASSERT_FALSE(run.result.has_value());
  EXPECT_EQ(run.result.error().Text(), "chunk failed");
  ASSERT_EQ(run.seen.size(), 2u);  // the third chunk is not run
  // The first chunk took 1 to 600, so the second starts at 601.
  EXPECT_EQ(run.seen[1].front(), 601);
}

TEST(ChunksTest, NothingToDoCallsNothing) {
  struct Case {
    std::size_t n;
    int size;
  };
  for (const Case& c : {Case{0, 600}, Case{10, 0}, Case{10, -1}}) {
    auto list = Ids(c.n);
    // With fail_at 0 the very first call would fail, so a callback that ran at all shows in both
    // the result and seen.
    ChunkRun run = RunChunks(list, c.size, /*fail_at=*/0);
    EXPECT_TRUE(run.result.has_value()) << c.n << " by " << c.size;
    EXPECT_TRUE(run.seen.empty()) << c.n << " by " << c.size;
  }
}

}  // namespace
