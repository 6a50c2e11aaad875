/*
 * Turns the geocoding simulator's YAML file into a checked Config: LoadConfig passes Parse to
 * yaml::LoadFile, and Parse starts from the struct defaults and overwrites what the file sets.
 */
#include "geosvc/config.h"

#include "common/yaml_fields.h"

namespace sim::geo {

namespace {

using yaml::Fail;
using yaml::Get;

Config Parse(const YAML::Node& root) {
  Config c;
  if (root.IsNull()) return c;
  yaml::CheckKeys(root, "config",
                  {"host", "port", "salt", "api_key", "reject_bad_sign", "zone_tab", "countries", "faults"});
  c.host = Get(root, "host", "config", c.host);
  if (c.host.rfind("127.", 0) != 0 && c.host != "::1") Fail("host", "must be a loopback address");
  // Read as int so the range check comes before the narrowing; 65536 cast first would become 0.
  int port = Get<int>(root, "port", "config", 0);
  if (port < 0 || port > 65535) Fail("port", "must be 0 to 65535");
  c.port = static_cast<uint16_t>(port);
  c.salt = Get(root, "salt", "config", c.salt);
  c.api_key = Get(root, "api_key", "config", c.api_key);
  c.reject_bad_sign = Get(root, "reject_bad_sign", "config", c.reject_bad_sign);
  c.zone_tab = Get(root, "zone_tab", "config", c.zone_tab);
  c.countries = Get(root, "countries", "config", c.countries);
  c.faults = ParseFaults(root, false);
  return c;
}

}  // namespace

std::expected<Config, std::string> LoadConfig(const std::string& path) { return yaml::LoadFile(path, Parse); }

}  // namespace sim::geo
