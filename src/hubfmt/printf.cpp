/*
 * Formats a printf-style text by translating each directive into a replacement field for fmt.
 * Format walks the text, collects flags, width and precision into a Spec, and passes it with the
 * next argument to FormatOne. That picks the treatment by the value's kind and the verb, builds
 * the field with FmtField and prints through Run. Anything that doesn't fit becomes a note in the
 * output instead of an error, and no state is kept between calls.
 */
#include "hubfmt/printf.h"

#include <cctype>

namespace hubfmt {
namespace {

struct Spec {
  bool minus = false, plus = false, sharp = false, space = false, zero = false;
  // -1 means not given, which keeps "%.0f" apart from "%f".
  int width = -1, precision = -1;
};

// The fmt replacement field for the flags, width and precision, ending in `type`.
std::string FmtField(const Spec& s, char type, bool numeric) {
  // fmt fixes the order: alignment, sign, #, 0, width, precision, type. So "%-8.2f" becomes
  // "{:<8.2f}" and "%5s" becomes "{:>5}".
  std::string f = "{:";
  // printf pads on the left unless told otherwise; fmt left-aligns texts.
  if (s.minus) f += '<';
  else if (!numeric) f += '>';
  if (numeric) {
    if (s.plus) f += '+';
    else if (s.space) f += ' ';
    if (s.sharp) f += '#';
    // Left alignment wins over zero padding, as in printf.
    if (s.zero && !s.minus) f += '0';
  }
  if (s.width >= 0) f += std::to_string(s.width);
  if (s.precision >= 0) f += "." + std::to_string(s.precision);
  if (type) f += type;
  f += '}';
  return f;
}

template <class T>
std::string Run(const std::string& field, const T& v) {
  // The field is built at run time, so fmt can reject a combination only here; the value is then
  // printed without any formatting.
  try {
    return fmt::format(fmt::runtime(field), v);
  } catch (const fmt::format_error&) {
    return fmt::format("{}", v);
  }
}

std::string Quote(std::string_view s) {
  std::string out = "\"";
  // Unsigned, so that UTF-8 bytes from 0x80 up don't compare as below 0x20; they pass through
  // unchanged.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7F) out += fmt::format("\\x{:02x}", c);
        else out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::string Utf8(uint64_t cp) {
  std::string out;
  // Surrogates and values beyond Unicode become the replacement character. A negative integer
  // lands here too, since its cast to unsigned makes it huge.
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    // For example 0x20AC splits into 2, 0x02 and 0x2C, giving the bytes E2 82 AC.
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
  return out;
}

// The value as %v writes it.
std::string Plain(const Arg& a) {
  switch (a.kind) {
    case Arg::Kind::Int: return std::to_string(a.i);
    case Arg::Kind::Uint: return std::to_string(a.u);
    case Arg::Kind::Float: return fmt::format("{}", a.f);
    case Arg::Kind::Bool: return a.i ? "true" : "false";
    case Arg::Kind::Pointer: return fmt::format("0x{:x}", a.u);
    case Arg::Kind::Text: break;
  }
  return std::string(a.View());
}

std::string Mismatch(char verb, const Arg& a) { return fmt::format("%!{}({}={})", verb, a.type, Plain(a)); }

std::string FormatOne(char verb, const Spec& s, const Arg& a) {
  switch (a.kind) {
    case Arg::Kind::Int:
    case Arg::Kind::Uint: {
      char type = 0;
      switch (verb) {
        case 'v': case 'd': type = 'd'; break;
        case 'x': type = 'x'; break;
        case 'X': type = 'X'; break;
        case 'o': type = 'o'; break;
        case 'b': type = 'b'; break;
        case 'c': return Utf8(a.kind == Arg::Kind::Int ? static_cast<uint64_t>(a.i) : a.u);
        default: return Mismatch(verb, a);
      }
      // Precision is dropped because fmt rejects it for integers: "%.3d" with 7 prints "7".
      std::string field = FmtField(Spec{s.minus, s.plus, s.sharp, s.space, s.zero, s.width, -1}, type, true);
      return a.kind == Arg::Kind::Int ? Run(field, a.i) : Run(field, a.u);
    }
    case Arg::Kind::Float: {
      switch (verb) {
        // Without a precision, fmt writes the shortest text that reads back as the same number;
        // with one, "%.3v" of 3.14159 gives "3.14".
        case 'v': return Run(FmtField(s, s.precision >= 0 ? 'g' : 0, true), a.f);
        case 'f': case 'F': case 'e': case 'E': case 'g': case 'G': return Run(FmtField(s, verb, true), a.f);
        default: return Mismatch(verb, a);
      }
    }
    case Arg::Kind::Bool:
      if (verb != 'v' && verb != 't') return Mismatch(verb, a);
      return Run(FmtField(Spec{s.minus, false, false, false, false, s.width, -1}, 0, false),
                 std::string_view(a.i ? "true" : "false"));
    case Arg::Kind::Pointer:
      if (verb != 'v' && verb != 'p') return Mismatch(verb, a);
      return fmt::format("0x{:x}", a.u);
    case Arg::Kind::Text:
      switch (verb) {
        // Precision cuts the text: "%.3s" of "hello" gives "hel".
        case 'v': case 's': return Run(FmtField(s, 0, false), a.View());
        // Width counts the added quotes, so "%6q" of ab gets two leading spaces. Precision is left
        // out, as it could cut off the closing quote.
        case 'q': return Run(FmtField(Spec{s.minus, false, false, false, false, s.width, -1}, 0, false), Quote(a.View()));
        case 'x': case 'X': {
          std::string hex;
          for (unsigned char c : a.View()) hex += verb == 'x' ? fmt::format("{:02x}", c) : fmt::format("{:02X}", c);
          return hex;
        }
        default: return Mismatch(verb, a);
      }
  }
  return Mismatch(verb, a);
}

}  // namespace

std::string Format(std::string_view format, std::span<Arg> args) {
  std::string out;
  out.reserve(format.size() + 16 * args.size());
  size_t next = 0;
  for (size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    if (c != '%') {
      out += c;
      continue;
    }
    // A percent sign at the very end has no verb: "100%" gives "100%!(NOVERB)".
    if (++i >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    Spec s;
    // Flags come in any order and may repeat. A leading 0 is taken here, so "%05d" means zero
    // padding with width 5.
    for (; i < format.size(); ++i) {
      char f = format[i];
      if (f == '-') s.minus = true;
      else if (f == '+') s.plus = true;
      else if (f == '#') s.sharp = true;
      else if (f == ' ') s.space = true;
      else if (f == '0') s.zero = true;
      else break;
    }
    auto number = [&](int* into) {
      int n = 0;
      bool any = false;
      // The bound on `n` stops the digits from overflowing an int.
      while (i < format.size() && std::isdigit(static_cast<unsigned char>(format[i])) && n < 100000) {
        n = n * 10 + (format[i++] - '0');
        any = true;
      }
      if (any) *into = n;
      return any;
    };
    number(&s.width);
    if (i < format.size() && format[i] == '.') {
      ++i;
      // A dot without digits means precision zero, so "%.f" acts as "%.0f".
      if (!number(&s.precision)) s.precision = 0;
    }
    if (i >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    char verb = format[i];
    // Handled before the argument check, so "%%" uses up no value.
    if (verb == '%') {
      out += '%';
      continue;
    }
    // Formatting goes on after a missing value, so the rest of the text still appears.
    if (next >= args.size()) {
      out += fmt::format("%!{}(MISSING)", verb);
      continue;
    }
    out += FormatOne(verb, s, args[next++]);
  }
  // Leftover values are listed with their types: "a" with 1 and "x" gives "a%!(EXTRA int=1,
  // string=x)".
  if (next < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = next; k < args.size(); ++k) {
      if (k > next) out += ", ";
      out += fmt::format("{}={}", args[k].type, Plain(args[k]));
    }
    out += ')';
  }
  return out;
}

}  // namespace hubfmt
