// Typed decoding of service replies: what is missing stays zero, what has the
// wrong type fails.
#include <gtest/gtest.h>

#include "veskrpc/decode.h"
#include "veskrpc/types.h"

namespace {

using veskrpc::decode::parseData;
using veskrpc::decode::parsePayload;

TEST(ReplyDecoding, MissingDataOrMembersGiveZeroValues) {
  // Three ways for a reply to carry no quota: no data member, null data, and an empty record. Each
  // must decode to the same zero.
  for (const char* reply : {R"({"result":"succ","reqid":"0011223344556677"})", R"({"result":"succ","data":null})",
                            R"({"result":"succ","data":{}})"}) {
    auto quota = parseData<veskrpc::UserQuotaResp>(reply);
    ASSERT_TRUE(quota) << reply << ": " << quota.error().Text();
    EXPECT_EQ(quota->QuotaMax, 0) << reply;
  }
  // An empty record is not among these replies, because a record where a list is expected is an
  // error, as the last test checks.
  for (const char* reply : {R"({"result":"succ"})", R"({"result":"succ","data":null})"}) {
    auto list = parseData<std::vector<veskrpc::FileInfo>>(reply);
    ASSERT_TRUE(list) << reply;
    EXPECT_TRUE(list->empty());
  }
  // parsePayload takes the bare payload without the result envelope. Empty text counts as nothing
  // sent and gives zero values, while cut-off JSON fails in the last test.
  auto payload = parsePayload<veskrpc::GetMachineIDResp>("");
  ASSERT_TRUE(payload);
  EXPECT_EQ(payload->MachineID, "");
}

TEST(ReplyDecoding, MembersAreReadByTheirKeysAndExtrasIgnored) {
  // The null inside temp keeps its place as 0, so [40,null] becomes {40, 0} and not a list of one.
  auto cpu = parseData<veskrpc::CpuResp>(
      R"({"result":"succ","data":{"cpu":{"name":"x","thread":16,"temp":[40,null],"busy":{"iowait":7},)"
      R"("loadavg":{"avg1min":1.5},"vendor":"ignored"}},"extra":1})");
  ASSERT_TRUE(cpu) << cpu.error().Text();
  EXPECT_EQ(cpu->CPU.Name, "x");
  EXPECT_EQ(cpu->CPU.Thread, 16);
  EXPECT_EQ(cpu->CPU.Temp, (std::vector<int64_t>{40, 0}));
  EXPECT_EQ(cpu->CPU.Busy.Iowait, 7);
  EXPECT_DOUBLE_EQ(cpu->CPU.LoadAVG.Avg1min, 1.5);

  // 4294967295 is the largest 32-bit unsigned value and must still fit; one more fails in the next
  // test. The reply has no "result" member, so decoding the data does not depend on it.
  auto users = parseData<veskrpc::GetUserListResp>(R"({"data":{"userList":[{"uid":4294967295,"name":"max"}]}})");
  ASSERT_TRUE(users) << users.error().Text();
  ASSERT_EQ(users->List.size(), 1u);
  EXPECT_EQ(users->List[0].UId, 4294967295u);
}

TEST(ReplyDecoding, WrongTypesAndRangesFail) {
  // Each reply breaks one rule, and none may be rounded, cut or turned into zero.
  // 9223372036854775808 is 2^63, one more than a signed 64-bit integer holds.
  struct Case {
    const char* reply;
  } cases[] = {
      {R"({"data":{"quotaMax":"12"}})"},             // text for an integer
      {R"({"data":{"quotaMax":1.5}})"},              // fraction for an integer
      {R"({"data":[1,2]})"},                         // list for a record
      {R"({"data":{"quotaMax":9223372036854775808}})"},  // beyond 64-bit signed
      {R"(not json)"},
      {R"([1])"},  // not an object
  };
  for (const auto& c : cases) EXPECT_FALSE(parseData<veskrpc::UserQuotaResp>(c.reply)) << c.reply;
  EXPECT_FALSE(parseData<veskrpc::GetUserListResp>(R"({"data":{"userList":[{"uid":-1}]}})")) << "negative uid";
  // 4294967296 is 2^32. Cut to 32 bits it would become uid 0, so it has to be refused.
  EXPECT_FALSE(parseData<veskrpc::GetUserListResp>(R"({"data":{"userList":[{"uid":4294967296}]}})")) << "uid > 32 bit";
  EXPECT_FALSE(parseData<veskrpc::GetUserListResp>(R"({"data":{"userList":{"uid":1}}})")) << "record for a list";
  // The extra parentheses keep the preprocessor from splitting the macro argument at the comma
  // between the template arguments.
  EXPECT_FALSE((parseData<std::map<std::string, std::string>>(R"({"data":{"user":7}})"))) << "number in a text map";
  EXPECT_FALSE(parsePayload<veskrpc::GetMachineIDResp>(R"({"machineId":7})"));
  EXPECT_FALSE(parsePayload<veskrpc::GetMachineIDResp>(R"({"machineId":)"));
}

}  // namespace
