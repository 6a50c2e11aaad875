#include "svcstubs/sharelinksrv/client.h"

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>

#include <stdexcept>

namespace sharelinksrv {

std::unique_ptr<SharelinkSrv::Stub> CreateClient(const std::string& socketPath) {
  // gRPC's own "unix:" resolver dials a unix-domain stream socket.
  auto channel = grpc::CreateChannel("unix://" + socketPath, grpc::InsecureChannelCredentials());
  if (!channel) throw std::runtime_error("did not connect: no channel for unix://" + socketPath);
  return SharelinkSrv::NewStub(channel);
}

}  // namespace sharelinksrv
