// The simulator's request decoders, fed through a socket as the simulator
// reads them: a decoded request encodes back to the bytes it was read from,
// and the decoder never reads past its packet.
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <string_view>

#include "bus/framing.h"
#include "fuzz_check.h"

namespace {

using namespace sim::bus;

std::string EncodeJson(const JsonPacket& p) {
  std::string out;
  PutU32(&out, kJsonMagic);
  out.append(2, '\0');
  PutU64(&out, p.session);
  auto u16 = [&](size_t v) {
    out.push_back(static_cast<char>(v & 0xff));
    out.push_back(static_cast<char>(v >> 8));
  };
  u16(p.app_id.size());
  u16(p.app_key.size());
  PutU32(&out, static_cast<uint32_t>(p.data.size()));
  PutU32(&out, p.uid);
  PutU32(&out, static_cast<uint32_t>(p.extra.size()));
  return out + p.app_id + p.app_key + p.data + p.extra;
}

std::string EncodeMain(const MainRequest& r) {
  std::string out;
  PutU32(&out, static_cast<uint32_t>(kMainRequestHeaderSize + r.payload.size()));
  PutU32(&out, r.command);
  PutU64(&out, r.serial);
  return out + r.payload;
}

// What is left unread on the socket.
std::string Rest(int fd) {
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
  if (size == 0 || size > 64 * 1024) return 0;
  std::string_view in = fuzz::Bytes(data + 1, size - 1);
  int fds[2];
  FUZZ_CHECK(socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0);
  FUZZ_CHECK(WriteFull(fds[1], in));
  close(fds[1]);

  if (data[0] % 2 == 0) {
    JsonPacket p;
    ReadStatus st = ReadJsonPacket(fds[0], &p);
    if (st == ReadStatus::kOk) {
      std::string back = EncodeJson(p);
      // The revision is not kept: compare around it.
      FUZZ_CHECK(back.size() <= in.size());
      FUZZ_CHECK(back.substr(0, 4) == in.substr(0, 4) && back.substr(6) == in.substr(6, back.size() - 6));
      FUZZ_CHECK(Rest(fds[0]) == in.substr(back.size()));
    } else if (st == ReadStatus::kMalformed) {
      FUZZ_CHECK(in.size() >= kJsonHeaderSize);
    } else {
      FUZZ_CHECK(in.size() < kJsonHeaderSize || GetU32(in, 0) == kJsonMagic);
    }
  } else {
    MainRequest r;
    ReadStatus st = ReadMainRequest(fds[0], &r);
    if (st == ReadStatus::kOk) {
      std::string back = EncodeMain(r);
      FUZZ_CHECK(in.starts_with(back));
      FUZZ_CHECK(Rest(fds[0]) == in.substr(back.size()));
    } else if (st == ReadStatus::kMalformed) {
      FUZZ_CHECK(in.size() >= kMainRequestHeaderSize);
    }
  }
  close(fds[0]);
  return 0;
}
