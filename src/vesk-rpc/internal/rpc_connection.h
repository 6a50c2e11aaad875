#pragma once
// One stream connection to a bus service, shared by every caller of that
// service, and the process-wide cache of them (one per service id).
//
// Callers write under the socket mutex and wait for the reply with their
// session number; one receive thread per connection reads every reply and
// hands it to the waiting call. When that thread ends (the peer closed,
// a read failed, or a reply could not be framed) the connection leaves the
// cache and every waiting call fails at once; the next call dials anew.
//
// Thread-safe. Lock order: cache, then registry; socket mutex, then channel
// mutex.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "hubmodel/error.h"
#include "vesk-rpc/internal/packet/packet.h"
#include "vesk-rpc/internal/service/service_info.h"

namespace vrpcbase {

// The wait of a call of `seconds`: the period "vrpc-timeout-<seconds>s";
// nullopt (no limit) for 0 or less.
std::optional<std::chrono::milliseconds> CallTimeout(int seconds);

class RpcConnection : public std::enable_shared_from_this<RpcConnection> {
 public:
  // Dials `info.UDS` and starts the receive thread. Fails with
  // "dial unix <path>: <reason>".
  static hubmodel::Result<std::shared_ptr<RpcConnection>> Dial(const vrpcsrv::ServiceInfo& info);
  ~RpcConnection();
  RpcConnection(const RpcConnection&) = delete;
  RpcConnection& operator=(const RpcConnection&) = delete;

  // Writes `bytes` and waits for the reply of `session`, at most
  // CallTimeout(seconds). Fails with "VRPC connection closed" (closed by
  // this side), "VRPC write error" (the connection is dropped), "VRPC read
  // timeout" (no reply within the wait), "VRPC internal error", or why the
  // reply to this session could not be framed (the connection then ends).
  // When the connection ends while the call waits, it fails at once with
  // the reason: "VRPC connection closed by the peer", "VRPC read error:
  // <reason>", "VRPC connection dropped after a badly framed reply: <why>"
  // or "VRPC connection closed".
  hubmodel::Result<std::unique_ptr<vrpcpacket::Packet>> SendInSync(uint64_t session, std::string_view bytes,
                                                                   int seconds);

  // Shuts the socket down; the receive thread then drops the connection.
  void Close();
  bool Connected() const { return connected_.load(); }

  const vrpcsrv::ServiceInfo SrvInfo;

 private:
  struct Slot {
    std::optional<hubmodel::Result<std::unique_ptr<vrpcpacket::Packet>>> reply;
  };

  RpcConnection(vrpcsrv::ServiceInfo info, int fd);
  void ReceiveLoop();
  void Receive();
  hubmodel::Status addChannel(uint64_t session, std::shared_ptr<Slot> slot);
  void removeChannel(uint64_t session);
  // Hands a reply (or the reason it could not be read) to its waiting call.
  void Deliver(uint64_t session, hubmodel::Result<std::unique_ptr<vrpcpacket::Packet>> reply);
  bool WriteAll(std::string_view bytes, std::optional<std::chrono::steady_clock::time_point> deadline);

  const int fd_;  // closed by the destructor only, so no call ever writes to a reused descriptor
  std::atomic<bool> connected_{true};
  std::mutex socketMtx_;
  std::mutex chansMtx_;
  std::condition_variable chansCv_;
  std::map<uint64_t, std::shared_ptr<Slot>> channels_;
  bool ended_ = false;  // under chansMtx_: the receive thread has finished
  hubmodel::Error endReason_{"VRPC connection closed"};  // under chansMtx_: why, once ended_
};

// The connection of `serviceId`: the cached one while it is connected, else
// a new one dialled from the registry. Fails with "VRPC service id '%v' not
// found" (nothing is dialled) or the dialling error.
hubmodel::Result<std::shared_ptr<RpcConnection>> NewRpcConnection(std::string_view serviceId);

// The cached connection of `serviceId`; null when there is none.
std::shared_ptr<RpcConnection> getConnection(std::string_view serviceId);

// Removes `serviceId` from the cache if it still holds `connection`.
void removeConnection(std::string_view serviceId, const RpcConnection* connection);

// Closes and forgets every cached connection (tests that replace a peer).
void ForgetConnectionsForTest();

}  // namespace vrpcbase
