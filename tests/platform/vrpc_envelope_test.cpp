// Request and reply envelopes of the JSON bus and the system service.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>
#include <string>

#include "vesk-rpc/client.h"
#include "vesk-rpc/internal/packet/rpc_packet.h"
#include "vesk-rpc/internal/packet/vesk_srv_packet.h"
#include "vesk-rpc/internal/request/rpc_request.h"
#include "vesk-rpc/internal/response/rpc_response.h"
#include "vesk-rpc/internal/service/service_info.h"
#include "vrpc_test_peer.h"

namespace {

using nlohmann::ordered_json;
using vrpcrequest::RpcRequest;

std::string MarshalOk(RpcRequest& request, const vrpc::Params& params) {
  auto text = request.Marshal(params);
  EXPECT_TRUE(text) << text.error().Text();
  return text ? *text : "";
}

TEST(VrpcRequestText, ParametersFollowReqAndReqidWithoutWhiteSpace) {
  RpcRequest request("com.vesk.usersrv", "getUserName");
  ordered_json params;
  params["uid"] = 1000;
  std::string text = MarshalOk(request, params);
  // regex_match has to cover the whole text, so an extra member, a space or a different member
  // order fails here. The id may only be 16 lowercase hex digits.
  EXPECT_TRUE(std::regex_match(
      text, std::regex(R"(\{"data":\{"req":"com\.vesk\.usersrv\.getUserName","reqid":"[0-9a-f]{16}","uid":1000\}\})")))
      << text;
  EXPECT_EQ(text.find_first_of(" \t\n"), std::string::npos) << text;
  EXPECT_EQ(request.Req, "com.vesk.usersrv.getUserName");
  // The marker "reqid":" is 9 characters long, so adding 9 lands on the first digit of the id.
  EXPECT_EQ(text.substr(text.find("\"reqid\":\"") + 9, 16), request.Reqid);
}

TEST(VrpcRequestText, ObjectOrderIsKeptAndEmptyObjectsAddNothing) {
  RpcRequest request("com.vesk.imagesrv", "image.resize");
  ordered_json params;
  // The keys are deliberately not in alphabetical order, at either level. A map that sorts its
  // keys would move choice before output and break the comparison below.
  params["output"] = ordered_json::array({ordered_json{{"shorterLength", 256}, {"output", "/t/a.jpg"}}});
  params["choice"] = 1;
  params["file"] = "/vol1/1000/ä \"q\".jpg";
  std::string text = MarshalOk(request, params);
  // Copied because the next Marshal on the same request overwrites Reqid.
  std::string reqid = request.Reqid;
  EXPECT_EQ(text, R"({"data":{"req":"com.vesk.imagesrv.image.resize","reqid":")" + reqid +
                      R"(","output":[{"shorterLength":256,"output":"/t/a.jpg"}],"choice":1,"file":"/vol1/1000/ä \"q\".jpg"}})");

  std::string none = MarshalOk(request, vrpc::Params{});
  std::string noneReqid = request.Reqid;
  std::string empty = MarshalOk(request, ordered_json::object());
  EXPECT_EQ(none, R"({"data":{"req":"com.vesk.imagesrv.image.resize","reqid":")" + noneReqid + R"("}})");
  EXPECT_EQ(empty, R"({"data":{"req":"com.vesk.imagesrv.image.resize","reqid":")" + request.Reqid + R"("}})");
  // A new request id for every call.
  EXPECT_NE(noneReqid, request.Reqid);
  EXPECT_NE(reqid, noneReqid);
}

TEST(VrpcRequestText, ParametersMustBeAnObject) {
  RpcRequest request("com.vesk.usersrv", "getUserName");
  // The third value is a JSON null, which is refused although a default-constructed Params is
  // accepted as "no parameters". The last one is a system service record, which has no JSON form
  // on this bus.
  for (const vrpc::Params& params :
       {vrpc::Params(ordered_json::array({1})), vrpc::Params(ordered_json(7)), vrpc::Params(ordered_json()),
        vrpc::Params(vrpccommands::TokenQueryCommand{"YWxpY2U="})}) {
    auto text = request.Marshal(params);
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().Text(), "VRPC params must be a JSON object");
  }
}

TEST(VrpcRequestText, RequestKindFollowsTheRegistry) {
  // The last field is the service type, and NewRequest picks the request kind from it, so the
  // entry must be registered before the request is made.
  vrpcsrv::AddServiceForTest({"com.vesk.test.system", "System", "/run/vrpc-test/none", "", "", 1});
  auto sys = vrpc::NewRequest("com.vesk.test.system", "tokenQuery");
  EXPECT_FALSE(sys->NeedMarshal());
  EXPECT_EQ(sys->ServiceId(), "com.vesk.test.system");
  EXPECT_EQ(sys->Method(), "tokenQuery");
  // Marshal succeeds with empty text for a system service, because there the parameter record
  // itself goes to the packet's Serialize.
  auto nothing = sys->Marshal(vrpccommands::TokenQueryCommand{"YWxpY2U="});
  ASSERT_TRUE(nothing);
  EXPECT_EQ(*nothing, "");
  // Unknown ids and type 0 speak the JSON bus.
  EXPECT_TRUE(vrpc::NewRequest("com.vesk.test.unregistered", "x")->NeedMarshal());
  EXPECT_TRUE(vrpc::NewRequest("com.vesk.rpcbroker", "apply")->NeedMarshal());
  // Type 0 alone does not tell a registered service from an unknown id, since com.vesk.rpcbroker
  // is registered with type 0 too.
  EXPECT_EQ(vrpcsrv::GetServiceType("com.vesk.test.unregistered"), 0u);
  auto broker = vrpcsrv::GetServiceInfo("com.vesk.rpcbroker");
  ASSERT_TRUE(broker);
  EXPECT_EQ(*broker, (vrpcsrv::ServiceInfo{"com.vesk.rpcbroker", "Broker", "/run/vesk_app_cgi/rpcbroker", "", "", 0}));
}

// Only the first 30 bytes, the header, are taken from the generated reply; the body is then fed
// separately, as on a connection. UnMarshal is left to the caller. The checks are EXPECT because
// ASSERT cannot be used in a function that returns a value.
std::unique_ptr<vrpc::Response> JsonResponse(const std::string& data) {
  auto packet = std::make_unique<vrpcpacket::RpcPacket>();
  std::string header = vrpctest::JsonReply(3, data).substr(0, 30);
  EXPECT_TRUE(packet->UnserializeHeader(header));
  EXPECT_TRUE(packet->UnserializeBody(data));
  return vrpc::NewResponse(std::move(packet));
}

TEST(VrpcResponse, EnvelopeMembers) {
  // Members missing from the envelope are expected as "" or 0, not as an error. The expected
  // values are compared only in rows where ok is true.
  struct Case {
    std::string data;
    bool ok;
    std::string result, reqid, errmsg;
    int64_t errnum;
  } cases[] = {
      {R"({"data":{"result":"succ","reqid":"ab12","data":{"machineId":"m1"}}})", true, "succ", "ab12", "", 0},
      {R"({"data":{"result":"fail","reqid":"ab12","errno":131073,"errmsg":"no such user"}})", true, "fail", "ab12",
       "no such user", 131073},
      {R"({"data":{"result":"fail","errno":-5}})", true, "fail", "", "", -5},
      {R"({"data":{}})", true, "", "", "", 0},
      // Shorter than the envelope, not JSON, not an object, members of the wrong type.
      {R"({"data":})", false, "", "", "", 0},
      {"", false, "", "", "", 0},
      {R"({"data":{"result":"succ"})", false, "", "", "", 0},
      {R"({"data":[1,2]})", false, "", "", "", 0},
      {R"({"data":{"result":1}})", false, "", "", "", 0},
      {R"({"data":{"result":"fail","errno":"5"}})", false, "", "", "", 0},
      {R"({"data":{"result":"fail","errno":1.5}})", false, "", "", "", 0},
      {"{\"data\":{\"result\":\"\xff\"}}", false, "", "", "", 0},
  };
  for (const auto& c : cases) {
    auto response = JsonResponse(c.data);
    vrpctest::StdoutCapture capture;
    auto decoded = response->UnMarshal();
    std::string out = capture.Text();
    ASSERT_EQ(decoded.has_value(), c.ok) << c.data;
    if (!c.ok) {
      // rfind with start position 0 can match only at the beginning, so this tests for a prefix
      // without scanning the whole output.
      EXPECT_EQ(out.rfind("rpc res unmarshal, err, data: ", 0), 0u) << c.data << " printed " << out;
      continue;
    }
    EXPECT_EQ(out, "");
    EXPECT_EQ(response->Result(), c.result) << c.data;
    EXPECT_EQ(response->Reqid(), c.reqid) << c.data;
    EXPECT_EQ(response->Errno(), c.errnum) << c.data;
    EXPECT_EQ(response->Errmsg(), c.errmsg) << c.data;
    // Data() is the text between the 8 characters {"data": and the final brace, 9 characters fewer
    // than the body. For {"data":{}}, 11 characters long, that is substr(8, 2), which gives {}.
    EXPECT_EQ(response->Data(), c.data.substr(8, c.data.size() - 9)) << c.data;
    EXPECT_EQ(response->ResultStruct(), nullptr);
  }
}

TEST(VrpcResponse, DeepNestingIsRefused) {
  // The brackets balance, so this is valid JSON and the refusal has to come from its depth. A
  // recursive walk through 100000 levels could exhaust the stack.
  std::string nested = std::string(100000, '[') + std::string(100000, ']');
  auto response = JsonResponse(R"({"data":{"result":"succ","x":)" + nested + "}}");
  vrpctest::StdoutCapture capture;
  EXPECT_FALSE(response->UnMarshal());
  capture.Text();
}

TEST(VrpcResponse, AppDataIsTheFirstBracketedValueAfterData) {
  // In the third row counting starts at the brace after "data": and the brace inside the quoted
  // string already closes it, so the payload ends early. Where "data" holds a string, the search
  // runs on to the next bracket, even under another key. No bracket, or one that is never closed,
  // gives "".
  struct Case {
    std::string object, payload;
  } cases[] = {
      {R"({"result":"succ","reqid":"ab","data":{"machineId":"9f3c"}})", R"({"machineId":"9f3c"})"},
      {R"({"result":"succ","data":[{"a":[1]},{"b":2}],"x":{}})", R"([{"a":[1]},{"b":2}])"},
      // Only the bracket kind that opened counts; quoting is not looked at.
      {R"({"data":{"t":"]}"},"z":1})", R"({"t":"]})"},
      {R"({"data":"text","later":{"k":1}})", R"({"k":1})"},
      {R"({"result":"succ"})", ""},
      {R"({"data":"plain"})", ""},
      {R"({"data":{"open":1)", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(vrpcresponse::ExtractAppData(c.object), c.payload) << c.object;

  // The envelope's own outer "data" must not count as the match, or AppData would return the whole
  // inner object instead of machineId alone.
  auto response = JsonResponse(R"({"data":{"result":"succ","reqid":"ab","data":{"machineId":"9f3c"}}})");
  ASSERT_TRUE(response->UnMarshal());
  EXPECT_EQ(response->AppData(), R"({"machineId":"9f3c"})");
}

TEST(VrpcResponse, PrintTexts) {
  auto response = JsonResponse(R"({"data":{"result":"fail","reqid":"r1","errno":3,"errmsg":"denied"}})");
  ASSERT_TRUE(response->UnMarshal());
  // Capturing starts after UnMarshal, so the comparison covers exactly what Print writes.
  vrpctest::StdoutCapture capture;
  response->Print();
  EXPECT_EQ(capture.Text(),
            "RpcResponse: result 'fail', reqid 'r1', errno 3, errmsg 'denied', data "
            "'{\"result\":\"fail\",\"reqid\":\"r1\",\"errno\":3,\"errmsg\":\"denied\"}'\n");
}

// The system header is 12 bytes: a 4-byte length and the 8-byte serial number. The low half of
// this serial is command 2, tokenQuery, so the payload is decoded as a token query answer.
std::unique_ptr<vrpc::Response> SysResponse(const std::string& payload) {
  auto packet = std::make_unique<vrpcpacket::VeskSrvPacket>();
  std::string bytes = vrpctest::SysReply(0x0000000500000002ull, payload);
  EXPECT_TRUE(packet->UnserializeHeader(bytes.substr(0, 12)));
  EXPECT_TRUE(packet->UnserializeBody(bytes.substr(12)));
  return vrpc::NewResponse(std::move(packet));
}

TEST(VrpcResponse, SystemServiceReplies) {
  using vrpctest::Hex;
  // The first four bytes are uid 1000 (0x3e8) in little-endian order; the user name starts at byte
  // 12 and runs to the end.
  auto known = SysResponse(Hex("e8 03 00 00  00 00 00 00 00 00 00 00") + "bob");
  ASSERT_TRUE(known->UnMarshal());
  EXPECT_EQ(known->Result(), "succ");
  EXPECT_EQ(known->Errno(), 0);
  EXPECT_EQ(known->AppData(), "");
  EXPECT_EQ(known->Reqid(), "");
  EXPECT_EQ(known->Errmsg(), "");
  // There is no envelope to strip in a system reply, so Data() is the raw payload, and the texts
  // an envelope would supply stay empty.
  EXPECT_EQ(known->Data(), Hex("e8 03 00 00  00 00 00 00 00 00 00 00") + "bob");
  const auto* r = std::get_if<vrpccommands::TokenQueryResult>(known->ResultStruct());
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->UserName, "bob");

  // A uid of all ones stands for an unknown user. UnMarshal still succeeds, because the reply is
  // well formed; the refusal shows only in Result and Errno.
  auto unknown = SysResponse(Hex("ff ff ff ff  00 00 00 00 00 00 00 00"));
  ASSERT_TRUE(unknown->UnMarshal());
  EXPECT_EQ(unknown->Result(), "fail");
  EXPECT_EQ(unknown->Errno(), 135168);
  vrpctest::StdoutCapture capture;
  unknown->Print();
  EXPECT_EQ(capture.Text(), "VeskSrvResponse: result 'fail', errno 135168\n");

  // The announced body length is 0 and matches, so the packet accepts the body. The error appears
  // only when UnMarshal looks for the 12 fixed bytes.
  auto empty = SysResponse("");
  auto decoded = empty->UnMarshal();
  ASSERT_FALSE(decoded);
  EXPECT_EQ(decoded.error().Text(), "token query reply too short: 0 bytes");
}

}  // namespace
