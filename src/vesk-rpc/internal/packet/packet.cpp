/*
 * Builds request packets and hands out the session numbers that pair them with their replies; both
 * packet kinds draw from one counter.
 */
#include "vesk-rpc/internal/packet/packet.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>

#include "vesk-rpc/internal/packet/rpc_packet.h"
#include "vesk-rpc/internal/packet/vesk_srv_packet.h"

namespace vrpcpacket {
namespace {

std::atomic<uint64_t>& SessionCounter() {
  // The clock is read once, on first use; later numbers only count up from it.
  static std::atomic<uint64_t> counter(static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count()));
  return counter;
}

}  // namespace

// fetch_add returns the old value, hence the + 1. Relaxed order is enough, as only the uniqueness
// of the number matters.
uint64_t NextSessionId() { return SessionCounter().fetch_add(1, std::memory_order_relaxed) + 1; }

uint32_t ProcessUid() {
  static const uint32_t uid = static_cast<uint32_t>(getuid());
  return uid;
}

std::unique_ptr<Packet> NewPacket(ServiceType type, std::string_view method, std::string_view appId,
                                  std::string_view appKey) {
  if (type == 0) return std::make_unique<RpcPacket>(NextSessionId(), std::string(appId), std::string(appKey));
  auto packet = std::make_unique<VeskSrvPacket>();
  packet->SetCommandAndSerialNo(method, NextSessionId());
  return packet;
}

void PrintStdout(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  // Flushed at once so the text is not held back when standard output is buffered.
  std::fflush(stdout);
}

}  // namespace vrpcpacket
