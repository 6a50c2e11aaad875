// The configuration registry from YAML profiles and environment overrides:
// a load that succeeds holds every override as written; one that fails
// leaves the registry empty.
#include <fuzzer/FuzzedDataProvider.h>

#include <map>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "hubconfig/config.h"

namespace {

// The registry key an override entry names: "_" separates, "__" is "-".
std::string KeyOf(std::string_view name) {
  std::string key;
  for (size_t i = 0; i < name.size(); ++i) {
    if (name[i] == '_' && i + 1 < name.size() && name[i + 1] == '_') {
      key += '-';
      ++i;
    } else {
      key += name[i] == '_' ? '.' : static_cast<char>(std::tolower(static_cast<unsigned char>(name[i])));
    }
  }
  return key;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
  FuzzedDataProvider in(data, size);
  std::string base = in.ConsumeRandomLengthString(2048);
  std::string profile = in.ConsumeRandomLengthString(2048);
  std::vector<std::string> env;
  while (in.remaining_bytes() > 0 && env.size() < 8) env.push_back(in.ConsumeRandomLengthString(64));
  hubconfig::ResourceSet files{{"config.yaml", base}, {"config.p.yaml", profile}};

  hubconfig::ResetForTest();
  hubconfig::SetForTest("infra.left.over", "x");
  std::string report;
  std::optional<std::string> error = hubconfig::Load(files, env, &report);
  if (error) {
    FUZZ_CHECK(!error->empty());
    FUZZ_CHECK(!hubconfig::IsSet("infra.left.over") && !hubconfig::IsSet("infra") && !hubconfig::IsSet("app"));
    return 0;
  }
  // The last override of a key wins; the key names no part of the value.
  std::map<std::string, std::string> last;
  for (const auto& e : env) {
    size_t eq = e.find('=');
    if (eq == std::string::npos) continue;
    std::string key = KeyOf(std::string_view(e).substr(0, eq));
    if (!key.starts_with("infra.") && !key.starts_with("app.")) continue;
    if (key.ends_with('.') || key.find("..") != std::string::npos) continue;
    last[key] = e.substr(eq + 1);
  }
  for (const auto& [key, value] : last) {
    // An override of a parent section replaces this key with its leaf.
    bool replaced = false;
    for (const auto& [other, v] : last) replaced = replaced || key.starts_with(other + ".");
    if (replaced) continue;
    FUZZ_CHECK(hubconfig::IsSet(key));
    FUZZ_CHECK(hubconfig::GetString(key) == value);
  }
  (void)hubconfig::GetStringList("infra");
  (void)hubconfig::GetInt("infra.web.port");
  return 0;
}
