#pragma once
// The signature that the share-link service checks on every signed request.
// Plain functions, no gRPC: safe from any thread.

#include <string>
#include <string_view>

namespace sharelinksrv {

// 32 lower-case hexadecimal digits: the MD5 of appName, "`", timestamp, "`",
// machineId. An empty machine id (it could not be read) is signed as it is.
std::string GetSign(std::string_view appName, std::string_view machineId, std::string_view timestamp);

}  // namespace sharelinksrv
