// vesk-call's operation table and argument reading: every row can run (its
// start-up functions exist, its parameters read), and the reading of plain
// and JSON arguments and of line-mode lines.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <set>

#include "invocation.h"
#include "operation.h"
#include "output.h"
#include "startup.h"

namespace vesk_call {
namespace {

std::string Sample(Kind kind) {
  switch (kind) {
    case Kind::Text: return "x";
    case Kind::Path: return "/p";
    case Kind::Int: return "1";
    case Kind::Float32:
    case Kind::Float64: return "0.5";
    case Kind::Bool: return "true";
  }
  return "";
}

TEST(VeskCallTableTest, EveryRowNamesKnownStartupFunctionsAndReadsItsArguments) {
  const auto known = startup::StartupFunctionNames();
  std::set<std::string> names;
  for (const Operation* op : Operations()) {
    SCOPED_TRACE(op->name);
    EXPECT_TRUE(names.insert(op->name).second) << "a second row of that name";
    EXPECT_EQ(FindOperation(op->name), op);
    ASSERT_NE(op->call, nullptr);
    EXPECT_FALSE(op->steps.empty()) << "every operation needs its client's start-up";
    for (const char* step : op->steps) {
      EXPECT_NE(std::ranges::find(known, step), known.end()) << "no start-up function " << step;
    }
    std::set<std::string> params;
    std::vector<std::string> words{op->name};
    for (const Param& p : op->params) {
      EXPECT_TRUE(params.insert(p.name).second) << "parameter " << p.name << " twice";
      words.push_back(Sample(p.kind));
    }
    EXPECT_TRUE(ParseInvocation(words)) << ParseInvocation(words).error().Text();
    words.push_back("extra");
    EXPECT_FALSE(ParseInvocation(words)) << "one argument too many is taken";
  }
  EXPECT_EQ(FindOperation("regeo"), nullptr) << "names are case-sensitive";
}

TEST(VeskCallTableTest, StartupRegistrationRefusesAnUnknownName) {
  const std::string names[] = {"inferclient.Init", "no.suchStep"};
  try {
    startup::RegisterStartupFunctions(names);
    FAIL() << "registered an unknown start-up function";
  } catch (const std::invalid_argument& e) {
    EXPECT_NE(std::string(e.what()).find("no.suchStep"), std::string::npos) << e.what();
  }
}

struct ArgCase {
  std::vector<std::string> words;
  std::string error;  // "" when it reads
};

TEST(VeskCallArgsTest, UsageErrorsSayWhatIsWrong) {
  const ArgCase cases[] = {
      {{"Nope"}, "unknown operation Nope"},
      {{"ReGeo", "31.2", "121.5"}, "ReGeo: wants 4 arguments, got 2"},
      {{"ReGeo", "31.2", "121.5", "zh-CN", "yes"}, "argument leisure: want true|false"},
      {{"ReGeo", "31.2", "121.5", "zh-CN", "1"}, "argument leisure"},
      {{"ReGeo", "31.2", "121.5", "zh-CN", "true"}, ""},
      {{"ReGeo", "31.2", "121.5", "zh-CN", "\"true\""}, "want true|false, got JSON string"},
      {{"SetDataVol", "1.5"}, "argument vol: want integer"},
      {{"SetDataVol", "99999999999999999999"}, "argument vol"},
      {{"SetDataVol", "[1]"}, "want integer, got JSON array"},
      {{"SetDataVol", "0x10"}, ""},
      {{"SrvCallFaceDet", "/a.jpg", "2500", "nan"}, "argument confidence: want number"},
      {{"SrvCallFaceDet", "/a.jpg", "2500", "1e40"}, "argument confidence"},
      {{"SrvCallFaceDet", "/a.jpg", "2500", "0.65"}, ""},
      {{"ModifyGPSInfo", "/a.mp4", "mp4", "WGS-84", "inf", "1"}, "argument latitude: want number"},
      {{"ModifyGPSInfo", "/a.mp4", "mp4", "WGS-84", "1", "1e400"}, "argument longitude"},
      {{"ModifyGPSInfo", "/a.mp4", "mp4", "WGS-84", "1", "\"1\""}, "want number, got JSON string"},
      {{"SrvCallTxt2Vec", "\"unclosed"}, "not JSON"},
      {{"SrvCallTxt2Vec", "{\"txt\":1}"}, "argument txt: want text, got JSON number"},
      {{"SrvCallTxt2Vec", "{\"text\":\"a\"}"}, "no argument text"},
      {{"ValidateGpu", "{}"}, "missing gpuId"},
      {{"GetSetting", "x"}, "wants 0 arguments, got 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.words));
    auto inv = ParseInvocation(c.words);
    if (c.error.empty()) {
      EXPECT_TRUE(inv) << inv.error().Text();
    } else {
      ASSERT_FALSE(inv);
      EXPECT_NE(inv.error().Text().find(c.error), std::string::npos) << inv.error().Text();
    }
  }
}

TEST(VeskCallArgsTest, PlainJsonAndNamedArgumentsGiveTheSameValues) {
  auto plain = ParseInvocation(std::vector<std::string>{"SrvCallFaceDet", "pics/a b.jpg", "0x10", "0.65"});
  auto json = ParseInvocation(std::vector<std::string>{"SrvCallFaceDet", "\"pics/a b.jpg\"", "16", "0.65"});
  auto named = ParseInvocation(
      std::vector<std::string>{"SrvCallFaceDet", R"({"confidence": 0.65, "image": "pics/a b.jpg", "resolution": 16})"});
  const std::string absolute = (std::filesystem::current_path() / "pics/a b.jpg").string();
  for (auto* inv : {&plain, &json, &named}) {
    ASSERT_TRUE(*inv) << inv->error().Text();
    EXPECT_EQ((*inv)->args.Text(0), absolute) << "a relative path is the caller's, not the scratch directory's";
    EXPECT_EQ((*inv)->args.Int(1), 16);
    EXPECT_EQ((*inv)->args.Float32(2), 0.65f);
  }
  auto gps = ParseInvocation(std::vector<std::string>{"ModifyGPSInfo", "/a.mp4", "mp4", "WGS-84", "31.2304", "1e-7"});
  ASSERT_TRUE(gps) << gps.error().Text();
  EXPECT_EQ(gps->args.Float64(3), 31.2304) << "a position keeps its double precision";
  EXPECT_EQ(gps->args.Float64(4), 1e-7);
  auto text = ParseInvocation(std::vector<std::string>{"SrvCallTxt2Vec", "../not/a/path"});
  ASSERT_TRUE(text);
  EXPECT_EQ(text->args.Text(0), "../not/a/path") << "only paths are made absolute";
}

TEST(VeskCallArgsTest, LinesSplitAtBlanksAndKeepJsonValuesWhole) {
  struct LineCase {
    std::string line;
    std::vector<std::string> words;
    std::string error;
  };
  const LineCase cases[] = {
      {"  GetSetting \t", {"GetSetting"}, ""},
      {"", {}, ""},
      {R"(LocationSuggestion "west lake" 30.2 120.1)", {"LocationSuggestion", R"("west lake")", "30.2", "120.1"}, ""},
      {R"(SrvCallTxt2Vec "say \"hi\" }")", {"SrvCallTxt2Vec", R"("say \"hi\" }")"}, ""},
      {R"(ValidateGpu {"gpuId": "a ]}"})", {"ValidateGpu", R"({"gpuId": "a ]}"})"}, ""},
      {R"(X [1, [2, "]"]] y)", {"X", R"([1, [2, "]"]])", "y"}, ""},
      {R"(SrvCallTxt2Vec "open)", {}, "unterminated JSON value"},
      {R"(ValidateGpu {"gpuId": "x")", {}, "unterminated JSON value"},
      {R"(SrvCallTxt2Vec "a"b)", {}, "followed by a blank"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto words = SplitLine(c.line);
    if (c.error.empty()) {
      ASSERT_TRUE(words) << words.error().Text();
      EXPECT_EQ(*words, c.words);
    } else {
      ASSERT_FALSE(words);
      EXPECT_NE(words.error().Text().find(c.error), std::string::npos) << words.error().Text();
    }
  }
}

TEST(VeskCallOutputTest, OneSortedLinePerOutcome) {
  using nlohmann::json;
  EXPECT_EQ(OutcomeLine(json{{"percentage", 0.65f}, {"errorCode", 0}, {"path", {"a"}}}),
            "{\"result\":{\"errorCode\":0,\"path\":[\"a\"],\"percentage\":0.65}}\n");
  EXPECT_EQ(OutcomeLine(json(nullptr)), "{\"result\":null}\n");
  EXPECT_EQ(OutcomeLine(hubmodel::Fail(hubmodel::Error("Internal Server Error"))),
            "{\"error\":{\"text\":\"Internal Server Error\"}}\n");
  EXPECT_EQ(OutcomeLine(hubmodel::Fail(hubmodel::bizerror::BizError{20701, "no model\n"})),
            "{\"error\":{\"code\":20701,\"text\":\"no model\\n\"}}\n")
      << "a business error carries its code; a newline in a text stays escaped";
  EXPECT_EQ(OutcomeLine(hubmodel::Fail(hubmodel::Error::Wrap(hubmodel::bizerror::BizError{7, "x"}, "ctx"))),
            "{\"error\":{\"text\":\"ctx: x\"}}\n")
      << "a wrapped business error is no longer one";
}

}  // namespace
}  // namespace vesk_call
