#pragma once
// Parameters of one bus call.

#include <nlohmann/json.hpp>
#include <variant>

#include "vesk-rpc/command/commands.h"

namespace vrpc {

// None; a JSON object whose members are sent in the object's own order (build
// parameter maps with their keys in ascending order); or, for the system
// service, a command record handed unchanged to the command's builder.
using Params = std::variant<std::monostate, nlohmann::ordered_json, vrpccommands::TokenQueryCommand,
                            vrpccommands::RefreshTokenCommand, vrpccommands::NotifcationCommand,
                            vrpccommands::CheckUploadCommand>;

}  // namespace vrpc
