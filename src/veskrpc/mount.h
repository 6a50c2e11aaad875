#pragma once
// The system's mount and unmount calls as error values.

#include <string>

#include "hubmodel/error.h"

namespace veskrpc {

// Fails with "mount <source> to <target> failed: <cause>".
hubmodel::Status Mount(const std::string& source, const std::string& target, const std::string& fstype,
                       unsigned long flags, const std::string& data);
// Fails with "umount <target> failed: <cause>".
hubmodel::Status Unmount(const std::string& target, int flags);

}  // namespace veskrpc
