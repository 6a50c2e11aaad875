#pragma once
// The share-link simulator's gRPC service: the six methods of SharelinkSrv
// on its unix socket, compiled from the service's own contract, with the
// links in an SQLite file of its own.
//
// What it answers:
//   CreateLink      a new link with a new random 12-character id, stored
//                   with Uid and Type; CreatedTime is now in Unix seconds
//   UpdateLink      Name, MaxAccess, ValidTo and Passwd written onto the
//                   link of Id, Uid and Type
//   GetLink         the link of Id, Uid and Type
//   ListLink        the links of Uid and Type (only those of IdList when it
//                   is not empty) in creation order; one page when PageSzie
//                   is above 0 (Page counts from 1, 0 reads as 1); Total
//                   counts every match
//   RemoveLink      removes the links of IdList owned by Uid; the others are
//                   FailedIdList
//   GetDefaultLink  the configured default_link; not signed
// A link that does not match is Result "fail", Errno 404. Every signed call
// whose Sign is not the MD5 of app_name, "`", Timestamp, "`", machine_id is
// Result "fail" with bad_sign_errno and does nothing.
//
// Each call is logged to standard output as one line
//   request <Method> sign=<ok|bad|none> <the request in text form>
// with a non-empty Passwd shown as "***".
//
// Thread-safe: gRPC serves calls on threads of its own.

#include <expected>
#include <memory>
#include <string>

#include "sharelink/config.h"

namespace sim::sharelink {

class Server {
 public:
  explicit Server(Config config);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Opens the links' file and listens on the configured socket (mode 0666,
  // a stale file replaced).
  std::expected<void, std::string> Start();
  // Takes new keys, default link and faults; the links, the file and the
  // socket stay.
  void Reload(Config config);
  void RemoveSockets();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace sim::sharelink
