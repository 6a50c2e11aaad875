/*
 * Translates between command records and the byte frames of four service commands. CommandCode
 * maps a method name to a code and NewCommand maps the code to an object, whose Build checks the
 * record, keeps a copy and writes header plus payload. HandleResponse reads only the payload it is
 * given, not the stored Header or Command, so a reply can be decoded by a fresh object of the same
 * code. A new command needs an entry in both CommandCode and NewCommand.
 */
#include "vesk-rpc/internal/packet/vesk_srv_command.h"


#include "hubfmt/printf.h"
#include "vesk-rpc/internal/packet/packet.h"
#include "vesk-rpc/internal/packet/wire.h"

namespace vrpcpacket {
namespace {

// The three text limits are inclusive byte counts, without the ending zero byte; the content may
// have 0x80000 = 524288 bytes.
constexpr size_t kMaxNotifyFrom = 128;
constexpr size_t kMaxNotifyContent = 0x80000;
constexpr size_t kMaxNotifyTitle = 1024;

hubmodel::Error Err(std::string text) { return hubmodel::Error(std::move(text)); }

// Writes 4 + 4 + 8 = 16 bytes field by field, so neither struct padding nor the host's byte order
// reaches the wire.
std::string FrameHeader(const CommandHeader& h) {
  std::string out;
  PutLe(out, h.packetLength);
  PutLe(out, h.command);
  PutLe(out, h.serialNo);
  return out;
}

// Shared by the two token commands, which send the same frame.
hubmodel::Result<std::string> BuildTokenFrame(CommandHeader& header, uint32_t code, const std::string& token,
                                              uint64_t serialNo) {
  if (token.empty()) return hubmodel::Fail(Err("invalid token data"));
  auto decoded = DecodeStdBase64(token);
  // A failed decode, an empty result and an oversized one share one error text, so the caller does
  // not see the Base64 error itself.
  if (!decoded || decoded->empty() || decoded->size() > kMaxBodyLength) {
    return hubmodel::Fail(Err("invalid token data"));
  }
  // The header is replaced only once the token has passed. Token "TQ==" decodes to one byte, so
  // packetLength is 16 + 1 = 17.
  header = CommandHeader{static_cast<uint32_t>(16 + decoded->size()), code, serialNo};
  return FrameHeader(header) + *decoded;
}

// The number is signed: the bytes FF FF FF FF give -1. Bytes after the first four are ignored, and
// `what` only names the command in the error text.
hubmodel::Result<int32_t> ReadErrNo(std::string_view payload, std::string_view what) {
  if (payload.size() < 4) {
    return hubmodel::Fail(Err(hubfmt::Sprintf("%v reply too short: %v bytes", what, payload.size())));
  }
  return GetLe<int32_t>(payload, 0);
}

// Strips zero bytes at the end only; one inside the text stays, and a text of nothing but zeros
// becomes empty.
std::string_view TrimTrailingZeros(std::string_view s) {
  while (!s.empty() && s.back() == '\0') s.remove_suffix(1);
  return s;
}

// The ranges give 0 to 25, 26 to 51 and 52 to 61, so -1 is free to mark a character outside the
// alphabet.
int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

hubmodel::Result<std::string> DecodeStdBase64(std::string_view text) {
  // Empty text passes this check and decodes to an empty string; callers that need bytes must test
  // for that.
  if (text.size() % 4 != 0) return hubmodel::Fail(Err("invalid base64"));
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    bool last = i + 4 == text.size();
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      char c = text[i + k];
      // Padding counts only in the last two places of the last group, since a single character
      // carries 6 bits, too few for a byte.
      if (c == '=' && last && k >= 2) {
        v[k] = 0;
        ++pad;
        continue;
      }
      // Data after padding, or padding anywhere else, is not Base64.
      if (pad > 0) return hubmodel::Fail(Err("invalid base64"));
      v[k] = Base64Value(c);
      if (v[k] < 0) return hubmodel::Fail(Err("invalid base64"));
    }
    // Four 6-bit values form 24 bits, and each padding character drops one output byte. "TQ=="
    // gives 19, 16, 0, 0, so bits is 0x4D0000 and only 0x4D, "M", is written.
    uint32_t bits = (uint32_t(v[0]) << 18) | (uint32_t(v[1]) << 12) | (uint32_t(v[2]) << 6) | uint32_t(v[3]);
    out.push_back(static_cast<char>((bits >> 16) & 0xFF));
    if (pad < 2) out.push_back(static_cast<char>((bits >> 8) & 0xFF));
    if (pad < 1) out.push_back(static_cast<char>(bits & 0xFF));
  }
  return out;
}

hubmodel::Result<std::string> VeskSrvTokenQueryCommand::Build(const vrpc::Params& params, uint64_t serialNo) {
  const auto* cmd = std::get_if<vrpccommands::TokenQueryCommand>(&params);
  if (cmd == nullptr) return hubmodel::Fail(Err("invalid token data"));
  Command = *cmd;
  return BuildTokenFrame(Header, kCmdTokenQuery, Command.Token, serialNo);
}

hubmodel::Result<CommandReply> VeskSrvTokenQueryCommand::HandleResponse(std::string_view payload) {
  // The fixed part is a 4-byte uid and an 8-byte admin field. A payload of exactly 12 bytes is
  // valid and gives an empty user name.
  if (payload.size() < 12) {
    return hubmodel::Fail(Err(hubfmt::Sprintf("token query reply too short: %v bytes", payload.size())));
  }
  vrpccommands::TokenQueryResult r;
  r.Uid = GetLe<uint32_t>(payload, 0);
  r.IsAdmin = GetLe<uint64_t>(payload, 4);
  r.UserName = std::string(TrimTrailingZeros(payload.substr(12)));
  int64_t code = 0;
  // The unknown-user marker does not fail the call: the caller gets a result with uid 0 and must
  // look at the code to tell it apart.
  if (r.Uid == 0xFFFFFFFFu) {
    r.Uid = 0;
    code = kTokenQueryUnknownUser;
  }
  return CommandReply{std::move(r), code};
}

hubmodel::Result<std::string> VeskSrvRefreshTokenCommand::Build(const vrpc::Params& params, uint64_t serialNo) {
  const auto* cmd = std::get_if<vrpccommands::RefreshTokenCommand>(&params);
  if (cmd == nullptr) return hubmodel::Fail(Err("invalid token data"));
  Command = *cmd;
  return BuildTokenFrame(Header, kCmdRefreshToken, Command.Token, serialNo);
}

hubmodel::Result<CommandReply> VeskSrvRefreshTokenCommand::HandleResponse(std::string_view payload) {
  auto errNo = ReadErrNo(payload, "refresh token");
  if (!errNo) return hubmodel::Fail(errNo.error());
  return CommandReply{vrpccommands::RefreshTokenResult{*errNo}, *errNo};
}

hubmodel::Result<std::string> VeskSrvSendNotificationCommand::Build(const vrpc::Params& params,
                                                                    uint64_t serialNo) {
  const auto* cmd = std::get_if<vrpccommands::NotifcationCommand>(&params);
  if (cmd == nullptr) return hubmodel::Fail(Err("invalid parameters"));
  Command = *cmd;
  // The title is replaced before the limits are checked and the header length is taken, so both
  // see the text that is sent.
  if (Command.Title.empty()) Command.Title = "        ";
  if (Command.From.empty()) return hubmodel::Fail(Err("invalid parameters, from is empty"));
  if (Command.From.size() > kMaxNotifyFrom || Command.Content.size() > kMaxNotifyContent ||
      Command.Title.size() > kMaxNotifyTitle) {
    return hubmodel::Fail(Err("invalid parameters"));
  }
  // 16 header bytes and the three zero bytes that end the texts.
  Header = CommandHeader{Command.Len() + 19, kCmdSendNotify, serialNo};
  std::string out = FrameHeader(Header);
  PutLe(out, Command.Uid);
  PutLe(out, Command.Category);
  PutLe(out, Command.Level);
  // The order title, content, sender is part of the frame, since the texts carry no lengths and
  // are told apart only by position and ending zero.
  for (const std::string* text : {&Command.Title, &Command.Content, &Command.From}) {
    out += *text;
    out.push_back('\0');
  }
  return out;
}

hubmodel::Result<CommandReply> VeskSrvSendNotificationCommand::HandleResponse(std::string_view payload) {
  auto errNo = ReadErrNo(payload, "send notify");
  if (!errNo) return hubmodel::Fail(errNo.error());
  return CommandReply{vrpccommands::NotifcationResult{*errNo}, *errNo};
}

hubmodel::Result<std::string> VeskSrvCheckUploadCommand::Build(const vrpc::Params& params, uint64_t serialNo) {
  const auto* cmd = std::get_if<vrpccommands::CheckUploadCommand>(&params);
  // The null test must come first, as the other two read through the pointer. Command is assigned
  // only after all three pass.
  if (cmd == nullptr || cmd->Json.empty() || cmd->Json.size() > kMaxBodyLength) {
    return hubmodel::Fail(Err("invalid json data"));
  }
  Command = *cmd;
  // 17 is the 16-byte header plus the zero byte appended after the JSON text.
  Header = CommandHeader{Command.Len() + 17, kCmdCheckUpload, serialNo};
  std::string out = FrameHeader(Header);
  out += Command.Json;
  out.push_back('\0');
  return out;
}

// The reply has no error number, so the code is 0 whatever the text says; the text is not parsed
// here.
hubmodel::Result<CommandReply> VeskSrvCheckUploadCommand::HandleResponse(std::string_view payload) {
  return CommandReply{vrpccommands::CheckUploadResult{std::string(TrimTrailingZeros(payload))}, 0};
}

// The match is exact and case-sensitive. The 0 for other names leads NewCommand to return null.
uint32_t CommandCode(std::string_view method) {
  if (method == "tokenQuery") return kCmdTokenQuery;
  if (method == "refreshToken") return kCmdRefreshToken;
  if (method == "sendNotify") return kCmdSendNotify;
  if (method == "checkUpload") return kCmdCheckUpload;
  return 0;
}

std::unique_ptr<VeskSrvCommand> NewCommand(uint32_t code) {
  switch (code) {
    case kCmdTokenQuery: return std::make_unique<VeskSrvTokenQueryCommand>();
    case kCmdRefreshToken: return std::make_unique<VeskSrvRefreshTokenCommand>();
    case kCmdSendNotify: return std::make_unique<VeskSrvSendNotificationCommand>();
    case kCmdCheckUpload: return std::make_unique<VeskSrvCheckUploadCommand>();
    default: return nullptr;
  }
}

}  // namespace vrpcpacket
