// The file monitor's command frame and payload against a reader written from
// the slot tables, and the client's event decoding and filtering over event
// buffers laid out by hand.
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "fmonitor_wire.h"
#include "support/child_process.h"
#include "fswatch-client/channel/subscribe_channel.h"
#include "fswatch-client/message/message.h"
#include "fswatch-client/monitor/monitor_client.h"

namespace {

using fmwire::Delivered;
using fmwire::EventWriter;
using fmwire::Record;

TEST(FmonitorCommand, FrameAndPayloadFollowTheSlotTable) {
  std::string payload = fswatch::message::PackCommandData(2, 0x400007c8, 0, 0, "/vol1/1000/Photos");
  std::string frame = fswatch::channel::Command{101, payload}.Serialize();
  ASSERT_EQ(frame.size(), 8 + payload.size());
  EXPECT_EQ(frame.substr(0, 4), std::string("\x65\x00\x00\x00", 4));
  EXPECT_EQ(fmwire::U32(frame, 4), payload.size());
  EXPECT_EQ(frame.substr(8), payload);

  auto t = fmwire::TableView::Root(payload, 6);
  EXPECT_TRUE(t.Has(0));
  EXPECT_FALSE(t.Has(1)) << "Revision 0 is left out";
  EXPECT_TRUE(t.Has(2));
  EXPECT_FALSE(t.Has(3)) << "Options 0 is left out";
  EXPECT_FALSE(t.Has(4)) << "Level 0 is left out";
  ASSERT_TRUE(t.Has(5));
  EXPECT_EQ(t.Scalar16(0), 2);
  EXPECT_EQ(t.Scalar32(2), 0x400007c8u);
  EXPECT_EQ(t.String(5), "/vol1/1000/Photos");
}

TEST(FmonitorCommand, NonZeroFieldsAreWrittenAndTheFileHasNoIdentifier) {
  std::string payload = fswatch::message::PackCommandData(5, 0x7c0, 3, 4, "");
  auto t = fmwire::TableView::Root(payload, 6);
  EXPECT_EQ(t.Scalar16(0), 5);
  EXPECT_EQ(t.Scalar32(2), 0x7c0u);
  EXPECT_EQ(t.Scalar32(3), 3u);
  EXPECT_EQ(t.Scalar32(4), 4u);
  EXPECT_EQ(t.String(5), "");
  // Without identifier or size prefix the root table follows the root offset
  // directly (after at most the builder's alignment), never at byte 4 or 8
  // with a 4-character tag in between.
  EXPECT_EQ(fmwire::U32(payload, 0) % 4, 0u);
  EXPECT_LT(fmwire::U32(payload, 0), payload.size());
}

TEST(FmonitorPath, CleanResolvesLexically) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/vol1/a//b", "/vol1/a/b"},   {"/vol1/./a/", "/vol1/a"},  {"/vol1/a/../b", "/vol1/b"},
      {"/../a", "/a"},               {"/..", "/"},               {"/", "/"},
      {"", "."},                     {"a/../..", ".."},          {"a/./b/", "a/b"},
      {"/vol1/a/b/../../c", "/vol1/c"}, {"///", "/"},            {"/vol1/a/...", "/vol1/a/..."},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(fswatch::CleanPath(in), out) << in;
}

// A client on an endpoint where nothing listens: HandleEvent is called
// directly with the buffers.
class FmonitorEvents : public testing::Test {
 protected:
  FmonitorEvents()
      : client_(
            [this](const std::string& p, const std::string& s, uint32_t m, int32_t pid) {
              got_.push_back({p, s, m, pid});
            },
            "ipc:///run/fmonitor-unit-test/") {}

  std::vector<Delivered> Handle(const std::string& message) {
    got_.clear();
    EXPECT_TRUE(client_.HandleEvent(message));
    return got_;
  }
  static std::string One(std::vector<std::string> folders, std::vector<std::string> files, Record r) {
    EventWriter w;
    w.folders = std::move(folders);
    w.files = std::move(files);
    w.records = {r};
    return w.Finish();
  }

  fswatch::MonitorClient client_;
  std::vector<Delivered> got_;
};

TEST_F(FmonitorEvents, RecordsAreJoinedCleanedAndNarrowedToTheWatchMask) {
  client_.AddToWatchedMap("/vol1/a/", 0x400007c8);
  EventWriter w;
  w.folders = {{"/vol1/a", "/vol1/a/sub/"}};
  w.files = {{"x.jpg", "./y/../z.jpg", "dir"}};
  w.records = {{{0, 0, 0x8, 11}, {1, 1, 0x200, 12}, {0, 2, 0x40000100, 13}, {1, 0, 0xf0f, 14}}};
  EXPECT_EQ(Handle(w.Finish()), (std::vector<Delivered>{
                                    {"/vol1/a/x.jpg", "", 0x8, 11},
                                    {"/vol1/a/sub/z.jpg", "", 0x200, 12},
                                    {"/vol1/a/dir", "", 0x40000100, 13},
                                    {"/vol1/a/sub/x.jpg", "", 0x708, 14},
                                }));
}

TEST_F(FmonitorEvents, IndicesAboveTheCountAreDroppedAndTheCountReadsEmpty) {
  client_.AddToWatchedMap("/vol1/a", 0xfff);
  EventWriter w;
  w.folders = {{"/vol1/a/f"}};
  w.files = {{"n"}};
  w.records = {{{2, 0, 0x8, 1}, {0, 2, 0x8, 2}, {1, 0, 0x8, 3}, {0, 1, 0x8, 4}}};
  // Folder index 1 of one folder: an empty folder text, so the path is the
  // bare (cleaned) file name, which no key takes. File index 1 of one file:
  // the folder alone.
  EXPECT_EQ(Handle(w.Finish()), (std::vector<Delivered>{{"/vol1/a/f", "", 0x8, 4}}));

  EventWriter noFiles;
  noFiles.folders = {{"/vol1/a/g"}};
  noFiles.records = {{{0, 0, 0x200, 5}, {0, 1, 0x200, 6}}};
  EXPECT_EQ(Handle(noFiles.Finish()), (std::vector<Delivered>{{"/vol1/a/g", "", 0x200, 5}}));
}

TEST_F(FmonitorEvents, RenamesKeepBothTextsAndPassOnEitherPrefix) {
  client_.AddToWatchedMap("/vol1/a", 0xc0);
  const std::vector<std::tuple<std::string, std::string, uint32_t, std::vector<Delivered>>> cases = {
      {"/vol1/a/old.jpg", "new.jpg", 0xc0, {{"/vol1/a/old.jpg", "new.jpg", 0xc0, 7}}},
      {"/vol2/out/old.jpg", "/vol1/a/in.jpg", 0xc0, {{"/vol2/out/old.jpg", "/vol1/a/in.jpg", 0xc0, 7}}},
      {"/vol2/out/old.jpg", "/vol2/out/other.jpg", 0xc0, {}},
      // One half alone is an ordinary record: joined, and filtered on the path.
      {"/vol1/a", "gone.jpg", 0x40, {{"/vol1/a/gone.jpg", "", 0x40, 7}}},
      {"/vol2/b", "/vol1/a/x", 0x80, {}},
  };
  for (const auto& [folder, file, mask, want] : cases) {
    EXPECT_EQ(Handle(One({folder}, {file}, {0, 0, mask, 7})), want) << folder << " " << file;
  }
}

TEST_F(FmonitorEvents, TheWatchedMapFiltersOnTextPrefixesAndMasks) {
  // No key at all: nothing is delivered, whatever the monitor sent.
  EXPECT_TRUE(Handle(One({"/vol1/a"}, {"x"}, {0, 0, 0x8, 1})).empty());
  client_.AddToWatchedMap("/vol1/a", 0x8);
  EXPECT_TRUE(Handle(One({"/vol2/a"}, {"x"}, {0, 0, 0x8, 1})).empty()) << "under no key";
  EXPECT_TRUE(Handle(One({"/vol1/a"}, {"x"}, {0, 0, 0x40000100, 1})).empty()) << "no bit in common";
  EXPECT_EQ(Handle(One({"/vol1/ab"}, {"c"}, {0, 0, 0x8, 1})), (std::vector<Delivered>{{"/vol1/ab/c", "", 0x8, 1}}))
      << "a text prefix, not a path element";
  client_.RemoveFromWatchMap("/vol1/a/");
  EXPECT_TRUE(Handle(One({"/vol1/a"}, {"x"}, {0, 0, 0x8, 1})).empty()) << "removed with its trailing slash";
}

TEST_F(FmonitorEvents, NestedWatchesDeliverOnceWithOneWatchsMask) {
  client_.AddToWatchedMap("/vol1/a", 0x8);
  client_.AddToWatchedMap("/vol1/a/b", 0x100);
  auto got = Handle(One({"/vol1/a/b"}, {"f"}, {0, 0, 0x108, 3}));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].path, "/vol1/a/b/f");
  EXPECT_TRUE(got[0].mask == 0x8 || got[0].mask == 0x100) << std::hex << got[0].mask;
  // Only the outer key shares a bit: the walk goes on past the inner one.
  EXPECT_EQ(Handle(One({"/vol1/a/b"}, {"f"}, {0, 0, 0x8, 3})), (std::vector<Delivered>{{"/vol1/a/b/f", "", 0x8, 3}}));
}

TEST_F(FmonitorEvents, MalformedMessagesAreDroppedAndTheNextOneStillArrives) {
  client_.AddToWatchedMap("/vol1/a", 0xfff);
  std::string valid = One({"/vol1/a"}, {"ok"}, {0, 0, 0x8, 9});
  std::string outside = valid;
  outside[28] = '\x7f';  // the records' offset points past the end
  std::string longVector = valid;
  longVector[valid.size() - 16] = '\x09';  // nine records in the room of one
  std::string wrongRoot = valid;
  wrongRoot[0] = '\x02';  // a root offset that is not aligned to a table
  for (const std::string& bad : {std::string("\x01\x02\x03", 3), std::string(), valid.substr(0, valid.size() - 6),
                                 outside, longVector, wrongRoot, std::string(64, '\xff')}) {
    EXPECT_TRUE(Handle(bad).empty()) << testing::PrintToString(bad);
  }
  EXPECT_EQ(Handle(valid), (std::vector<Delivered>{{"/vol1/a/ok", "", 0x8, 9}}));
}

TEST_F(FmonitorEvents, KeysComeAndGoWithoutLosingTheOthers) {
  // Keys of one length, a replaced key, removals of a key never added and of
  // one twice: after each step exactly the keys left take their events.
  client_.AddToWatchedMap("/vol1/a", 0x8);
  client_.AddToWatchedMap("/vol1/b", 0x8);
  client_.AddToWatchedMap("/vol1/b/", 0x108);
  client_.AddToWatchedMap("/vol1/deeper/k", 0x8);
  client_.RemoveFromWatchMap("/vol1/c");
  client_.RemoveFromWatchMap("/vol1/a");
  client_.RemoveFromWatchMap("/vol1/a");
  struct Case {
    std::string folder;
    uint32_t mask;
    bool delivered;
  };
  auto check = [&](const std::vector<Case>& cases, const char* step) {
    for (const auto& c : cases) {
      auto got = Handle(One({c.folder}, {"f"}, {0, 0, c.mask, 1}));
      EXPECT_EQ(got.size(), c.delivered ? 1u : 0u) << step << ": " << c.folder;
    }
  };
  check({{"/vol1/a", 0x8, false}, {"/vol1/b", 0x100, true}, {"/vol1/deeper/k", 0x8, true}, {"/vol1", 0x8, false}},
        "after the first removals");
  client_.RemoveFromWatchMap("/vol1/b");
  check({{"/vol1/b", 0x108, false}, {"/vol1/deeper/k/l", 0x8, true}}, "after the last key of its length");
  client_.AddToWatchedMap("", 0x200);
  check({{"/vol2", 0x200, true}, {"", 0x200, true}, {"/vol2", 0x8, false}}, "the empty key takes every path");
}

TEST_F(FmonitorEvents, WatchedMapKeysLoseOneTrailingSlash) {
  client_.AddToWatchedMap("/vol1/photos/", 0x8);
  client_.AddToWatchedMap("/vol1/two//", 0x100);
  EXPECT_EQ(client_.GetWatchMask("/vol1/photos"), 0x8u);
  EXPECT_EQ(client_.GetWatchMask("/vol1/photos/"), fswatch::kDefaultWatchMask) << "the lookup takes the text as given";
  EXPECT_EQ(client_.GetWatchMask("/vol1/two/"), 0x100u);
  client_.AddToWatchedMap("/vol1/photos", 0x200);
  EXPECT_EQ(client_.GetWatchMask("/vol1/photos"), 0x200u) << "a later watch replaces the mask";
}

TEST(FmonitorChannel, AFailedSetUpLeavesEveryCommandRefused) {
  testing::internal::CaptureStdout();
  {
    fswatch::MonitorClient client(nullptr, "nonsense://here/");
    EXPECT_EQ(client.WatchDirectory("/tmp", 0x8), fswatch::kCommandFailed);
    EXPECT_EQ(client.Unwatch("/tmp"), fswatch::kCommandFailed);
  }
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("[Subscriber]Failed to connect to message socket, "), std::string::npos) << out;
  EXPECT_EQ(testproc::CountOf(out, "[Subscriber]Not initialized!\n"), 2u) << out;
  EXPECT_NE(out.find("Add directory (/tmp) watching failed, result:-2\n"), std::string::npos) << out;
}

}  // namespace
