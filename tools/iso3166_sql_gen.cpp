// Writes the system.db script holding the country names of module "iso3166".
//
//   iso3166_sql_gen iso_3166-1.json OUT.sql [LANGUAGE CATALOGUE.mo]...
//
// English names ("en-US") are the "name" fields of the JSON list; each
// further language takes its names from a GNU gettext catalogue whose msgids
// are those English names. A name the catalogue does not translate keeps its
// English text. OUT.sql is written only when every input was understood.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

constexpr std::string_view kModule = "iso3166";
constexpr std::string_view kEnglish = "en-US";

std::optional<std::string> ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return std::nullopt;
  std::string data((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  if (f.bad()) return std::nullopt;
  return data;
}

// A GNU .mo file: a header of 32-bit words (magic, revision, string count,
// offset of the original table, offset of the translation table, ...), then
// two tables of (length, offset) pairs pointing at NUL-terminated strings.
// The magic word tells the byte order.
class MoReader {
 public:
  explicit MoReader(std::string_view data) : data_(data) {}

  // The catalogue's translations by msgid; an error text when the file is
  // not a catalogue this tool understands.
  std::optional<std::string> Read(std::map<std::string, std::string>* out) {
    uint32_t magic = 0;
    if (!Word(0, &magic)) return "too short for a catalogue";
    if (magic == 0x950412deu) {
      swap_ = false;
    } else if (magic == 0xde120495u) {
      swap_ = true;
    } else {
      return "not a GNU .mo catalogue";
    }
    uint32_t revision = 0, count = 0, originals = 0, translations = 0;
    if (!Word(4, &revision) || !Word(8, &count) || !Word(12, &originals) || !Word(16, &translations)) {
      return "truncated header";
    }
    if ((revision >> 16) > 1) return "unknown catalogue revision " + std::to_string(revision);
    bool utf8 = false;
    for (uint32_t i = 0; i < count; ++i) {
      std::string_view id, str;
      if (!Entry(originals, i, &id) || !Entry(translations, i, &str)) {
        return "string " + std::to_string(i) + " lies outside the file";
      }
      if (id.empty()) {
        utf8 = str.find("charset=UTF-8") != std::string_view::npos;
        continue;
      }
      // Entries with a context ("ctx\x04id") or plural forms belong to other
      // lookups; the country names have neither.
      if (id.find('\x04') != std::string_view::npos || id.find('\0') != std::string_view::npos) continue;
      str = str.substr(0, str.find('\0'));
      if (!str.empty()) (*out)[std::string(id)] = std::string(str);
    }
    if (!utf8) return "catalogue is not in UTF-8";
    return std::nullopt;
  }

 private:
  bool Word(uint64_t at, uint32_t* value) const {
    if (at + 4 > data_.size()) return false;
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      uint32_t byte = static_cast<unsigned char>(data_[at + i]);
      v |= swap_ ? byte << (8 * (3 - i)) : byte << (8 * i);
    }
    *value = v;
    return true;
  }

  bool Entry(uint32_t table, uint32_t index, std::string_view* text) const {
    uint32_t length = 0, offset = 0;
    uint64_t at = uint64_t{table} + uint64_t{index} * 8;
    if (!Word(at, &length) || !Word(at + 4, &offset)) return false;
    // The string must end in its NUL inside the file.
    if (uint64_t{offset} + length >= data_.size() || data_[uint64_t{offset} + length] != '\0') return false;
    *text = data_.substr(offset, length);
    return true;
  }

  std::string_view data_;
  bool swap_ = false;
};

std::string Quote(std::string_view text) {
  std::string q = "'";
  for (char c : text) {
    if (c == '\'') q += '\'';
    q += c;
  }
  q += '\'';
  return q;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || argc % 2 != 1) {
    std::cerr << "usage: iso3166_sql_gen iso_3166-1.json OUT.sql [LANGUAGE CATALOGUE.mo]...\n";
    return 2;
  }
  const std::string json_path = argv[1];
  const std::string out_path = argv[2];

  auto json_text = ReadFile(json_path);
  if (!json_text) {
    std::cerr << "cannot read " << json_path << "\n";
    return 1;
  }
  // Code to English name, ordered by code.
  std::map<std::string, std::string> english;
  try {
    auto doc = nlohmann::json::parse(*json_text);
    for (const auto& c : doc.at("3166-1")) {
      std::string code = c.at("alpha_2").get<std::string>();
      std::string name = c.at("name").get<std::string>();
      if (code.size() != 2 || name.empty() || name.find('\0') != std::string::npos) {
        std::cerr << json_path << ": bad entry " << c.dump() << "\n";
        return 1;
      }
      if (!english.emplace(code, name).second) {
        std::cerr << json_path << ": code " << code << " listed twice\n";
        return 1;
      }
    }
  } catch (const nlohmann::json::exception& e) {
    std::cerr << json_path << ": " << e.what() << "\n";
    return 1;
  }
  if (english.empty()) {
    std::cerr << json_path << ": no countries\n";
    return 1;
  }

  std::vector<std::pair<std::string, std::map<std::string, std::string>>> languages;
  for (int i = 3; i < argc; i += 2) {
    auto data = ReadFile(argv[i + 1]);
    if (!data) {
      std::cerr << "cannot read " << argv[i + 1] << "\n";
      return 1;
    }
    std::map<std::string, std::string> translations;
    if (auto err = MoReader(*data).Read(&translations)) {
      std::cerr << argv[i + 1] << ": " << *err << "\n";
      return 1;
    }
    languages.emplace_back(argv[i], std::move(translations));
  }
  languages.emplace_back(std::string(kEnglish), std::map<std::string, std::string>{});

  std::ostringstream o;
  o << "-- Generated by tools/iso3166_sql_gen from the iso-codes package; do not edit.\n"
    << "-- Country names by ISO 3166-1 alpha-2 code, read by module, language and key.\n\n"
    << "CREATE TABLE IF NOT EXISTS key_language (\n"
    << "    id         INTEGER PRIMARY KEY,\n"
    << "    \"key\"      TEXT    DEFAULT '',\n"
    << "    \"value\"    TEXT    DEFAULT '',\n"
    << "    language   TEXT    DEFAULT '',\n"
    << "    module     TEXT    DEFAULT '',\n"
    << "    created_at INTEGER DEFAULT 0,\n"
    << "    updated_at INTEGER DEFAULT 0\n"
    << ");\n"
    << "CREATE INDEX IF NOT EXISTS idx_key_language_module_language_key\n"
    << "    ON key_language (module, language, \"key\");\n\n"
    // One statement, so the rows arrive all together or not at all.
    << "INSERT INTO key_language (\"key\", \"value\", language, module, created_at, updated_at) VALUES\n";
  bool first = true;
  for (const auto& [language, translations] : languages) {
    for (const auto& [code, name] : english) {
      auto t = translations.find(name);
      const std::string& value = t == translations.end() ? name : t->second;
      o << (first ? "" : ",\n") << "(" << Quote(code) << ", " << Quote(value) << ", " << Quote(language) << ", "
        << Quote(kModule) << ", 0, 0)";
      first = false;
    }
  }
  o << ";\n";

  std::string tmp = out_path + ".tmp";
  {
    std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
    f << o.str();
    if (!f.flush()) {
      std::cerr << "cannot write " << tmp << "\n";
      return 1;
    }
  }
  if (std::rename(tmp.c_str(), out_path.c_str()) != 0) {
    std::perror("rename");
    return 1;
  }
  return 0;
}
