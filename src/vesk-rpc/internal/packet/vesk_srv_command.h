#pragma once
// The byte-coded commands of the platform's main service: each builds its
// request frame from a command record and decodes its reply payload.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "hubmodel/error.h"
#include "vesk-rpc/command/commands.h"
#include "vesk-rpc/params.h"

namespace vrpcpacket {

inline constexpr uint32_t kCmdTokenQuery = 2;
inline constexpr uint32_t kCmdRefreshToken = 0x30;
inline constexpr uint32_t kCmdSendNotify = 0x200;
inline constexpr uint32_t kCmdCheckUpload = 0x100000;

// The result code of a token query for an unknown token (uid 0xFFFFFFFF).
inline constexpr int64_t kTokenQueryUnknownUser = 0x21000;

// The 16 bytes in front of a request payload.
struct CommandHeader {
  uint32_t packetLength = 0;  // 16 + payload length
  uint32_t command = 0;
  uint64_t serialNo = 0;
};

// A decoded reply and its result code (0 = success).
struct CommandReply {
  vrpccommands::CommandResult result;
  int64_t code = 0;
};

class VeskSrvCommand {
 public:
  virtual ~VeskSrvCommand() = default;
  // The request frame, header included. `params` must hold this command's
  // record; anything else fails like an invalid record.
  virtual hubmodel::Result<std::string> Build(const vrpc::Params& params, uint64_t serialNo) = 0;
  // Decodes a reply payload; a payload shorter than its fixed fields fails.
  virtual hubmodel::Result<CommandReply> HandleResponse(std::string_view payload) = 0;
};

// "tokenQuery": the payload is the token decoded from standard Base64.
class VeskSrvTokenQueryCommand : public VeskSrvCommand {
 public:
  hubmodel::Result<std::string> Build(const vrpc::Params& params, uint64_t serialNo) override;
  hubmodel::Result<CommandReply> HandleResponse(std::string_view payload) override;
  CommandHeader Header;
  vrpccommands::TokenQueryCommand Command;
};

// "refreshToken": the same request as "tokenQuery".
class VeskSrvRefreshTokenCommand : public VeskSrvCommand {
 public:
  hubmodel::Result<std::string> Build(const vrpc::Params& params, uint64_t serialNo) override;
  hubmodel::Result<CommandReply> HandleResponse(std::string_view payload) override;
  CommandHeader Header;
  vrpccommands::RefreshTokenCommand Command;
};

// "sendNotify": uid, category, level, then title, content and sender, each
// ended by a zero byte.
class VeskSrvSendNotificationCommand : public VeskSrvCommand {
 public:
  hubmodel::Result<std::string> Build(const vrpc::Params& params, uint64_t serialNo) override;
  hubmodel::Result<CommandReply> HandleResponse(std::string_view payload) override;
  CommandHeader Header;
  vrpccommands::NotifcationCommand Command;
};

// "checkUpload": a JSON text ended by a zero byte.
class VeskSrvCheckUploadCommand : public VeskSrvCommand {
 public:
  hubmodel::Result<std::string> Build(const vrpc::Params& params, uint64_t serialNo) override;
  hubmodel::Result<CommandReply> HandleResponse(std::string_view payload) override;
  CommandHeader Header;
  vrpccommands::CheckUploadCommand Command;
};

// The command code of a method name; 0 for a name that is none of the four.
uint32_t CommandCode(std::string_view method);
// A command of `code`; null for a code that is none of the four.
std::unique_ptr<VeskSrvCommand> NewCommand(uint32_t code);

// Decodes standard Base64 with padding ("=" only at the end, length a
// multiple of 4); anything else fails with "invalid base64".
hubmodel::Result<std::string> DecodeStdBase64(std::string_view text);

}  // namespace vrpcpacket
