// The share-link client against the simulated share-link service on its
// socket: what each operation sends, what it makes of every kind of answer,
// and what reaches the logs.
#include "core/util/share_link/share_link.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "hubconfig/config.h"
#include "hublog/file_logger.h"
#include "hublog/log.h"
#include "hubmodel/bizerror/bizerror.h"
#include "support/child_process.h"
#include "support/sharelink_sim.h"
#include "support/temp_dir.h"

namespace {

using testproc::ShareLinkSim;
namespace sl = share_link;

constexpr uint32_t kUid = 1000;

// Each test starts with reset config and its own log directory. The simulator is not started in
// SetUp, so a test can change settings first, as the missing app name test does, or run with no
// service at all.
class ShareLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    hubconfig::ResetForTest();
    hublog::ResetForTest();
    // The path is set before Init so that the log files land where Log() reads them.
    hubconfig::SetForTest("infra.logger.path", dir_ / "log");
    hublog::Init();
    // This is the name the client signs with. It matches the simulator's name unless StartSim is
    // given another one.
    hubconfig::SetForTest(sl::kAppNameSetting, ShareLinkSim::kAppName);
  }
  void TearDown() override {
    hublog::ResetForTest();
    hubconfig::ResetForTest();
  }
  // No machine id can be read in these tests: the signatures carry none.
  void StartSim(const std::string& extra = "", const std::string& appName = ShareLinkSim::kAppName) {
    // The name is swapped in the finished config text, and only at its first occurrence. The
    // client's own setting stays as it was, so a different appName makes the two sides disagree
    // about signatures.
    std::string config = ShareLinkSim::Config("", extra);
    if (appName != ShareLinkSim::kAppName) {
      config.replace(config.find(ShareLinkSim::kAppName), std::string(ShareLinkSim::kAppName).size(), appName);
    }
    sim_ = std::make_unique<ShareLinkSim>(config);
    ASSERT_NO_THROW(sim_->Start());
    sl::initClient();
  }
  std::string Log(const char* name) {
    // Lines still waiting to be written would be missing from the file, so the logger has to be
    // idle before it is read.
    hublog::WaitIdleForTest();
    return testproc::ReadFile(dir_ / (std::string("log/") + name));
  }
  // MaxAccess is fixed at 5, a value the recorded request text is later checked for. A validTo
  // left at 0 means the request carries no expiry value.
  static req::SetShareLinkReq Request(std::string name, std::string password, int64_t validTo = 0) {
    req::SetShareLinkReq r;
    r.Name = std::move(name);
    r.Password = std::move(password);
    r.MaxAccess = 5;
    r.ValidTo = validTo;
    return r;
  }

  // Members are destroyed in reverse order, so the directory outlives the simulator. TearDown runs
  // earlier still and resets the logger while its directory exists.
  testproc::TempDir dir_{"share-link-"};
  std::unique_ptr<ShareLinkSim> sim_;
  sl::CallContext ctx_;
};

// The steps build on each other: later reads expect the updated link, and the closing checks count
// and index the requests in the order they were made.
TEST_F(ShareLinkTest, ALinkLivesThroughEveryOperation) {
  StartSim();
  auto id = sl::CreateLink(ctx_, kUid, Request("trip", "pw-1", 1900000000));
  ASSERT_TRUE(id) << id.error().Text();
  ASSERT_EQ(12u, id->size());

  auto got = sl::GetLink(ctx_, kUid, *id);
  ASSERT_TRUE(got) << got.error().Text();
  // Two levels are checked: the outer result says whether the call worked, the inner optional
  // whether there is such a link.
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ("trip", (*got)->Name);
  EXPECT_EQ(*id, (*got)->ShareId);
  EXPECT_EQ("pw-1", (*got)->Password);
  EXPECT_EQ(1900000000, (*got)->ValidTo);
  EXPECT_GT((*got)->CreateTime, 0);
  EXPECT_EQ(0, (*got)->Id) << "members the service does not hold stay zero";
  EXPECT_EQ(0, (*got)->Owner);

  ASSERT_TRUE(sl::UpdateLink(ctx_, kUid, *id, Request("trip 2", "pw-2", 0)));
  got = sl::GetLink(ctx_, kUid, *id);
  ASSERT_TRUE(got && got->has_value());
  EXPECT_EQ("trip 2", (*got)->Name);
  EXPECT_EQ("pw-2", (*got)->Password);
  // The update overwrites the earlier 1900000000 with zero; a zero does not mean "keep the old
  // value".
  EXPECT_EQ(0, (*got)->ValidTo);

  auto other = sl::CreateLink(ctx_, kUid, Request("second", ""));
  ASSERT_TRUE(other);
  // The newer link is asked for first, with an unknown id in between. Two links come back in
  // creation order, so neither the order of the ids nor a missing one shapes the answer or makes
  // it fail.
  const std::vector<std::string> ids = {*other, "missing", *id};
  auto listed = sl::ListLinkByIds(ctx_, kUid, ids);
  ASSERT_TRUE(listed) << listed.error().Text();
  EXPECT_FALSE(listed->Refused);
  ASSERT_EQ(2u, listed->Links.size());
  EXPECT_EQ(*id, listed->Links[0].ShareId) << "the service's order: creation";
  EXPECT_EQ("pw-2", listed->Links[0].Password);
  EXPECT_EQ(*other, listed->Links[1].ShareId);

  auto foreign = sl::GetLink(ctx_, kUid + 1, *id);
  ASSERT_TRUE(foreign);
  EXPECT_FALSE(foreign->has_value()) << "links are answered by Uid";

  const std::vector<std::string> gone = {*id};
  ASSERT_TRUE(sl::DeleteLink(ctx_, kUid, gone));
  got = sl::GetLink(ctx_, kUid, *id);
  ASSERT_TRUE(got) << "a missing link is no error";
  EXPECT_FALSE(got->has_value());

  auto base = sl::GetDefaultLink(ctx_);
  ASSERT_TRUE(base);
  EXPECT_EQ(ShareLinkSim::kDefaultLink, *base);

  const auto requests = sim_->Requests();
  // Two creates, four gets, one update, one list, one remove and one default link make ten. A
  // retry or an extra call inside the client would break this count.
  ASSERT_EQ(10u, requests.size());
  for (const auto& r : requests) {
    // The default link request is an empty message, so it has neither a signature nor a Uid to
    // check.
    if (r.method == "GetDefaultLink") {
      EXPECT_EQ("none", r.sign);
      EXPECT_EQ("", r.text);
      continue;
    }
    EXPECT_EQ("ok", r.sign) << r.method << " " << r.text;
    // The remove request carries ids, signature and Uid but no Type.
    if (r.method != "RemoveLink") {
      EXPECT_NE(std::string::npos, r.text.find("Type: 2")) << r.method << " " << r.text;
    }
    // The prefix "Uid: 100" fits both 1000 and the 1001 of the foreign lookup.
    EXPECT_NE(std::string::npos, r.text.find("Uid: 100")) << r.method << " " << r.text;
  }
  EXPECT_EQ("CreateLink", requests[0].method);
  // The simulator records the password masked as "***", so this text shows that a password was
  // sent but not which one.
  EXPECT_NE(std::string::npos, requests[0].text.find("Name: \"trip\" MaxAccess: 5 ValidTo: 1900000000 Passwd: \"***\""))
      << requests[0].text;
  // The log's text form escapes the quotes of the message.
  EXPECT_NE(std::string::npos, Log("info.log").find(R"(UpdateLink resp:Id: \")" + *id + R"(\" Name: \"trip 2\")"))
      << Log("info.log");
}

// What a refusal ("fail"), a success without data and a gRPC status give
// each operation, and the line each logs.
TEST_F(ShareLinkTest, RefusalsEmptyAnswersAndStatuses) {
  // One row per operation. Each call is reduced to a string so that results of different types can
  // be compared in one loop.
  struct Op {
    // This is the service's method name, which the fault config needs. It can differ from the
    // client's function: DeleteLink sends RemoveLink, ListLinkByIds sends ListLink.
    const char* method;
    // The outcome as text: "error <text>", or the result.
    std::function<std::string()> call;
    // Refusals are not treated alike. Create and update turn one into "system busy", a get reads
    // it as no link, a list sets Refused, a remove still succeeds and the default link comes back
    // empty.
    const char* refused;  // outcome of Result "fail"
    // Success without Data is not an error for any operation; a create then returns an empty id.
    const char* empty;    // outcome of "succ" without Data
    const char* refusalLine;
    const char* statusLine;
  };
  // The value callback runs only when r holds a result, because the callbacks dereference it.
  auto text = [](const auto& r, std::function<std::string()> value) {
    return r ? value() : "error " + r.error().Text();
  };
  const std::vector<std::string> ids = {"a", "b"};
  sl::CallContext ctx;
  const std::vector<Op> ops = {
      {"CreateLink",
       [&] {
         auto r = sl::CreateLink(ctx, kUid, Request("n", "p"));
         return text(r, [&] { return "id=" + *r; });
       },
       "error system busy", "id=", "CreateLink Result:fail errno:7 err:boom", "CreateLink error:rpc error: code = Unavailable"},
      {"UpdateLink",
       [&] {
         auto r = sl::UpdateLink(ctx, kUid, "a", Request("n", "p"));
         return text(r, [] { return std::string("ok"); });
       },
       "error system busy", "ok", "UpdateLink Result:fail errno:7 err:boom", "UpdateLink error:rpc error: code = Unavailable"},
      {"GetLink",
       [&] {
         auto r = sl::GetLink(ctx, kUid, "a");
         return text(r, [&] { return *r ? "link " + (*r)->ShareId : std::string("none"); });
       },
       "none", "none", R"(GetLink in:Id: \"a\" Type: 2 Uid: 1000 Result:fail errno:7 err:boom)",
       "GetLink err: rpc error: code = Unavailable"},
      {"ListLink",
       [&] {
         auto r = sl::ListLinkByIds(ctx, kUid, ids);
         return text(r, [&] { return std::to_string(r->Links.size()) + (r->Refused ? " refused" : " answered"); });
       },
       "0 refused", "0 answered", "ListLink Result:fail errno:7 err:boom", "ListLink err: rpc error: code = Unavailable"},
      {"RemoveLink",
       [&] {
         auto r = sl::DeleteLink(ctx, kUid, ids);
         return text(r, [] { return std::string("ok"); });
       },
       "ok", "ok", "RemoveLink Result:fail errno:7 err:boom", "RemoveLink error:rpc error: code = Unavailable"},
      {"GetDefaultLink",
       [&] {
         auto r = sl::GetDefaultLink(ctx);
         return text(r, [&] { return "base=" + *r; });
       },
       "base=", "base=", "GetDefaultLink Result:fail errno:7 err:boom",
       "GetDefaultLink error:rpc error: code = Unavailable"},
  };
  StartSim();
  // All rows share one growing error.log. Each expected line begins with its operation's name, so
  // a row cannot match a line left by another.
  for (const auto& op : ops) {
    const std::string m = op.method;
    // Each reload passes a config with a single fault, so the refusal, empty answer and status
    // steps do not overlap.
    sim_->Reload(ShareLinkSim::Config("", "faults:\n  - {method: " + m + ", action: fail, errno: 7, err_msg: boom}\n"));
    EXPECT_EQ(op.refused, op.call()) << m;
    EXPECT_NE(std::string::npos, Log("error.log").find(op.refusalLine)) << m << "\n" << Log("error.log");

    sim_->Reload(ShareLinkSim::Config("", "faults:\n  - {method: " + m + ", action: no_data}\n"));
    EXPECT_EQ(op.empty, op.call()) << m;

    sim_->Reload(ShareLinkSim::Config("", "faults:\n  - {method: " + m + ", action: status, err_msg: gone}\n"));
    // A transport status is an error for all six operations, including those that pass over a
    // refusal. The leading "error " comes from the text helper.
    EXPECT_EQ("error rpc error: code = Unavailable desc = gone", op.call()) << m;
    EXPECT_NE(std::string::npos, Log("error.log").find(std::string(op.statusLine) + " desc = gone")) << m;
  }
}

TEST_F(ShareLinkTest, AServiceThatIsDownFailsEachCallWithItsTransportStatus) {
  // No simulator is started. Setting up the client does not need a listening service; the failure
  // shows up in the call itself.
  sl::initClient();
  auto id = sl::CreateLink(ctx_, kUid, Request("n", "p"));
  ASSERT_FALSE(id);
  // Position 0 means the text starts with this. The description after it is gRPC's own wording and
  // is left unchecked.
  EXPECT_EQ(0u, id.error().Text().find("rpc error: code = Unavailable")) << id.error().Text();
  // A transport failure carries no business error, whereas a refused create carries ErrSystemBusy.
  EXPECT_EQ(nullptr, id.error().Biz());
  EXPECT_NE(std::string::npos, Log("error.log").find("CreateLink error:rpc error: code = Unavailable"));
}

TEST_F(ShareLinkTest, ASignatureTheServiceDoesNotAcceptIsARefusal) {
  // Only the simulator gets this name, so the client's signature is computed from a different one.
  StartSim("", "OtherAppName14");
  auto id = sl::CreateLink(ctx_, kUid, Request("n", "p"));
  ASSERT_FALSE(id);
  EXPECT_EQ(hubmodel::bizerror::ErrSystemBusy.Code, id.error().Biz() ? id.error().Biz()->Code : 0);
  EXPECT_NE(std::string::npos,
            Log("error.log").find("CreateLink Result:fail errno:" + std::to_string(ShareLinkSim::kBadSignErrno)));
  // The request did reach the service and was judged there; the client did not stop it.
  ASSERT_EQ(1u, sim_->Requests().size());
  EXPECT_EQ("bad", sim_->Requests()[0].sign);
}

TEST_F(ShareLinkTest, WithoutTheAppNameSignedCallsFailAtOnceAndTheDefaultLinkStillWorks) {
  // The name is cleared before StartSim, which sets up the client, since the notice is expected in
  // the log right afterwards.
  hubconfig::SetForTest(sl::kAppNameSetting, "");
  StartSim();
  EXPECT_NE(std::string::npos,
            Log("info.log").find("app.sharelink.app-name is not set: every signed share-link call will fail"));
  const std::vector<std::string> ids = {"a"};
  std::vector<std::pair<const char*, std::string>> failures;
  // A call that wrongly succeeds is stored as an empty text, which then fails the search for the
  // message below.
  auto add = [&](const char* op, const auto& r) { failures.emplace_back(op, r ? "" : r.error().Text()); };
  add("CreateLink", sl::CreateLink(ctx_, kUid, Request("n", "p")));
  add("UpdateLink", sl::UpdateLink(ctx_, kUid, "a", Request("n", "p")));
  add("GetLink", sl::GetLink(ctx_, kUid, "a"));
  add("ListLinkByIds", sl::ListLinkByIds(ctx_, kUid, ids));
  add("DeleteLink", sl::DeleteLink(ctx_, kUid, ids));
  for (const auto& [op, error] : failures) {
    EXPECT_NE(std::string::npos, error.find("app.sharelink.app-name is not set")) << op << ": " << error;
  }
  EXPECT_TRUE(sim_->Requests().empty()) << "nothing unsigned is sent";
  // This request is unsigned, so it does not need the app name.
  auto base = sl::GetDefaultLink(ctx_);
  ASSERT_TRUE(base);
  EXPECT_EQ(ShareLinkSim::kDefaultLink, *base);
}

TEST_F(ShareLinkTest, NoPasswordOrSignatureReachesALog) {
  StartSim();
  const std::string password = "Secret-Pass-42";
  auto id = sl::CreateLink(ctx_, kUid, Request("n", password));
  ASSERT_TRUE(id);
  ASSERT_TRUE(sl::UpdateLink(ctx_, kUid, *id, Request("n", password)));
  // The refusal makes the client log the GetLink request, signed message included, which is the
  // line worth searching. The call still succeeds, because a refused get reads as no link.
  sim_->Reload(ShareLinkSim::Config("", "faults:\n  - {method: GetLink, action: fail, errno: 3}\n"));
  ASSERT_TRUE(sl::GetLink(ctx_, kUid, *id));
  const std::string own = Log("info.log") + Log("error.log");
  // These two lines must be present first; otherwise the searches for what must be absent would
  // pass on an empty log.
  EXPECT_NE(std::string::npos, own.find("UpdateLink resp:"));
  EXPECT_NE(std::string::npos, own.find("GetLink in:"));
  EXPECT_EQ(std::string::npos, own.find("Sign {")) << "the client's lines leave the signature out:\n" << own;
  // The simulator's log joins only for the password search; the signature search covers the
  // client's lines alone.
  const std::string logs = own + sim_->Log();
  EXPECT_EQ(std::string::npos, logs.find(password)) << logs;
}

TEST_F(ShareLinkTest, TheCallersContextBoundsTheCall) {
  StartSim("faults:\n  - {method: GetLink, action: delay, delay_ms: 3000}\n");
  sl::CallContext late;
  // The deadline of 100 ms runs out long before the simulated delay of 3000 ms.
  late.deadline = std::chrono::system_clock::now() + std::chrono::milliseconds(100);
  auto r = sl::GetLink(late, kUid, "a");
  ASSERT_FALSE(r);
  EXPECT_EQ(0u, r.error().Text().find("rpc error: code = DeadlineExceeded")) << r.error().Text();

  std::stop_source stop;
  sl::CallContext stoppable;
  stoppable.stop = stop.get_token();
  // The late call may have ended before it reached the service.
  const size_t seen = sim_->Requests().size();
  std::thread stopper([&] {
    // Stopping waits for this call's own request line, so that the call is cancelled in flight. If
    // the late call was recorded, seen is 1 and the second line is awaited; if not, the first.
    sim_->WaitForLog("request GetLink", std::chrono::seconds(10), seen + 1);
    stop.request_stop();
  });
  r = sl::GetLink(stoppable, kUid, "a");
  // The join comes before the assertion, because a failed ASSERT returns from the test and
  // destroying a thread that is still joinable ends the process.
  stopper.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(0u, r.error().Text().find("rpc error: code = Canceled")) << r.error().Text();
}

}  // namespace
