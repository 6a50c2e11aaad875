/*
 * Writes a JSON value as compact text with its own walk over the tree, since the library's dump
 * would print the floats as doubles. Write recurses through objects and arrays, gives
 * floating-point numbers to Float32 and leaves the other values to dump. The first number that
 * fails ends the walk, and MarshalBody drops the text written so far.
 */
#include "inferclient/json_body.h"

#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>

namespace aimanager {

namespace {

using hubmodel::Error;
using hubmodel::Fail;
using nlohmann::json;

hubmodel::Status Float32(float f, std::string& out) {
  if (!std::isfinite(f)) return Fail(Error(std::string("json: unsupported value: ") + (std::isnan(f) ? "NaN" : "+Inf")));
  const float a = std::fabs(f);
  // Zero is kept out because it is below 1e-6 and would come out as "0e+00".
  const bool exponent = a != 0 && (a < 1e-6f || a >= 1e21f);
  char buf[64];
  auto end = std::to_chars(buf, buf + sizeof buf, f, exponent ? std::chars_format::scientific : std::chars_format::fixed);
  std::string text(buf, end.ptr);
  // "1e-07" is written "1e-7".
  if (size_t e = text.find('e'); exponent && e != std::string::npos && text.size() == e + 4 && text[e + 2] == '0') {
    text.erase(e + 2, 1);
  }
  out += text;
  return {};
}

hubmodel::Status Write(const json& v, std::string& out) {
  switch (v.type()) {
    case json::value_t::object: {
      // object_t is an ordered map: the keys come sorted.
      out += '{';
      bool first = true;
      for (const auto& [key, item] : v.items()) {
        if (!first) out += ',';
        first = false;
        // dump adds the quotes and escapes; with the replace handler, invalid UTF-8 in a key does
        // not throw.
        out += json(key).dump(-1, ' ', false, json::error_handler_t::replace);
        out += ':';
        if (auto st = Write(item, out); !st) return st;
      }
      out += '}';
      return {};
    }
    case json::value_t::array: {
      out += '[';
      for (size_t i = 0; i < v.size(); ++i) {
        if (i > 0) out += ',';
        if (auto st = Write(v[i], out); !st) return st;
      }
      out += ']';
      return {};
    }
    case json::value_t::number_float:
      // Narrowing restores the caller's float: 0.65f is held as the double 0.6499999761581421 and
      // written as 0.65.
      return Float32(static_cast<float>(v.get<double>()), out);
    default:
      out += v.dump(-1, ' ', false, json::error_handler_t::replace);
      return {};
  }
}

}  // namespace

hubmodel::Result<std::string> MarshalBody(const json& value) {
  std::string out;
  if (auto st = Write(value, out); !st) return Fail(st.error());
  return out;
}

}  // namespace aimanager
