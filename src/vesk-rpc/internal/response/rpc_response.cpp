/*
 * Turns a received packet into a response with result, error number and message. NewResponse picks
 * the class from the packet's dynamic type. A main-service reply is decoded in its constructor,
 * whereas a JSON-bus reply is read only when UnMarshal is called, which must come before AppData
 * or Print can show its contents. UnMarshal reports parse and type errors as a failed status
 * instead of letting the exceptions out.
 */
#include "vesk-rpc/internal/response/rpc_response.h"

#include <nlohmann/json.hpp>
#include <stdexcept>

#include "hubfmt/printf.h"

namespace vrpcresponse {
namespace {

constexpr std::string_view kEnvelopeOpen = "{\"data\":";
// Nesting beyond this is no reply of a platform service.
constexpr int kMaxDepth = 256;

// Prints the text that could not be read, then wraps the error, so each failure path in UnMarshal
// leaves the same trace.
hubmodel::Status Failed(const std::string& replyObject, std::string error) {
  vrpcpacket::PrintStdout(hubfmt::Sprintf("rpc res unmarshal, err, data: %s\n", replyObject));
  return hubmodel::Fail(hubmodel::Error(std::move(error)));
}

}  // namespace

RpcResponse::RpcResponse(std::unique_ptr<vrpcpacket::Packet> packet) : packet_(std::move(packet)) {}

hubmodel::Status RpcResponse::UnMarshal() {
  const std::string& data = packet_->Data();
  // The least size is the 8-byte opening plus one closing brace; without this check the
  // subtraction below could wrap.
  if (data.size() < kEnvelopeOpen.size() + 1) {
    return Failed(data, hubfmt::Sprintf("rpc res unmarshal: reply of %v bytes is shorter than its envelope",
                                        data.size()));
  }
  // Cuts the envelope off by position. {"data":{"errno":0}} has 20 bytes, so 20 - 8 - 1 = 11
  // remain: {"errno":0}.
  Data_ = data.substr(kEnvelopeOpen.size(), data.size() - kEnvelopeOpen.size() - 1);
  try {
    auto limitDepth = [](int depth, nlohmann::json::parse_event_t event, nlohmann::json&) {
      if ((event == nlohmann::json::parse_event_t::object_start ||
           event == nlohmann::json::parse_event_t::array_start) &&
          depth > kMaxDepth) {
        // Throwing stops the parse at once and ends in the catch below; returning false would only
        // discard the value and read on.
        throw std::invalid_argument("reply nested too deeply");
      }
      return true;
    };
    auto reply = nlohmann::json::parse(Data_, limitDepth);
    if (!reply.is_object()) return Failed(Data_, "rpc res unmarshal: reply is not a JSON object");
    // A missing or null member gives an empty string. A member of another type makes get throw,
    // which fails the whole reply.
    auto text = [&](const char* key) {
      auto it = reply.find(key);
      return it == reply.end() || it->is_null() ? std::string() : it->get<std::string>();
    };
    Result_ = text("result");
    Reqid_ = text("reqid");
    Errmsg_ = text("errmsg");
    auto no = reply.find("errno");
    if (no == reply.end() || no->is_null()) {
      Errno_ = 0;
    } else if (no->is_number_integer()) {
      Errno_ = no->get<int64_t>();
    } else {
      return Failed(Data_, "rpc res unmarshal: errno is not an integer");
    }
  } catch (const std::exception& e) {
    return Failed(Data_, hubfmt::Sprintf("rpc res unmarshal: %v", e.what()));
  }
  return {};
}

std::string RpcResponse::AppData() const { return ExtractAppData(Data_); }

void RpcResponse::Print() const {
  vrpcpacket::PrintStdout(hubfmt::Sprintf("RpcResponse: result '%v', reqid '%v', errno %v, errmsg '%v', data '%v'\n",
                                          Result_, Reqid_, Errno_, Errmsg_, Data_));
}

VeskSrvResponse::VeskSrvResponse(std::unique_ptr<vrpcpacket::VeskSrvPacket> packet) : Packet_(std::move(packet)) {
  // Decoding must come first, because ErrorNo() stays 0 until BuildReturnResult has run. The
  // status is kept in decoded_, since a constructor cannot return it.
  decoded_ = Packet_->BuildReturnResult();
  Errno_ = Packet_->ErrorNo();
  Result_ = Errno_ == 0 ? "succ" : "fail";
}

void VeskSrvResponse::Print() const {
  vrpcpacket::PrintStdout(hubfmt::Sprintf("VeskSrvResponse: result '%v', errno %v\n", Result_, Errno_));
}

// Works on the raw text, so the part comes back byte for byte, with its own spacing and member
// order. Without a "data" member, an opening bracket after it or a matching close, the result is
// empty.
std::string ExtractAppData(const std::string& replyObject) {
  size_t at = replyObject.find("\"data\"");
  if (at == std::string::npos) return std::string();
  size_t start = replyObject.find_first_of("{[", at);
  if (start == std::string::npos) return std::string();
  char open = replyObject[start];
  char close = open == '{' ? '}' : ']';
  // Only the bracket kind that opened the value is counted. In {"a":{"b":1}} the depth goes 1, 2,
  // 1, 0 and the text up to the last brace is returned.
  size_t depth = 0;
  for (size_t i = start; i < replyObject.size(); ++i) {
    if (replyObject[i] == open) {
      ++depth;
    } else if (replyObject[i] == close && --depth == 0) {
      return replyObject.substr(start, i - start + 1);
    }
  }
  return std::string();
}

}  // namespace vrpcresponse

namespace vrpc {

// Ownership moves from the base pointer to a derived one: release() runs only after the cast has
// proved the type, and its result goes straight into the new owner.
std::unique_ptr<Response> NewResponse(std::unique_ptr<vrpcpacket::Packet> packet) {
  if (dynamic_cast<vrpcpacket::VeskSrvPacket*>(packet.get()) != nullptr) {
    return std::make_unique<vrpcresponse::VeskSrvResponse>(
        std::unique_ptr<vrpcpacket::VeskSrvPacket>(static_cast<vrpcpacket::VeskSrvPacket*>(packet.release())));
  }
  return std::make_unique<vrpcresponse::RpcResponse>(std::move(packet));
}

}  // namespace vrpc
