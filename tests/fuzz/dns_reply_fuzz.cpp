// DNS replies as the resolver reads them: outside input from the network.
// The reply is checked against a query for "svc.test." with the reply's own
// id, so header and question checks pass often and the record parsing runs.
#include <arpa/inet.h>

#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "veskhttp/dns_message.h"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
  std::string_view in = fuzz::Bytes(data, size);
  const uint16_t id = size >= 2 ? static_cast<uint16_t>((data[0] << 8) | data[1]) : 0;
  for (veskhttp::RecordType type : {veskhttp::RecordType::A, veskhttp::RecordType::AAAA}) {
    const bool answers = veskhttp::AnswersQuery(in, "svc.test.", type, id);
    auto got = veskhttp::ParseReply(in, "svc.test.", type, id);
    if (!got) continue;
    FUZZ_CHECK(answers);
    // A reply to another id never counts.
    FUZZ_CHECK(!veskhttp::ParseReply(in, "svc.test.", type, static_cast<uint16_t>(id ^ 1)));
    for (const auto& ip : *got) {
      unsigned char buf[16];
      FUZZ_CHECK(inet_pton(type == veskhttp::RecordType::A ? AF_INET : AF_INET6, ip.c_str(), buf) == 1);
    }
  }
  return 0;
}
