/*
 * Turns words into an operation and typed JSON values, one per declared parameter, or into an
 * error saying what was wanted. SplitLine only cuts a line into words; ParseInvocation looks up
 * the first word and hands the rest to ParseArguments, which reads either one word per parameter
 * or a single object through ReadNamed. Both ways end in ReadArgument, which checks a value
 * against its Kind and recurses through ReadRecord for nested fields. No state is kept between
 * calls, but relative paths depend on the current directory at the time of parsing.
 */
#include "invocation.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cmath>
#include <filesystem>
#include <optional>

#include "hubutils/strconv/parse_int.h"

namespace vesk_call {
namespace {

using hubmodel::Error;
using hubmodel::Fail;
using nlohmann::json;

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
// Numbers, true and null are not openers: such a word stays plain text and is read by the
// parameter's kind, so 12 can be a Text as well as an Int.
bool StartsJson(std::string_view w) { return !w.empty() && (w[0] == '"' || w[0] == '[' || w[0] == '{'); }

const char* KindName(Kind k) {
  switch (k) {
    case Kind::Text: return "text";
    case Kind::Path: return "path";
    case Kind::Int: return "integer";
    case Kind::Float32:
    case Kind::Float64: return "number";
    case Kind::Bool: return "true|false";
    case Kind::IntList: return "integer list";
    case Kind::TextList: return "text list";
    case Kind::Record: return "object";
  }
  return "?";
}

// "name kind", a record's with its fields: "name {field kind, ...}".
std::string Described(const Param& p) {
  // A Record must have its shape set, since it is dereferenced below and in Zero and ReadRecord.
  // Nested records are described by recursion.
  if (p.kind != Kind::Record) return std::string(p.name) + " " + KindName(p.kind);
  std::string s = std::string(p.name) + " {";
  for (size_t i = 0; i < p.shape->fields.size(); ++i) s += (i > 0 ? ", " : "") + Described(p.shape->fields[i]);
  return s + "}";
}

// What a field left out of a record reads as.
json Zero(const Param& p) {
  // Each value has the JSON type that Typed or ReadList gives for the same kind, so the Args
  // accessors and later get calls work on fields that were left out.
  switch (p.kind) {
    case Kind::Text:
    case Kind::Path: return "";
    case Kind::Int: return 0;
    case Kind::Float32:
    case Kind::Float64: return 0.0;
    case Kind::Bool: return false;
    case Kind::IntList:
    case Kind::TextList: return json::array();
    case Kind::Record: {
      json r = json::object();
      for (const Param& f : p.shape->fields) r[f.name] = Zero(f);
      return r;
    }
  }
  return nullptr;
}

// Checks a scalar without converting between JSON types: "5" in quotes is no Int, and null is
// refused for every kind.
hubmodel::Result<json> Typed(const json& v, Kind kind) {
  switch (kind) {
    case Kind::Text:
    case Kind::Path:
      if (v.is_string()) return v;
      break;
    case Kind::Int:
      // The parser holds non-negative integers as unsigned, so 9223372036854775808 would turn
      // negative in int64_t without this bound. 1.0 is a floating-point value in JSON and is
      // refused too.
      if (v.is_number_integer() && (!v.is_number_unsigned() || v.get<uint64_t>() <= INT64_MAX)) {
        return json(v.get<int64_t>());
      }
      break;
    case Kind::Float32:
      // Finite is tested after narrowing to float: 1e39 is a finite double but too large for a
      // float, so it is refused here and accepted as Float64.
      if (v.is_number() && std::isfinite(v.get<float>())) return json(v.get<double>());
      break;
    case Kind::Float64:
      if (v.is_number() && std::isfinite(v.get<double>())) return json(v.get<double>());
      break;
    case Kind::Bool:
      if (v.is_boolean()) return v;
      break;
    case Kind::IntList:
    case Kind::TextList:
    case Kind::Record:
      break;  // read by ReadArgument
  }
  return Fail(Error(std::string("want ") + KindName(kind) + ", got JSON " + v.type_name()));
}

// The whole word as a finite number of type F.
template <class F>
std::optional<double> Number(const std::string& word) {
  F value = 0;
  auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), value);
  // Comparing `end` refuses trailing characters such as the x of "1.5x". from_chars also reads
  // "inf" and "nan", which the finite test turns away.
  if (ec == std::errc() && end == word.data() + word.size() && std::isfinite(value)) return double(value);
  return std::nullopt;
}

// Reads a word that does not start as JSON. A scalar gets its final JSON type here; a list stays
// one string, because ReadList does the splitting for both plain words and JSON strings.
hubmodel::Result<json> Plain(const std::string& word, Kind kind) {
  switch (kind) {
    case Kind::Text:
    case Kind::Path:
      return json(word);
    case Kind::Int:
      if (auto n = hubutils::strconv::ParseInt64(word)) return json(*n);
      break;
    case Kind::Float32:
      if (auto f = Number<float>(word)) return json(*f);
      break;
    case Kind::Float64:
      if (auto d = Number<double>(word)) return json(*d);
      break;
    case Kind::Bool:
      if (word == "true" || word == "false") return json(word == "true");
      break;
    case Kind::IntList:
    case Kind::TextList:
      return json(word);  // split by ReadArgument
    case Kind::Record:
      return Fail(Error("want a JSON object, got \"" + word + "\""));
  }
  return Fail(Error(std::string("want ") + KindName(kind) + ", got \"" + word + "\""));
}

// The items of comma-separated text; none for "".
std::vector<std::string> Split(const std::string& text) {
  std::vector<std::string> items;
  // With `<=` a trailing comma still yields its empty last item: "a," gives "a" and "", as the
  // second round starts at 2, the size. Items are not trimmed.
  for (size_t start = 0; !text.empty() && start <= text.size();) {
    size_t end = text.find(',', start);
    if (end == std::string::npos) end = text.size();
    items.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return items;
}

// Declared ahead because ReadRecord and ReadArgument call each other.
hubmodel::Result<json> ReadArgument(const Param& p, const json& value);

hubmodel::Result<json> ReadList(const Param& p, const json& value) {
  const Kind item = p.kind == Kind::IntList ? Kind::Int : Kind::Text;
  json out = json::array();
  // A string is always split at commas, even when it came quoted as JSON. A text item that holds a
  // comma has to come in an array: ["a,b"] is one item, "a,b" is two.
  if (value.is_string()) {
    for (const std::string& word : Split(value.get<std::string>())) {
      auto v = Plain(word, item);
      if (!v) return Fail(Error("item: " + v.error().Text()));
      out.push_back(std::move(*v));
    }
    return out;
  }
  if (!value.is_array()) return Fail(Error(std::string("want ") + KindName(p.kind) + ", got JSON " + value.type_name()));
  for (const json& v : value) {
    auto typed = Typed(v, item);
    if (!typed) return Fail(Error("item: " + typed.error().Text()));
    out.push_back(std::move(*typed));
  }
  return out;
}

hubmodel::Result<json> ReadRecord(const Param& p, const json& value) {
  if (!value.is_object()) return Fail(Error(std::string("want ") + Described(p) + ", got JSON " + value.type_name()));
  // Starting from the zero values and overwriting the given ones leaves every field of the shape
  // present, which callers that index the record rely on.
  json out = Zero(p);
  for (const auto& [key, v] : value.items()) {
    const auto& fields = p.shape->fields;
    auto f = std::ranges::find_if(fields, [&](const Param& f) { return key == f.name; });
    if (f == fields.end()) return Fail(Error("no field " + key + "; wants " + Described(p)));
    auto read = ReadArgument(*f, v);
    if (!read) return Fail(Error("field " + key + ": " + read.error().Text()));
    out[key] = std::move(*read);
  }
  return out;
}

hubmodel::Result<json> ReadArgument(const Param& p, const json& value) {
  if (p.kind == Kind::IntList || p.kind == Kind::TextList) return ReadList(p, value);
  if (p.kind == Kind::Record) return ReadRecord(p, value);
  auto v = Typed(value, p.kind);
  if (!v) return v;
  // Must happen while parsing, as the program later changes to its scratch directory. From
  // /home/a, ../b/x.mp4 becomes /home/b/x.mp4; the ".." is resolved in the text alone, so the file
  // need not exist. An empty path stays empty.
  if (p.kind == Kind::Path && !v->get_ref<const std::string&>().empty()) {
    *v = std::filesystem::absolute(v->get<std::string>()).lexically_normal().string();
  }
  return v;
}

hubmodel::Result<json> ReadWord(const Param& p, const std::string& word) {
  if (!StartsJson(word)) {
    auto v = Plain(word, p.kind);
    // The value from Plain goes through ReadArgument as well, so lists are split and paths made
    // absolute in one place for plain and JSON input.
    return v ? ReadArgument(p, *v) : v;
  }
  // With exceptions off, bad JSON gives a discarded value instead of a throw. Text after the value
  // also counts as bad.
  json value = json::parse(word, nullptr, false);
  if (value.is_discarded()) return Fail(Error("not JSON: " + word));
  return ReadArgument(p, value);
}

Error ArgError(const Operation& op, const Param& p, const Error& e) {
  return Error(std::string(op.name) + ": argument " + p.name + ": " + e.Text());
}

hubmodel::Result<std::vector<json>> ReadNamed(const Operation& op, const json& object) {
  // Unknown names are looked for first, so a misspelt key is reported itself rather than as a
  // missing argument.
  for (const auto& [key, value] : object.items()) {
    bool known = false;
    for (const Param& p : op.params) known = known || key == p.name;
    if (!known) return Fail(Error(std::string(op.name) + ": no argument " + key + "; wants " + Signature(op)));
  }
  std::vector<json> values;
  // Walking the parameters, not the object, puts the values in the order Args is indexed by. Every
  // parameter must be present here, unlike the fields of a record.
  for (const Param& p : op.params) {
    auto it = object.find(p.name);
    if (it == object.end()) return Fail(Error(std::string(op.name) + ": missing " + p.name + "; wants " + Signature(op)));
    auto v = ReadArgument(p, *it);
    if (!v) return Fail(ArgError(op, p, v.error()));
    values.push_back(std::move(*v));
  }
  return values;
}

// Where the JSON value beginning at `at` ends (one past it); npos when it does not.
size_t JsonEnd(std::string_view line, size_t at) {
  // Brackets are counted, not matched by type: "[}" ends after two characters and is left for the
  // JSON parser to refuse. For {"a":"}"} the brace inside the string is skipped and the result is
  // 9.
  int depth = 0;
  bool in_string = false;
  for (size_t i = at; i < line.size(); ++i) {
    const char c = line[i];
    if (in_string) {
      if (c == '\\') {
        // Steps over the escaped character, so \" does not close the string. A backslash at the
        // end of the line runs out of the loop and gives npos.
        ++i;
      } else if (c == '"') {
        in_string = false;
        // At depth 0 the string is itself the whole value; inside an array or object the scan goes
        // on to the closing bracket.
        if (depth == 0) return i + 1;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      ++depth;
    } else if ((c == ']' || c == '}') && --depth == 0) {
      return i + 1;
    }
  }
  return std::string_view::npos;
}

}  // namespace

std::string Signature(const Operation& op) {
  std::string s = std::string(op.name) + "(";
  for (size_t i = 0; i < op.params.size(); ++i) {
    if (i > 0) s += ", ";
    s += Described(op.params[i]);
  }
  return s + ")";
}

hubmodel::Result<Args> ParseArguments(const Operation& op, std::span<const std::string> args) {
  // A lone word starting with '{' always names the arguments, even when the only parameter is a
  // record or a text: a record parameter called request is then given as {"request": {...}}.
  if (args.size() == 1 && !op.params.empty() && args[0].starts_with('{')) {
    json object = json::parse(args[0], nullptr, false);
    // A discarded parse result is not an object either, so this one test covers broken JSON too.
    if (!object.is_object()) return Fail(Error(std::string(op.name) + ": not a JSON object: " + args[0]));
    auto values = ReadNamed(op, object);
    if (!values) return Fail(values.error());
    return Args(std::move(*values));
  }
  // Equal counts are what keep op.params[i] in range in the loop below.
  if (args.size() != op.params.size()) {
    return Fail(Error(std::string(op.name) + ": wants " + std::to_string(op.params.size()) + " arguments, got " +
                      std::to_string(args.size()) + "; " + Signature(op)));
  }
  std::vector<json> values;
  for (size_t i = 0; i < args.size(); ++i) {
    auto v = ReadWord(op.params[i], args[i]);
    if (!v) return Fail(ArgError(op, op.params[i], v.error()));
    values.push_back(std::move(*v));
  }
  return Args(std::move(values));
}

hubmodel::Result<Invocation> ParseInvocation(std::span<const std::string> words) {
  if (words.empty()) return Fail(Error("no operation"));
  const Operation* op = FindOperation(words[0]);
  if (!op) return Fail(Error("unknown operation " + words[0]));
  auto args = ParseArguments(*op, words.subspan(1));
  if (!args) return Fail(args.error());
  return Invocation{op, std::move(*args)};
}

hubmodel::Result<std::vector<std::string>> SplitLine(std::string_view line) {
  std::vector<std::string> words;
  size_t i = 0;
  while (true) {
    while (i < line.size() && IsBlank(line[i])) ++i;
    // A blank line gives no words and no error; the line mode skips such lines.
    if (i == line.size()) return words;
    size_t end = i;
    if (StartsJson(line.substr(i))) {
      end = JsonEnd(line, i);
      if (end == std::string_view::npos) return Fail(Error("unterminated JSON value: " + std::string(line.substr(i))));
      // Without this check "a"b would silently become two words.
      if (end < line.size() && !IsBlank(line[end])) {
        return Fail(Error("a JSON value must be followed by a blank: " + std::string(line.substr(i))));
      }
    } else {
      while (end < line.size() && !IsBlank(line[end])) ++end;
    }
    // The quotes stay in the word, since ReadWord needs them to tell JSON from plain text. A quote
    // in the middle of a plain word means nothing: x"y z" is cut at the blank.
    words.emplace_back(line.substr(i, end - i));
    i = end;
  }
}

}  // namespace vesk_call
