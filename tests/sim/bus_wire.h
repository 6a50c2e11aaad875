#pragma once
// The tests' own encoding of bus packets, written from the byte tables, and a
// blocking client socket to send them with. Deliberately independent of the
// simulator's framing code so a shared mistake cannot hide.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace simtest {

void PutLe(std::string* out, uint64_t value, int bytes);
uint64_t GetLe(std::string_view bytes, size_t at, int size);

// 30-byte header ("CPRV", revision 1, session, lengths, uid 0, no extra
// data) followed by app id, app key and data.
std::string JsonPacket(uint64_t session, std::string_view data, std::string_view app_id = "",
                       std::string_view app_key = "");
// {"data":{"req":"<service>.<method>","reqid":"<reqid>",<params...>}}
std::string RequestText(const std::string& service, const std::string& method, const std::string& reqid,
                        const nlohmann::ordered_json& params);
// packetLength (16 + payload), command, serial, payload.
std::string MainPacket(uint32_t command, uint64_t serial, std::string_view payload);

struct JsonReply {
  std::string header;  // the 30 raw header bytes
  uint64_t session = 0;
  uint32_t announced = 0;  // the header's data length
  std::string data;        // what arrived of it
  bool complete = false;   // all announced bytes arrived
};

struct MainReply {
  uint32_t packet_length = 0;
  uint64_t serial = 0;
  std::string payload;
  bool complete = false;
};

class Conn {
 public:
  // Connects to the unix socket at `path`; ok() tells whether it worked.
  explicit Conn(const std::string& path);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  bool ok() const { return fd_ >= 0; }
  bool Send(std::string_view bytes);
  // Up to `n` bytes; fewer when the peer closed first (or 10 s passed, so a
  // broken simulator fails the test instead of hanging it).
  std::string Read(size_t n);
  // True when the peer closed the stream without sending anything more.
  bool ClosedByPeer();
  // nullopt when not even a whole header arrived.
  std::optional<JsonReply> ReadJsonReply();
  std::optional<MainReply> ReadMainReply();

 private:
  int fd_ = -1;
};

}  // namespace simtest
