/*
 * Joins the three values with backticks and hashes the text; the timestamp goes in the middle
 * although it is the last parameter.
 */
#include "svcstubs/sharelinksrv/sign.h"

#include "hubutils/digest/md5.h"

namespace sharelinksrv {

std::string GetSign(std::string_view appName, std::string_view machineId, std::string_view timestamp) {
  std::string text;
  text.reserve(appName.size() + timestamp.size() + machineId.size() + 2);
  text.append(appName).append("`").append(timestamp).append("`").append(machineId);
  return hubutils::digest::Md5Hex(text);
}

}  // namespace sharelinksrv
