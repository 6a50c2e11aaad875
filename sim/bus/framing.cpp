/*
 * Reads request packets from a blocking socket and builds replies as byte strings. Both readers
 * take a fixed-size header first, check the announced lengths against the cap, and only then read
 * the body. After kOk the stream stands at the next packet; after any other status its position is
 * unknown, so reading on would misframe. The encoders do no I/O: their bytes still have to be
 * sent, for instance with WriteFull.
 */
#include "bus/framing.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace sim::bus {

namespace {

uint16_t GetU16(std::string_view bytes, size_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(bytes[at]) | static_cast<uint8_t>(bytes[at + 1]) << 8);
}

void PutU16(std::string* out, uint16_t v) {
  out->push_back(static_cast<char>(v & 0xff));
  out->push_back(static_cast<char>(v >> 8));
}

// Reads `n` bytes into `*out`, which grows with what arrives rather than
// with what the header announces.
bool ReadGrowing(int fd, size_t n, std::string* out) {
  // Memory stays at most one step ahead of the received bytes: 150000 bytes are read as 65536,
  // 65536 and 18928. With `n` 0 nothing is read and the result is an empty string.
  constexpr size_t kStep = 64 * 1024;
  out->clear();
  while (out->size() < n) {
    size_t at = out->size();
    out->resize(at + std::min(kStep, n - at));
    if (!ReadFull(fd, out->data() + at, out->size() - at)) return false;
  }
  return true;
}

}  // namespace

void PutU32(std::string* out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out->push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

void PutU64(std::string* out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out->push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

uint32_t GetU32(std::string_view bytes, size_t at) {
  uint32_t v = 0;
  // Starts at the most significant byte, so 01 02 00 00 gives 513. The cast to uint8_t keeps bytes
  // from 0x80 up from being sign-extended over the higher bits.
  for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<uint8_t>(bytes[at + i]);
  return v;
}

uint64_t GetU64(std::string_view bytes, size_t at) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | static_cast<uint8_t>(bytes[at + i]);
  return v;
}

bool ReadFull(int fd, char* buf, size_t n) {
  while (n > 0) {
    ssize_t got = read(fd, buf, n);
    if (got < 0 && errno == EINTR) continue;
    // End of stream after part of the `n` bytes is also a failure; the part already read is lost
    // to later calls.
    if (got <= 0) return false;
    buf += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

bool WriteFull(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns writing to a closed peer into an error return instead of a SIGPIPE that
    // would end the process.
    ssize_t put = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(put));
  }
  return true;
}

ReadStatus ReadJsonPacket(int fd, JsonPacket* out) {
  char header[kJsonHeaderSize];
  if (!ReadFull(fd, header, sizeof header)) return ReadStatus::kClosed;
  std::string_view h(header, sizeof header);
  if (GetU32(h, 0) != kJsonMagic) return ReadStatus::kMalformed;
  out->session = GetU64(h, 6);
  uint16_t app_id_len = GetU16(h, 14);
  uint16_t app_key_len = GetU16(h, 16);
  uint32_t data_len = GetU32(h, 18);
  out->uid = GetU32(h, 22);
  uint32_t extra_len = GetU32(h, 26);
  // The first operand makes the sum 64-bit. In 32 bits, lengths of 0xffffffff and 2 would wrap to
  // 1 and pass the cap.
  uint64_t total = uint64_t{app_id_len} + app_key_len + data_len + extra_len;
  if (total > kMaxPacketBytes) return ReadStatus::kMalformed;

  std::string body;
  if (!ReadGrowing(fd, total, &body)) return ReadStatus::kClosed;
  size_t at = 0;
  auto cut = [&](std::string* field, size_t n) {
    field->assign(body, at, n);
    at += n;
  };
  cut(&out->app_id, app_id_len);
  cut(&out->app_key, app_key_len);
  cut(&out->data, data_len);
  cut(&out->extra, extra_len);
  return ReadStatus::kOk;
}

ReadStatus ReadMainRequest(int fd, MainRequest* out) {
  char header[kMainRequestHeaderSize];
  if (!ReadFull(fd, header, sizeof header)) return ReadStatus::kClosed;
  std::string_view h(header, sizeof header);
  uint32_t packet_len = GetU32(h, 0);
  // The announced length counts the header too, so 16 means an empty payload and anything less is
  // malformed.
  if (packet_len < kMainRequestHeaderSize || packet_len - kMainRequestHeaderSize > kMaxPacketBytes) {
    return ReadStatus::kMalformed;
  }
  out->command = GetU32(h, 4);
  out->serial = GetU64(h, 8);
  if (!ReadGrowing(fd, packet_len - kMainRequestHeaderSize, &out->payload)) return ReadStatus::kClosed;
  return ReadStatus::kOk;
}

std::string EncodeJsonReplyHeader(uint64_t session, uint32_t data_length) {
  std::string out;
  out.reserve(kJsonHeaderSize);
  // Field order and widths must match the offsets in ReadJsonPacket: 4+2+8+2+2+4+4+4 = 30 bytes.
  PutU32(&out, kJsonMagic);
  PutU16(&out, 1);
  PutU64(&out, session);
  PutU16(&out, 0);
  PutU16(&out, 0);
  PutU32(&out, data_length);
  PutU32(&out, static_cast<uint32_t>(geteuid()));
  PutU32(&out, 0);
  return out;
}

std::string EncodeJsonReply(uint64_t session, std::string_view data) {
  std::string out = EncodeJsonReplyHeader(session, static_cast<uint32_t>(data.size()));
  out.append(data);
  return out;
}

std::string EncodeMainReplyHeader(uint64_t serial, uint32_t payload_length) {
  std::string out;
  out.reserve(kMainReplyHeaderSize);
  PutU32(&out, static_cast<uint32_t>(kMainReplyHeaderSize + payload_length));
  PutU64(&out, serial);
  return out;
}

std::string EncodeMainReply(uint64_t serial, std::string_view payload) {
  std::string out = EncodeMainReplyHeader(serial, static_cast<uint32_t>(payload.size()));
  out.append(payload);
  return out;
}

}  // namespace sim::bus
