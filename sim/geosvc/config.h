#pragma once
// The geocoding simulator's YAML configuration: where it listens, the keys
// it checks signatures with, the files its place table is built from, and
// which requests are made to fail.
//
// A loaded Config is immutable and shared between threads; only the fault
// use counters change, atomically.

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "common/web_faults.h"

namespace sim::geo {

struct Config {
  // Loopback only: the simulator is no service for other machines. Port 0
  // takes a free one; the simulator prints which ("listening HOST:PORT").
  std::string host = "127.0.0.1";
  uint16_t port = 0;
  // The backend salt and the signing key the client signs with; a signature
  // is only checked when both are set.
  std::string salt;
  std::string api_key;
  // A request whose signature is not good is answered 401 instead of served.
  bool reject_bad_sign = false;
  // Time zones with their country codes and positions, and the country names.
  std::string zone_tab = "/usr/share/zoneinfo/zone.tab";
  std::string countries = "/usr/share/iso-codes/json/iso_3166-1.json";
  // Matched by the request's decoded path: "//api/v1/regeo" is its own path.
  std::vector<Fault> faults;
};

// Reads and checks the file; the error text says what is wrong and where.
std::expected<Config, std::string> LoadConfig(const std::string& path);

}  // namespace sim::geo
