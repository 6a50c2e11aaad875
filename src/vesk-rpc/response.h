#pragma once
// A reply of a bus service. For a JSON-bus service the reply object's members
// "result", "reqid", "errno" and "errmsg" are decoded by UnMarshal and the
// whole object text is kept for typed decoders; for the system service the
// command's result is decoded at construction.

#include <cstdint>
#include <memory>
#include <string>

#include "hubmodel/error.h"
#include "vesk-rpc/command/commands.h"

namespace vrpc {

class Response {
 public:
  virtual ~Response() = default;

  // The payload text: the first object or list after the first "data" of the
  // reply object, brackets included; empty when there is none (JSON bus), or
  // empty (system service).
  virtual std::string AppData() const = 0;
  // The reply object text (JSON bus) or the reply payload bytes (system service).
  virtual const std::string& Data() const = 0;
  virtual const std::string& Errmsg() const = 0;
  virtual int64_t Errno() const = 0;
  // Writes the reply's fields to standard output (never to the service log).
  virtual void Print() const = 0;
  virtual const std::string& Reqid() const = 0;
  // "succ" on success.
  virtual const std::string& Result() const = 0;
  // The decoded command result of a system-service reply; null for the JSON
  // bus and for a reply without payload.
  virtual const vrpccommands::CommandResult* ResultStruct() const = 0;
  // Decodes the envelope members (JSON bus); a no-op for the system service.
  virtual hubmodel::Status UnMarshal() = 0;
};

}  // namespace vrpc
