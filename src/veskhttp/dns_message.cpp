/*
 * Builds DNS queries and reads address replies with c-ares. A reply must first match the query's
 * id, name, type and class, so a stray datagram is rejected before its records are parsed.
 * Addresses come back as text, in the order the parser gives them.
 */
#include "veskhttp/dns_message.h"

#include <arpa/inet.h>
#include <ares.h>

#include <array>

#include "hubutils/strings/ascii.h"

namespace veskhttp {
namespace {

using hubmodel::Error;
using hubmodel::Fail;

constexpr size_t kHeaderSize = 12;
constexpr int kClassIn = 1;
// More than one UDP reply of 512 bytes can hold.
constexpr int kMaxRecords = 64;

// Reads two bytes in network order: 0x01 0x2C gives 300. The caller must make sure that both bytes
// exist.
uint16_t Be16(std::string_view b, size_t at) {
  return static_cast<uint16_t>((static_cast<uint8_t>(b[at]) << 8) | static_cast<uint8_t>(b[at + 1]));
}

std::string_view WithoutDot(std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  return name;
}

}  // namespace

hubmodel::Result<std::string> BuildQuery(std::string_view fqdn, RecordType type, uint16_t id) {
  unsigned char* buf = nullptr;
  int len = 0;
  const std::string name(fqdn);
  // The 1 asks for recursion; the final 0 leaves out EDNS, which keeps UDP replies within 512
  // bytes.
  int rc = ares_create_query(name.c_str(), kClassIn, static_cast<int>(type), id, 1, &buf, &len, 0);
  if (rc != ARES_SUCCESS) return Fail(Error("dns query for " + name + ": " + ares_strerror(rc)));
  std::string out(reinterpret_cast<const char*>(buf), static_cast<size_t>(len));
  // The buffer belongs to c-ares and must go back through its own free function, after the copy.
  ares_free_string(buf);
  return out;
}

bool AnswersQuery(std::string_view reply, std::string_view fqdn, RecordType type, uint16_t id) {
  if (reply.size() < kHeaderSize) return false;
  // The top bit of the third byte tells a response from a query.
  const bool is_response = (static_cast<uint8_t>(reply[2]) & 0x80) != 0;
  if (!is_response || Be16(reply, 0) != id || Be16(reply, 4) != 1) return false;
  const auto* abuf = reinterpret_cast<const unsigned char*>(reply.data());
  char* name = nullptr;
  long enclen = 0;
  if (ares_expand_name(abuf + kHeaderSize, abuf, static_cast<int>(reply.size()), &name, &enclen) != ARES_SUCCESS) {
    return false;
  }
  const bool same_name = hubutils::strings::EqualFold(WithoutDot(name), WithoutDot(fqdn));
  ares_free_string(name);
  // The encoded length, not the text length, locates the type and class. For "a.example" the name
  // takes 11 bytes, so the type is at 23, the class at 25, and the reply needs at least 27 bytes.
  const size_t at = kHeaderSize + static_cast<size_t>(enclen);
  if (!same_name || reply.size() < at + 4) return false;
  return Be16(reply, at) == static_cast<uint16_t>(type) && Be16(reply, at + 2) == kClassIn;
}

hubmodel::Result<std::vector<std::string>> ParseReply(std::string_view reply, std::string_view fqdn, RecordType type,
                                                      uint16_t id) {
  if (!AnswersQuery(reply, fqdn, type, id)) return Fail(Error("dns reply does not answer the query"));
  const auto* abuf = reinterpret_cast<const unsigned char*>(reply.data());
  const int alen = static_cast<int>(reply.size());
  std::vector<std::string> out;
  char text[INET6_ADDRSTRLEN];
  // Goes in as the array's capacity and comes back as the number of records filled.
  int n = kMaxRecords;
  int rc;
  if (type == RecordType::A) {
    std::array<ares_addrttl, kMaxRecords> recs{};
    rc = ares_parse_a_reply(abuf, alen, nullptr, recs.data(), &n);
    for (int i = 0; rc == ARES_SUCCESS && i < n; ++i) {
      if (inet_ntop(AF_INET, &recs[i].ipaddr, text, sizeof text)) out.emplace_back(text);
    }
  } else {
    std::array<ares_addr6ttl, kMaxRecords> recs{};
    rc = ares_parse_aaaa_reply(abuf, alen, nullptr, recs.data(), &n);
    for (int i = 0; rc == ARES_SUCCESS && i < n; ++i) {
      if (inet_ntop(AF_INET6, &recs[i].ip6addr, text, sizeof text)) out.emplace_back(text);
    }
  }
  // The name exists but has no address of this type: an empty list, not a failure.
  if (rc == ARES_ENODATA) return out;
  if (rc != ARES_SUCCESS) return Fail(Error(std::string("dns reply: ") + ares_strerror(rc)));
  return out;
}

}  // namespace veskhttp
