#pragma once
// A DNS server for resolver tests: answers A and AAAA queries over UDP from
// a table, written byte by byte here (not by the resolver's library), and
// can misbehave on purpose. It counts the queries it was sent. Runs on a
// thread of its own; the table and mode may change while it runs.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "hubutils/fd/unique_fd.h"

namespace testproc {

class DnsResponder {
 public:
  struct Records {
    std::vector<std::string> a;     // IPv4 texts
    std::vector<std::string> aaaa;  // IPv6 texts
  };
  enum class Mode {
    Answer,       // the table's records; a name without records: no answers
    Drop,         // no reply
    Refuse,       // rcode REFUSED, no answers
    ForgedFirst,  // first a reply with another id, then one for another name
                  // (both holding 10.66.66.66), then the real answer
    Truncated,    // the real answer cut in the middle of its first record
    Garbage,      // three bytes that are no DNS message
  };

  // Binds UDP `ip`:`port` (port 0: a free one); throws std::runtime_error
  // when it cannot.
  explicit DnsResponder(const std::string& ip = "127.0.0.1", uint16_t port = 0);
  // Binds port 53 of a free loopback address 127.x.y.z: the port that
  // "/etc/resolv.conf" entries name.
  static std::unique_ptr<DnsResponder> OnLoopbackPort53();
  ~DnsResponder();
  DnsResponder(const DnsResponder&) = delete;
  DnsResponder& operator=(const DnsResponder&) = delete;

  const std::string& Ip() const { return ip_; }
  // "ip:port", as a server list holds it.
  std::string Address() const { return ip_ + ":" + std::to_string(port_); }

  void Set(const std::string& name, Records records);  // name without the final "."
  void SetMode(Mode mode);
  // Queries received for `name` (without the final ".") of type 1 (A) or 28 (AAAA).
  size_t Queries(const std::string& name, uint16_t type) const;
  size_t TotalQueries() const;

 private:
  void Serve();
  std::string Reply(const std::string& query);

  std::string ip_;
  uint16_t port_ = 0;
  hubutils::fd::UniqueFd fd_;
  hubutils::fd::UniqueFd stop_;
  mutable std::mutex mu_;
  std::map<std::string, Records> table_;
  std::map<std::pair<std::string, uint16_t>, size_t> counts_;
  size_t total_ = 0;
  Mode mode_ = Mode::Answer;
  std::thread thread_;
};

}  // namespace testproc
