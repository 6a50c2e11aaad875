/*
 * Builds request packets byte by byte and reads replies back through a blocking unix socket. There
 * are two framings: a 30-byte header starting with "CPRV" around JSON text, and a shorter binary
 * one led by its own length. Both go through PutLe and GetLe, and both reply readers use
 * Conn::Read, which returns short on close, error or time-out; the readers turn that into nullopt
 * for the header and complete = false for the body.
 */
#include "sim/bus_wire.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace simtest {

void PutLe(std::string* out, uint64_t value, int bytes) {
  // Lowest byte first, dropping whatever lies above `bytes`: value 1 in 2 bytes becomes 01 00.
  for (int i = 0; i < bytes; ++i) out->push_back(static_cast<char>(value >> (8 * i) & 0xff));
}

uint64_t GetLe(std::string_view bytes, size_t at, int size) {
  uint64_t v = 0;
  // The unsigned cast keeps bytes from 0x80 up from being sign-extended over the rest.
  for (int i = size - 1; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(bytes[at + static_cast<size_t>(i)]);
  return v;
}

std::string JsonPacket(uint64_t session, std::string_view data, std::string_view app_id, std::string_view app_key) {
  // Field offsets: revision 4, session 6, app id length 14, app key length 16, data length 18,
  // then two zero fields at 22 and 26.
  std::string out = "CPRV";
  PutLe(&out, 1, 2);
  PutLe(&out, session, 8);
  PutLe(&out, app_id.size(), 2);
  PutLe(&out, app_key.size(), 2);
  PutLe(&out, data.size(), 4);
  PutLe(&out, 0, 4);
  PutLe(&out, 0, 4);
  out.append(app_id);
  out.append(app_key);
  out.append(data);
  return out;
}

std::string RequestText(const std::string& service, const std::string& method, const std::string& reqid,
                        const nlohmann::ordered_json& params) {
  std::string text = R"({"data":{"req":")" + service + "." + method + R"(","reqid":")" + reqid + "\"";
  // Parameters are escaped by dump() and keep their order; service, method and reqid go in raw, so
  // they must need no escaping.
  for (const auto& [key, value] : params.items()) text += "," + nlohmann::json(key).dump() + ":" + value.dump();
  return text + "}}";
}

std::string MainPacket(uint32_t command, uint64_t serial, std::string_view payload) {
  std::string out;
  // The length counts the 16 header bytes too: a 3-byte payload gives 19.
  PutLe(&out, 16 + payload.size(), 4);
  PutLe(&out, command, 4);
  PutLe(&out, serial, 8);
  out.append(payload);
  return out;
}

Conn::Conn(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  timeval limit{10, 0};
  // After 10 s a blocked read returns -1, which ends the loop in Read.
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return;
  }
  fd_ = fd;
}

Conn::~Conn() {
  if (fd_ >= 0) close(fd_);
}

bool Conn::Send(std::string_view bytes) {
  while (!bytes.empty()) {
    // Without MSG_NOSIGNAL, writing to a closed peer would kill the test program with SIGPIPE.
    ssize_t n = send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::string Conn::Read(size_t n) {
  std::string out;
  char buf[65536];
  while (out.size() < n) {
    ssize_t got = read(fd_, buf, std::min(sizeof buf, n - out.size()));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    out.append(buf, static_cast<size_t>(got));
  }
  return out;
}

bool Conn::ClosedByPeer() {
  char c;
  while (true) {
    ssize_t got = read(fd_, &c, 1);
    if (got < 0 && errno == EINTR) continue;
    // ECONNRESET also means the peer is gone; a time-out does not.
    return got == 0 || (got < 0 && errno == ECONNRESET);
  }
}

std::optional<JsonReply> Conn::ReadJsonReply() {
  JsonReply r;
  r.header = Read(30);
  if (r.header.size() != 30) return std::nullopt;
  r.session = GetLe(r.header, 6, 8);
  r.announced = static_cast<uint32_t>(GetLe(r.header, 18, 4));
  // Summed in 64 bits, so large announced lengths cannot wrap.
  uint64_t body = GetLe(r.header, 14, 2) + GetLe(r.header, 16, 2) + uint64_t{r.announced} + GetLe(r.header, 26, 4);
  std::string rest = Read(body);
  r.complete = rest.size() == body;
  size_t skip = GetLe(r.header, 14, 2) + GetLe(r.header, 16, 2);
  // substr throws when its start lies past the end, hence the test for a body cut before the data.
  r.data = rest.size() > skip ? rest.substr(skip, r.announced) : "";
  return r;
}

std::optional<MainReply> Conn::ReadMainReply() {
  std::string header = Read(12);
  if (header.size() != 12) return std::nullopt;
  MainReply r;
  r.packet_length = static_cast<uint32_t>(GetLe(header, 0, 4));
  r.serial = GetLe(header, 4, 8);
  // Reply lengths include their 12-byte header; a smaller value reads no payload instead of
  // underflowing.
  size_t want = r.packet_length >= 12 ? r.packet_length - 12 : 0;
  r.payload = Read(want);
  r.complete = r.payload.size() == want;
  return r;
}

}  // namespace simtest
