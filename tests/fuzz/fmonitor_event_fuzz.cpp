// The file-monitor client's event decoding over any bytes: nothing read
// outside the message (AddressSanitizer), and every delivered record lies
// under a watched key whose mask holds all the delivered bits.
#include <unistd.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "fswatch-client/monitor/monitor_client.h"
#include "fuzz_check.h"

namespace {

const std::vector<std::pair<std::string, uint32_t>> kKeys = {
    {"/vol1/a", 0x400007c8}, {"/vol1/b", 0x8}, {"/vol2", 0xc0}};

void Check(const std::string& path, const std::string& second, uint32_t mask, int32_t) {
  FUZZ_CHECK(mask != 0);
  uint32_t allowed = 0;
  for (const auto& [key, keyMask] : kKeys) {
    if (path.starts_with(key) || (!second.empty() && second.starts_with(key))) allowed |= keyMask;
  }
  // Narrowing may strip the rename bits while the second text stays: a key
  // asking only 0x8 still takes a rename's 0x8.
  FUZZ_CHECK((mask & ~allowed) == 0);
}

fswatch::MonitorClient& Client() {
  // An endpoint nobody binds: the client only decodes what it is handed.
  static auto client = [] {
    auto c = std::make_unique<fswatch::MonitorClient>(
        Check, "ipc:///tmp/fmonitor-fuzz-" + std::to_string(getpid()) + "/");
    for (const auto& [key, mask] : kKeys) c->AddToWatchedMap(key + "/", mask);
    return c;
  }();
  return *client;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
  // libFuzzer's own heap copy of exactly the input's length: a read past it
  // is caught (a std::string copy would hide short inputs in its object).
  FUZZ_CHECK(Client().HandleEvent(fuzz::Bytes(data, size)));
  return 0;
}
