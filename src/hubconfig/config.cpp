/*
 * Builds one tree of nodes from YAML text and environment entries, and answers dotted-key lookups
 * by walking it. Load works on a local tree in three layers (base file, profile, overrides) and
 * moves it into the shared registry as its last step. Every typed getter goes through Find, then
 * converts the text it reached. Names are lowered both when stored and when looked up, which is
 * what makes matching case-insensitive.
 */
#include "hubconfig/config.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cctype>
#include <iostream>
#include <limits>
#include <sstream>
#include <stdexcept>

#include "hubutils/strconv/parse_int.h"
#include "hubutils/strings/ascii.h"

extern char** environ;

namespace hubconfig {
namespace {

// The kind says which one of text, list and children holds the data. A default Node is an empty
// Map, so a section created on demand can take children at once.
struct Node {
  enum class Kind { Leaf, List, Map } kind = Kind::Map;
  std::string text;
  std::vector<std::string> list;
  std::map<std::string, Node, std::less<>> children;
};

Node registry;

// Empty parts are kept: "a..b" gives "a", "" and "b", and an empty key gives one empty part.
// Callers that cannot accept them must check.
std::vector<std::string> SplitKey(std::string_view key) {
  std::vector<std::string> parts;
  std::string lowered = hubutils::strings::ToLowerAscii(key);
  size_t start = 0;
  while (true) {
    size_t dot = lowered.find('.', start);
    parts.push_back(lowered.substr(start, dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return parts;
}

Node FromYaml(const YAML::Node& y) {
  Node n;
  if (y.IsMap()) {
    n.kind = Node::Kind::Map;
    for (const auto& kv : y) {
      // A null entry is dropped, so the key reads as absent, and a null in a profile leaves the
      // base value in place.
      if (kv.second.IsNull()) continue;
      n.children[hubutils::strings::ToLowerAscii(kv.first.as<std::string>())] = FromYaml(kv.second);
    }
  } else if (y.IsSequence()) {
    n.kind = Node::Kind::List;
    for (const auto& item : y) {
      if (item.IsScalar()) {
        n.list.push_back(item.as<std::string>());
      } else {
        // A nested item is flattened to one line of YAML text, since a list here holds only
        // strings.
        YAML::Emitter e;
        e << YAML::Flow << item;
        n.list.emplace_back(e.c_str());
      }
    }
  } else {
    n.kind = Node::Kind::Leaf;
    n.text = y.IsScalar() ? y.as<std::string>() : std::string();
  }
  return n;
}

// Only two maps merge; in other cases the profile's node replaces the base one whole. Over db
// {host: a, port: 1}, db {port: 2} gives host a and port 2, while a list is replaced, not
// extended.
void MergeOver(Node& base, const Node& over) {
  for (const auto& [key, child] : over.children) {
    auto it = base.children.find(key);
    if (it != base.children.end() && it->second.kind == Node::Kind::Map && child.kind == Node::Kind::Map) {
      MergeOver(it->second, child);
    } else {
      base.children[key] = child;
    }
  }
}

std::optional<Node> ParseFile(const ResourceSet& files, const std::string& name, std::string* error) {
  auto it = files.find(name);
  if (it == files.end()) {
    *error = "config file " + name + " not found";
    return std::nullopt;
  }
  try {
    YAML::Node y = YAML::Load(std::string(it->second));
    // An empty file counts as an empty mapping, not as an error.
    if (y.IsNull()) return Node{};
    if (!y.IsMap()) {
      *error = "config file " + name + " is not a YAML mapping";
      return std::nullopt;
    }
    return FromYaml(y);
  } catch (const YAML::Exception& e) {
    *error = "config file " + name + " is not valid YAML: " + e.what();
    return std::nullopt;
  }
}

// Sets a leaf; the sections on the way keep their other children.
bool SetLeaf(Node& root, const std::vector<std::string>& parts, std::string value) {
  Node* n = &root;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    if (n->kind != Node::Kind::Map) return false;
    // Creates a missing section as an empty map. Everything below a new section is new too, so a
    // refusal can only come before the first creation and leaves the tree unchanged.
    n = &n->children[parts[i]];
  }
  if (n->kind != Node::Kind::Map) return false;
  Node leaf;
  leaf.kind = Node::Kind::Leaf;
  leaf.text = std::move(value);
  n->children[parts.back()] = std::move(leaf);
  return true;
}

// The pointer leads into the registry and is valid only until that node is replaced.
const Node* Find(std::string_view key) {
  const Node* n = &registry;
  for (const auto& part : SplitKey(key)) {
    if (n->kind != Node::Kind::Map) return nullptr;
    auto it = n->children.find(part);
    if (it == n->children.end()) return nullptr;
    n = &it->second;
  }
  return n == &registry ? nullptr : n;
}

}  // namespace

bool ParseBool(std::string_view t) {
  return t == "1" || t == "t" || t == "T" || t == "TRUE" || t == "true" || t == "True";
}

std::optional<int64_t> ParseInt(std::string_view text) { return hubutils::strconv::ToInt64(text); }

std::optional<std::string> Load(const ResourceSet& files, const std::vector<std::string>& env,
                                std::string* override_report) {
  // Cleared first, so that each early return below leaves the registry empty.
  registry = Node{};
  std::string error;
  auto base = ParseFile(files, "config.yaml", &error);
  if (!base) return error;
  Node root = std::move(*base);

  std::string profile;
  for (const auto& entry : env) {
    if (entry.rfind("PROFILES_ACTIVE=", 0) == 0) {
      profile = entry.substr(sizeof("PROFILES_ACTIVE=") - 1);
      break;
    }
  }
  // An empty PROFILES_ACTIVE counts as unset and falls back to profiles.active of the base file.
  if (profile.empty()) {
    auto p = root.children.find("profiles");
    if (p != root.children.end() && p->second.kind == Node::Kind::Map) {
      auto a = p->second.children.find("active");
      if (a != p->second.children.end() && a->second.kind == Node::Kind::Leaf) profile = a->second.text;
    }
  }
  if (!profile.empty()) {
    auto over = ParseFile(files, "config." + profile + ".yaml", &error);
    if (!over) return error;
    MergeOver(root, *over);
  }

  for (const auto& entry : env) {
    size_t eq = entry.find('=');
    if (eq == std::string::npos) continue;
    std::string key = hubutils::strings::ToLowerAscii(entry.substr(0, eq));
    std::string dashed;
    // One underscore becomes a dot and two become a dash, read from the left: APP_DB__POOL_SIZE
    // turns into app.db-pool.size.
    for (size_t i = 0; i < key.size(); ++i) {
      if (key[i] == '_' && i + 1 < key.size() && key[i + 1] == '_') {
        dashed += '-';
        ++i;
      } else {
        dashed += key[i] == '_' ? '.' : key[i];
      }
    }
    if (dashed.rfind("infra.", 0) != 0 && dashed.rfind("app.", 0) != 0) continue;
    auto parts = SplitKey(dashed);
    // APP_DB_ becomes "app.db.", whose last part is empty; it is reported and skipped without
    // failing the load.
    if (std::any_of(parts.begin(), parts.end(), [](const std::string& p) { return p.empty(); })) {
      if (override_report) *override_report += "config override ignored, malformed key: " + dashed + "\n";
      continue;
    }
    // With app.db holding a text in the files, APP_DB_HOST ends the load here.
    if (!SetLeaf(root, parts, entry.substr(eq + 1))) {
      return "config override of " + dashed + " cannot be merged: a parent key holds a value";
    }
    if (override_report) *override_report += "config overwritten from environment: " + dashed + "\n";
  }
  registry = std::move(root);
  return std::nullopt;
}

void Init(const ResourceSet& files) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  std::string report;
  auto error = Load(files, env, &report);
  // Printed before the error check, so the overrides handled before a failure still show.
  std::cout << report << std::flush;
  if (error) throw std::runtime_error("load config: " + *error);
}

std::string GetString(std::string_view key) {
  const Node* n = Find(key);
  return n && n->kind == Node::Kind::Leaf ? n->text : std::string();
}

bool GetBool(std::string_view key) { return ParseBool(GetString(key)); }

int64_t GetInt(std::string_view key) { return ParseInt(GetString(key)).value_or(0); }

std::vector<std::string> GetStringList(std::string_view key) {
  const Node* n = Find(key);
  if (!n) return {};
  if (n->kind == Node::Kind::List) return n->list;
  // An override is stored as a leaf, so this is how it supplies a list: "a b" reads as two
  // entries, split at whitespace only.
  if (n->kind == Node::Kind::Leaf) {
    std::vector<std::string> out;
    std::istringstream in(n->text);
    for (std::string w; in >> w;) out.push_back(w);
    return out;
  }
  return {};
}

std::vector<std::string> GetChildren(std::string_view key) {
  const Node* n = Find(key);
  std::vector<std::string> out;
  if (n && n->kind == Node::Kind::Map) {
    for (const auto& [k, v] : n->children) out.push_back(k);
  }
  return out;
}

// True for a section as well as for a leaf or a list.
bool IsSet(std::string_view key) { return Find(key) != nullptr; }

void SetForTest(std::string_view key, std::string value) { SetLeaf(registry, SplitKey(key), std::move(value)); }

void ResetForTest() { registry = Node{}; }

}  // namespace hubconfig
