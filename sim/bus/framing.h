#pragma once
// Wire framing of the two bus packet kinds, as the simulator reads requests
// and writes replies. All integers are little-endian and fields are packed.
//
// Thread safety: the functions keep no state; concurrent writers to one
// socket must serialise themselves.

#include <cstdint>
#include <string>
#include <string_view>

namespace sim::bus {

inline constexpr uint32_t kJsonMagic = 0x56525043;  // "CPRV"
inline constexpr size_t kJsonHeaderSize = 30;
inline constexpr size_t kMainRequestHeaderSize = 16;
inline constexpr size_t kMainReplyHeaderSize = 12;
// No packet of either kind may announce more than this many bytes; a peer
// that does cannot be trusted to be framing correctly.
inline constexpr uint64_t kMaxPacketBytes = 64ull << 20;

enum class ReadStatus {
  kOk,
  kClosed,     // end of stream or a read error
  kMalformed,  // the header cannot be trusted (bad magic, lengths over the cap)
};

struct JsonPacket {
  uint64_t session = 0;
  uint32_t uid = 0;
  std::string app_id;
  std::string app_key;
  std::string data;
  std::string extra;
};

struct MainRequest {
  uint32_t command = 0;
  uint64_t serial = 0;
  std::string payload;
};

// Reads one whole packet from a blocking stream socket into `*out`.
ReadStatus ReadJsonPacket(int fd, JsonPacket* out);
ReadStatus ReadMainRequest(int fd, MainRequest* out);

// The header of a reply: empty app id and key, no extra data, `data_length`
// announced (callers that fake a broken reply announce more than they send).
std::string EncodeJsonReplyHeader(uint64_t session, uint32_t data_length);
std::string EncodeJsonReply(uint64_t session, std::string_view data);
// packetLength = 12 + `payload_length`.
std::string EncodeMainReplyHeader(uint64_t serial, uint32_t payload_length);
std::string EncodeMainReply(uint64_t serial, std::string_view payload);

void PutU32(std::string* out, uint32_t v);
void PutU64(std::string* out, uint64_t v);
// Reads little-endian integers at `at`; the caller checks the bounds.
uint32_t GetU32(std::string_view bytes, size_t at);
uint64_t GetU64(std::string_view bytes, size_t at);

// Blocking full reads and writes; false on error or end of stream.
bool ReadFull(int fd, char* buf, size_t n);
bool WriteFull(int fd, std::string_view bytes);

}  // namespace sim::bus
