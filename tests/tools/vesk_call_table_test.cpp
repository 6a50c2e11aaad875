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

// Supplies one plain argument that parses for each parameter kind, so the table test can build a
// full command for a row without knowing what the row does. A kind added to the enum needs a case
// here, or rows using it are tried with an empty word.
std::string Sample(Kind kind) {
  switch (kind) {
    case Kind::Text: return "x";
    case Kind::Path: return "/p";
    case Kind::Int: return "1";
    case Kind::Float32:
    case Kind::Float64: return "0.5";
    case Kind::Bool: return "true";
    case Kind::IntList: return "1,2";
    case Kind::TextList: return "a,b";
    case Kind::Record: return "{}";
  }
  return "";
}

// Builds a command from the table itself: the row's name, then one sample per declared parameter.
// New rows are therefore covered as soon as Operations() lists them, and nothing is run, only
// looked up and parsed.
TEST(VeskCallTableTest, EveryRowNamesKnownStartupFunctionsAndReadsItsArguments) {
  const auto known = startup::StartupFunctionNames();
  std::set<std::string> names;
  for (const Operation* op : Operations()) {
    SCOPED_TRACE(op->name);
    EXPECT_TRUE(names.insert(op->name).second) << "a second row of that name";
    // Pointers are compared, so the lookup has to return this very row and not merely one that
    // looks the same.
    EXPECT_EQ(FindOperation(op->name), op);
    ASSERT_NE(op->call, nullptr);
    EXPECT_FALSE(op->steps.empty()) << "every operation needs its client's start-up";
    for (const char* step : op->steps) {
      // Steps are plain strings in the table; a misspelt one would otherwise show up only when the
      // operation is started.
      EXPECT_NE(std::ranges::find(known, step), known.end()) << "no start-up function " << step;
    }
    std::set<std::string> params;
    std::vector<std::string> words{op->name};
    for (const Param& p : op->params) {
      EXPECT_TRUE(params.insert(p.name).second) << "parameter " << p.name << " twice";
      words.push_back(Sample(p.kind));
    }
    // The streamed message is evaluated only when the check fails, so error() is not called on a
    // successful parse.
    EXPECT_TRUE(ParseInvocation(words)) << ParseInvocation(words).error().Text();
    // The word comes on top of a complete set, so even a row without parameters is tested: its
    // command becomes the name plus one argument.
    words.push_back("extra");
    EXPECT_FALSE(ParseInvocation(words)) << "one argument too many is taken";
  }
  EXPECT_EQ(FindOperation("regeo"), nullptr) << "names are case-sensitive";
}

// The bad name stands second, so a message that simply quoted the first entry would not pass.
// FAIL() returns from the test and throws nothing, so the handler below cannot swallow it.
TEST(VeskCallTableTest, StartupRegistrationRefusesAnUnknownName) {
  const std::string names[] = {"inferclient.Init", "no.suchStep"};
  try {
    startup::RegisterStartupFunctions(names);
    FAIL() << "registered an unknown start-up function";
  } catch (const std::invalid_argument& e) {
    EXPECT_NE(std::string(e.what()).find("no.suchStep"), std::string::npos) << e.what();
  }
}

// One command and what its parsing should report. The words hold the operation's name first, and
// the error is a fragment to be found in the message, not the whole text.
struct ArgCase {
  std::vector<std::string> words;
  std::string error;  // "" when it reads
};

// Plain words and JSON values take different paths to the same kind, so both are tried: a bare
// true reads as a flag, but the quoted JSON string "true" is refused. The range cases overflow
// their type: 99999999999999999999 is beyond 64 bits, 1e40 is beyond a 32-bit float (about 3.4e38)
// and 1e400 beyond a double (about 1.8e308). Infinity and NaN are refused as numbers.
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
      // Stops here when the parse succeeded, because the next line reads error(), which only a
      // failed result has.
      ASSERT_FALSE(inv);
      EXPECT_NE(inv.error().Text().find(c.error), std::string::npos) << inv.error().Text();
    }
  }
}

// One call is written in three ways: plain words, JSON values by position, and a single object
// naming the parameters in another order. All must give the same typed values; 0x10 is hexadecimal
// and equals the 16 of the other two.
TEST(VeskCallArgsTest, PlainJsonAndNamedArgumentsGiveTheSameValues) {
  auto plain = ParseInvocation(std::vector<std::string>{"SrvCallFaceDet", "pics/a b.jpg", "0x10", "0.65"});
  auto json = ParseInvocation(std::vector<std::string>{"SrvCallFaceDet", "\"pics/a b.jpg\"", "16", "0.65"});
  auto named = ParseInvocation(
      std::vector<std::string>{"SrvCallFaceDet", R"({"confidence": 0.65, "image": "pics/a b.jpg", "resolution": 16})"});
  // The parser runs inside this test process, so the caller's directory is the test's own current
  // directory.
  const std::string absolute = (std::filesystem::current_path() / "pics/a b.jpg").string();
  for (auto* inv : {&plain, &json, &named}) {
    ASSERT_TRUE(*inv) << inv->error().Text();
    EXPECT_EQ((*inv)->args.Text(0), absolute) << "a relative path is the caller's, not the scratch directory's";
    EXPECT_EQ((*inv)->args.Int(1), 16);
    // The literal needs its f: 0.65 as a double differs from the nearest 32-bit value, and the
    // comparison would fail.
    EXPECT_EQ((*inv)->args.Float32(2), 0.65f);
  }
  auto gps = ParseInvocation(std::vector<std::string>{"ModifyGPSInfo", "/a.mp4", "mp4", "WGS-84", "31.2304", "1e-7"});
  ASSERT_TRUE(gps) << gps.error().Text();
  EXPECT_EQ(gps->args.Float64(3), 31.2304) << "a position keeps its double precision";
  EXPECT_EQ(gps->args.Float64(4), 1e-7);
  // The word looks like a relative path on purpose; the parameter's kind decides whether it is
  // resolved, not the word's shape.
  auto text = ParseInvocation(std::vector<std::string>{"SrvCallTxt2Vec", "../not/a/path"});
  ASSERT_TRUE(text);
  EXPECT_EQ(text->args.Text(0), "../not/a/path") << "only paths are made absolute";
}

// Covers parameters that are whole requests: missing fields are filled in, nested objects are
// treated like the outer one, and unknown or mistyped fields are refused with the path to them.
TEST(VeskCallArgsTest, RequestsAreObjectsNamingTheirFields) {
  using nlohmann::json;
  // Only three fields are given. In the nested object fileSize is 5 while header and rangeSize are
  // left out, so the filling has to reach the inner level too.
  auto partial = ParseInvocation(std::vector<std::string>{
      "mediasrv.GetPlayLink", "v/a.mp4", R"({"resolution": "720p", "subtitleIndex": 3, "directLinkInfo": {"fileSize": 5}})"});
  ASSERT_TRUE(partial) << partial.error().Text();
  EXPECT_EQ(partial->args.Text(0), (std::filesystem::current_path() / "v/a.mp4").string());
  EXPECT_EQ(partial->args.Record(1), json::parse(R"({"id": 0, "resolution": "720p", "bitrate": 0, "videoEncoder": "",
      "forcedSDR": false, "audioIndex": 0, "audioEncoder": "", "channels": 0, "subtitleIndex": 3,
      "keyFrameInterval": 0, "isDirectLink": false, "directLinkInfo": {"header": "", "fileSize": 5, "rangeSize": 0}})"))
      << "every field is there, those left out at zero";

  // A list is a JSON array or comma-separated text, in a request as on its own.
  std::vector<json> photoIds, linkIds;
  for (const char* request : {R"({"photoIds": [7, 8]})", R"({"photoIds": "7,8"})"}) {
    auto inv = ParseInvocation(std::vector<std::string>{"CreateLink", "1000", request});
    ASSERT_TRUE(inv) << inv.error().Text();
    photoIds.push_back(inv->args.Record(1)["photoIds"]);
  }
  // The same list as bare text, as a JSON array and as a quoted JSON string.
  for (const char* ids : {"a,b", R"(["a","b"])", R"("a,b")"}) {
    auto inv = ParseInvocation(std::vector<std::string>{"DeleteLink", "1000", ids});
    ASSERT_TRUE(inv) << inv.error().Text();
    linkIds.push_back(inv->args.TextList(1));
  }
  // The parentheses ask for copies: two arrays [7,8], one per spelling above. The next line wants
  // three for the same reason.
  EXPECT_EQ(photoIds, std::vector<json>(2, json{7, 8}));
  EXPECT_EQ(linkIds, std::vector<json>(3, json{"a", "b"}));
  // An empty word means a list with no items, not a list holding one empty text.
  auto none = ParseInvocation(std::vector<std::string>{"ListLinkByIds", "1000", ""});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->args.TextList(1).empty());
  // Here the single object names the operation's parameters, and the request is an ordinary JSON
  // value inside it.
  auto named = ParseInvocation(
      std::vector<std::string>{"UpdateLink", R"({"uid": 1000, "linkId": "x", "request": {"albumId": 4}})"});
  ASSERT_TRUE(named) << named.error().Text();
  EXPECT_EQ(named->args.Record(2)["albumId"], 4);

  // Messages grow from the outside in: argument, then field, then item. For "7,x" the text is
  // split first and the bad item is quoted as "x", whereas in [7, "8"] the item already has a JSON
  // type, so that type is reported.
  const ArgCase errors[] = {
      {{"mediasrv.GetPlayLink", "/a.mp4", R"({"bitrat": 1})"}, "argument request: no field bitrat; wants request {id"},
      {{"mediasrv.GetPlayLink", "/a.mp4", R"({"bitrate": "1"})"},
       "argument request: field bitrate: want integer, got JSON string"},
      {{"mediasrv.GetPlayLink", "/a.mp4", R"({"directLinkInfo": {"size": 1}})"},
       "field directLinkInfo: no field size; wants directLinkInfo {header text"},
      {{"mediasrv.GetPlayLink", "/a.mp4", "720p"}, "argument request: want a JSON object"},
      {{"mediasrv.GetPlayLink", "/a.mp4", "[1]"}, "want request {id integer"},
      {{"CreateLink", "1000", R"({"photoIds": "7,x"})"}, "field photoIds: item: want integer, got \"x\""},
      {{"CreateLink", "1000", R"({"photoIds": [7, "8"]})"}, "field photoIds: item: want integer, got JSON string"},
      {{"CreateLink", "1000", R"({"photoIds": 7})"}, "want integer list, got JSON number"},
      {{"DeleteLink", "1000", "[1]"}, "argument linkIds: item: want text, got JSON number"},
  };
  for (const auto& c : errors) {
    SCOPED_TRACE(testing::PrintToString(c.words));
    auto inv = ParseInvocation(c.words);
    ASSERT_FALSE(inv);
    EXPECT_NE(inv.error().Text().find(c.error), std::string::npos) << inv.error().Text();
  }
}

// The text is compared whole, so adding, renaming or reordering a request field has to be repeated
// here. Nested requests appear in braces with their own fields. The lookups are dereferenced
// directly, so these operations must stay in the table.
TEST(VeskCallArgsTest, SignaturesShowTheRequestsFields) {
  EXPECT_EQ(Signature(*FindOperation("mediasrv.GetPlayLink")),
            "mediasrv.GetPlayLink(file path, request {id integer, resolution text, bitrate integer, videoEncoder text, "
            "forcedSDR true|false, audioIndex integer, audioEncoder text, channels integer, subtitleIndex integer, "
            "keyFrameInterval integer, isDirectLink true|false, "
            "directLinkInfo {header text, fileSize integer, rangeSize integer}})");
  EXPECT_EQ(Signature(*FindOperation("UpdateLink")),
            "UpdateLink(uid integer, linkId text, request {id integer, albumId integer, photoIds integer list, "
            "name text, maxAccess integer, validTo integer, password text})");
  EXPECT_EQ(Signature(*FindOperation("ListLinkByIds")), "ListLinkByIds(uid integer, linkIds text list)");
}

// The splitter only finds where words end. Quotes and escapes stay in the word as written, which
// leaves ParseInvocation able to tell a JSON string from plain text.
TEST(VeskCallArgsTest, LinesSplitAtBlanksAndKeepJsonValuesWhole) {
  struct LineCase {
    std::string line;
    std::vector<std::string> words;
    std::string error;
  };
  // A bracket inside a string closes nothing: in [1, [2, "]"]] the quoted one is skipped, the
  // inner list closes next, then the outer, and the whole is one word with y as the next. A value
  // that has closed must be followed by a blank or the end, so "a"b is refused.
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
      // The whole vector is compared, so an empty line must give no words at all rather than one
      // empty word.
      EXPECT_EQ(*words, c.words);
    } else {
      ASSERT_FALSE(words);
      EXPECT_NE(words.error().Text().find(c.error), std::string::npos) << words.error().Text();
    }
  }
}

TEST(VeskCallOutputTest, OneSortedLinePerOutcome) {
  using nlohmann::json;
  // Keys come out sorted whatever order they were set in. Widened to a double, 0.65f would print
  // as 0.6499999761581421; the expected 0.65 is the short form of the 32-bit value.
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
