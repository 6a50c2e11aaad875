/*
 * Answers DNS queries from a table on a UDP socket. One thread runs Serve: it parses a datagram,
 * counts it, copies the mode and the name's records, then builds and sends between zero and three
 * replies. The test's calls and that thread share the table, mode and counters under mu_; an
 * eventfd wakes the thread for shutdown.
 */
#include "support/dns_responder.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <stdexcept>

#include "hubutils/strings/ascii.h"

namespace testproc {
namespace {

void Put16(std::string& out, uint16_t v) {
  out += static_cast<char>(v >> 8);
  out += static_cast<char>(v & 0xff);
}

struct Question {
  uint16_t id = 0;
  std::string name;      // lower case, no final "."
  std::string raw;       // the question section as sent
  uint16_t type = 0;
};

// Reads the first question behind the 12-byte header and refuses a datagram that ends early. For
// "a.bc" the labels take bytes 12 to 16 and the zero is at 17, so raw is 10 bytes: 6 of name, 2 of
// type, 2 of class.
bool ReadQuestion(const std::string& q, Question& out) {
  if (q.size() < 12) return false;
  out.id = static_cast<uint16_t>((static_cast<uint8_t>(q[0]) << 8) | static_cast<uint8_t>(q[1]));
  size_t at = 12;
  while (at < q.size() && q[at] != 0) {
    size_t len = static_cast<uint8_t>(q[at]);
    // Above 63 a length byte is no plain label (compression pointers start at 0xC0).
    if (len > 63 || at + 1 + len > q.size()) return false;
    if (!out.name.empty()) out.name += '.';
    out.name += hubutils::strings::ToLowerAscii(q.substr(at + 1, len));
    at += 1 + len;
  }
  if (at + 5 > q.size()) return false;
  out.type = static_cast<uint16_t>((static_cast<uint8_t>(q[at + 1]) << 8) | static_cast<uint8_t>(q[at + 2]));
  out.raw = q.substr(12, at + 5 - 12);
  return true;
}

std::string Message(uint16_t id, uint16_t flags, const std::string& question, uint16_t type,
                    const std::vector<std::string>& addrs) {
  std::string out;
  Put16(out, id);
  Put16(out, flags);
  Put16(out, 1);
  Put16(out, static_cast<uint16_t>(addrs.size()));
  Put16(out, 0);
  Put16(out, 0);
  out += question;
  for (const auto& a : addrs) {
    Put16(out, 0xC00C);  // the question's name
    Put16(out, type);
    Put16(out, 1);
    // Together these two halves are the 32-bit TTL of 60 seconds.
    Put16(out, 0);
    Put16(out, 60);
    unsigned char bytes[16];
    const bool v6 = type == 28;
    inet_pton(v6 ? AF_INET6 : AF_INET, a.c_str(), bytes);
    Put16(out, v6 ? 16 : 4);
    out.append(reinterpret_cast<const char*>(bytes), v6 ? 16 : 4);
  }
  return out;
}

std::string RenamedQuestion(const Question& q) {
  std::string raw = q.raw;
  raw[1] = raw[1] == 'z' ? 'y' : 'z';  // first letter of the first label
  return raw;
}

}  // namespace

DnsResponder::DnsResponder(const std::string& ip, uint16_t port) : ip_(ip) {
  fd_ = hubutils::fd::UniqueFd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  inet_pton(AF_INET, ip.c_str(), &addr.sin_addr);
  socklen_t len = sizeof addr;
  if (::bind(fd_.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd_.Get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("dns responder: bind " + ip + ": " + std::strerror(errno));
  }
  port_ = ntohs(addr.sin_port);
  stop_ = hubutils::fd::UniqueFd(::eventfd(0, EFD_CLOEXEC));
  // Started last, since Serve uses both descriptors at once; a failed bind throws before there is
  // a thread to join.
  thread_ = std::thread([this] { Serve(); });
}

std::unique_ptr<DnsResponder> DnsResponder::OnLoopbackPort53() {
  std::mt19937 gen{std::random_device{}()};
  std::uniform_int_distribution<int> octet(1, 254);
  for (int attempt = 0; attempt < 50; ++attempt) {
    // Random addresses help keep test programs running side by side apart; a failed bind just
    // leads to the next try.
    std::string ip = "127." + std::to_string(octet(gen)) + "." + std::to_string(octet(gen)) + "." +
                     std::to_string(octet(gen));
    try {
      return std::make_unique<DnsResponder>(ip, 53);
    } catch (const std::runtime_error&) {
    }
  }
  throw std::runtime_error("dns responder: no free loopback address for port 53");
}

DnsResponder::~DnsResponder() {
  // The eventfd stays readable once written, so the endless poll returns; the members Serve uses
  // must live until the join.
  uint64_t one = 1;
  (void)::write(stop_.Get(), &one, sizeof one);
  thread_.join();
}

void DnsResponder::Set(const std::string& name, Records records) {
  std::lock_guard lock(mu_);
  table_[hubutils::strings::ToLowerAscii(name)] = std::move(records);
}

void DnsResponder::SetMode(Mode mode) {
  std::lock_guard lock(mu_);
  mode_ = mode;
}

size_t DnsResponder::Queries(const std::string& name, uint16_t type) const {
  std::lock_guard lock(mu_);
  auto it = counts_.find({hubutils::strings::ToLowerAscii(name), type});
  return it == counts_.end() ? 0 : it->second;
}

size_t DnsResponder::TotalQueries() const {
  std::lock_guard lock(mu_);
  return total_;
}

void DnsResponder::Serve() {
  char buf[4096];
  for (;;) {
    pollfd p[2] = {{fd_.Get(), POLLIN, 0}, {stop_.Get(), POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) continue;
    if (p[1].revents) return;
    sockaddr_storage from;
    socklen_t from_len = sizeof from;
    ssize_t n = ::recvfrom(fd_.Get(), buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
    if (n <= 0) continue;
    Question q;
    if (!ReadQuestion(std::string(buf, static_cast<size_t>(n)), q)) continue;
    Mode mode;
    Records recs;
    {
      // What the reply needs is copied under one lock, so a change by the test falls before or
      // after a query, and sending holds no lock. Counting comes first: a test that has its answer
      // also sees the query in Queries, and dropped ones count too.
      std::lock_guard lock(mu_);
      ++total_;
      ++counts_[{q.name, q.type}];
      mode = mode_;
      if (auto it = table_.find(q.name); it != table_.end()) recs = it->second;
    }
    const std::vector<std::string>& addrs = q.type == 28 ? recs.aaaa : recs.a;
    std::vector<std::string> replies;
    switch (mode) {
      case Mode::Drop:
        break;
      case Mode::Refuse:
        // 0x8185 is a response with recursion desired and available and rcode 5; 0x8180 below is
        // the same with rcode 0.
        replies.push_back(Message(q.id, 0x8185, q.raw, q.type, {}));
        break;
      case Mode::ForgedFirst: {
        const std::vector<std::string> forged{q.type == 28 ? "fd00::66" : "10.66.66.66"};
        // XOR with a non-zero value gives a different id: 0x1234 becomes 0x486e.
        replies.push_back(Message(static_cast<uint16_t>(q.id ^ 0x5a5a), 0x8180, q.raw, q.type, forged));
        replies.push_back(Message(q.id, 0x8180, RenamedQuestion(q), q.type, forged));
        replies.push_back(Message(q.id, 0x8180, q.raw, q.type, addrs));
        break;
      }
      case Mode::Truncated: {
        std::string whole = Message(q.id, 0x8180, q.raw, q.type, addrs);
        // Six bytes into the record are its name pointer, type and class, so the TTL is missing
        // though the header still counts the record. Without records the message is shorter than
        // the cut and goes out whole.
        replies.push_back(whole.substr(0, 12 + q.raw.size() + 6));
        break;
      }
      case Mode::Garbage:
        replies.push_back("\x01\x02\x03");
        break;
      case Mode::Answer:
        replies.push_back(Message(q.id, 0x8180, q.raw, q.type, addrs));
        break;
    }
    for (const auto& r : replies) {
      (void)::sendto(fd_.Get(), r.data(), r.size(), 0, reinterpret_cast<sockaddr*>(&from), from_len);
    }
  }
}

}  // namespace testproc
