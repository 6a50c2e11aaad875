#pragma once
// The configuration files compiled into the program ("config.yaml",
// "config.prod.yaml", "config.test.yaml"), by file name.

#include <map>
#include <string>
#include <string_view>

namespace resources {

const std::map<std::string, std::string_view>& Resources();

}  // namespace resources
