#pragma once
// The gRPC client of the share-link service. This header brings in the
// generated gRPC code: include it only from .cpp files that make calls.

#include <memory>
#include <string>

#include "nas/sharelinksrv/service.grpc.pb.h"

namespace sharelinksrv {

// A client for "unix://" + socketPath without TLS. Nothing connects until
// the first call, so a service that is down does not fail here: its calls
// fail with UNAVAILABLE. Throws std::runtime_error "did not connect: ..."
// only when gRPC cannot make the channel at all. The stub is safe for
// concurrent calls from any number of threads.
std::unique_ptr<SharelinkSrv::Stub> CreateClient(const std::string& socketPath);

}  // namespace sharelinksrv
