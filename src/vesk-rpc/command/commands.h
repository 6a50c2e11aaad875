#pragma once
// Command records of the platform's main service ("com.vesk.main"), which
// speaks byte-coded commands instead of JSON. `Len` is the sum of a record's
// fixed field sizes and text lengths.

#include <cstdint>
#include <string>
#include <variant>

namespace vrpccommands {

struct TokenQueryCommand {
  std::string Token;  // standard Base64 text, as the client got it
  uint32_t Len() const { return static_cast<uint32_t>(Token.size()); }
};

struct TokenQueryResult {
  uint32_t Uid = 0;
  uint64_t IsAdmin = 0;
  std::string UserName;
  uint32_t Len() const { return 4 + 8 + static_cast<uint32_t>(UserName.size()); }
};

struct RefreshTokenCommand {
  std::string Token;
  uint32_t Len() const { return static_cast<uint32_t>(Token.size()); }
};

struct RefreshTokenResult {
  int32_t ErrNo = 0;
  uint32_t Len() const { return 4; }
};

struct NotifcationCommand {
  uint32_t Uid = 0;
  int32_t Category = 0;
  int32_t Level = 0;
  std::string Title;
  std::string Content;
  std::string From;
  uint32_t Len() const { return 12 + static_cast<uint32_t>(Title.size() + Content.size() + From.size()); }
};

struct NotifcationResult {
  int32_t ErrNo = 0;
  uint32_t Len() const { return 4; }
};

struct CheckUploadCommand {
  std::string Json;
  uint32_t Len() const { return static_cast<uint32_t>(Json.size()); }
};

struct CheckUploadResult {
  std::string ResultJson;
  uint32_t Len() const { return static_cast<uint32_t>(ResultJson.size()); }
};

// Any command's decoded reply.
using CommandResult = std::variant<TokenQueryResult, RefreshTokenResult, NotifcationResult, CheckUploadResult>;

}  // namespace vrpccommands
