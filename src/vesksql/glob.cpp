#include "vesksql/glob.h"

namespace vesksql {

std::string EscapeForGLOB(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  // Byte-wise is code-point-wise here: the four special characters are ASCII
  // and never occur inside a multi-byte UTF-8 sequence.
  for (char c : text) {
    if (c == '*' || c == '?' || c == '[' || c == ']') {
      out.push_back('[');
      out.push_back(c);
      out.push_back(']');
    } else {
      out.push_back(c);
    }
  }
  out.push_back('*');
  return out;
}

std::string_view Folder(std::string_view path) {
  if (!path.empty() && path.back() == '/') path.remove_suffix(1);
  return path;
}

std::string BelowFolder(std::string_view path) {
  std::string below(Folder(path));
  below.push_back('/');
  return EscapeForGLOB(below);
}

}  // namespace vesksql
