#pragma once
// A request envelope: the service id and method, and for the JSON bus the
// request text built from the parameters.

#include <string>

#include "hubmodel/error.h"
#include "vesk-rpc/params.h"

namespace vrpc {

class Request {
 public:
  virtual ~Request() = default;
  // The request text (JSON bus); empty for the system service, whose command
  // record goes unchanged to the packet. Fails with "VRPC generate request id
  // error" when no random bytes can be had, or when the parameters are not a
  // JSON object.
  virtual hubmodel::Result<std::string> Marshal(const Params& params) = 0;
  virtual const std::string& Method() const = 0;
  virtual bool NeedMarshal() const = 0;
  virtual const std::string& ServiceId() const = 0;
};

}  // namespace vrpc
