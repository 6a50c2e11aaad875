#pragma once
// Reply envelopes. RpcResponse reads a JSON-bus reply, whose data is
// {"data":<reply object>}; VeskSrvResponse wraps a system-service reply and
// its decoded command result. Each is used by one thread at a time.

#include <memory>
#include <optional>
#include <string>

#include "vesk-rpc/internal/packet/packet.h"
#include "vesk-rpc/internal/packet/vesk_srv_packet.h"
#include "vesk-rpc/response.h"

namespace vrpcresponse {

class RpcResponse : public vrpc::Response {
 public:
  explicit RpcResponse(std::unique_ptr<vrpcpacket::Packet> packet);

  std::string AppData() const override;
  // The reply object text (after UnMarshal).
  const std::string& Data() const override { return Data_; }
  const std::string& Errmsg() const override { return Errmsg_; }
  int64_t Errno() const override { return Errno_; }
  void Print() const override;
  const std::string& Reqid() const override { return Reqid_; }
  const std::string& Result() const override { return Result_; }
  const vrpccommands::CommandResult* ResultStruct() const override { return nullptr; }
  // Cuts the reply object out of the data and decodes "result", "reqid",
  // "errno" (absent: 0) and "errmsg" (absent: empty). A reply shorter than
  // its envelope, text that is not a JSON object or members of the wrong
  // type fail; the failure is printed to standard output.
  hubmodel::Status UnMarshal() override;

 private:
  std::unique_ptr<vrpcpacket::Packet> packet_;
  std::string Result_;
  std::string Reqid_;
  int64_t Errno_ = 0;
  std::string Errmsg_;
  std::string Data_;
};

class VeskSrvResponse : public vrpc::Response {
 public:
  // Decodes the command result at once; a decoding failure is kept and
  // returned by UnMarshal.
  explicit VeskSrvResponse(std::unique_ptr<vrpcpacket::VeskSrvPacket> packet);

  // Always empty.
  std::string AppData() const override { return std::string(); }
  // The reply payload bytes.
  const std::string& Data() const override { return Packet_->Data(); }
  const std::string& Errmsg() const override { return empty_; }
  int64_t Errno() const override { return Errno_; }
  // Result and code only: the payload may name a user.
  void Print() const override;
  const std::string& Reqid() const override { return empty_; }
  // "succ" for result code 0, else "fail".
  const std::string& Result() const override { return Result_; }
  const vrpccommands::CommandResult* ResultStruct() const override { return Packet_->Result(); }
  // The outcome of decoding the reply payload.
  hubmodel::Status UnMarshal() override { return decoded_; }

 private:
  std::unique_ptr<vrpcpacket::VeskSrvPacket> Packet_;
  std::string Result_;
  int64_t Errno_ = 0;
  hubmodel::Status decoded_;
  std::string empty_;
};

// The payload text of a reply object: from the first "{" or "[" after the
// first `"data"` to its matching bracket (counting that bracket kind only,
// quoting ignored), both included; empty when any of these is missing.
std::string ExtractAppData(const std::string& replyObject);

}  // namespace vrpcresponse

namespace vrpc {

// A VeskSrvResponse for a system-service packet, else an RpcResponse over
// the packet's data. Call UnMarshal before reading it.
std::unique_ptr<Response> NewResponse(std::unique_ptr<vrpcpacket::Packet> packet);

}  // namespace vrpc
