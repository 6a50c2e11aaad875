set(body "")
set(entries "")
set(i 0)
foreach(f IN LISTS FILES)
  file(READ ${f} hex HEX)
  string(LENGTH "${hex}" hexlen)
  math(EXPR size "${hexlen} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
  get_filename_component(name ${f} NAME)
  string(APPEND body "static const char data${i}[] = {${bytes} 0};\n")
  string(APPEND entries "      {\"${name}\", std::string_view(data${i}, ${size})},\n")
  math(EXPR i "${i} + 1")
endforeach()
file(WRITE ${OUTPUT} "// Generated at build time; do not edit.
#include <map>
#include <string>
#include <string_view>
namespace ${NAMESPACE} {
namespace {
${body}}
const std::map<std::string, std::string_view>& ${FUNCTION}() {
  static const std::map<std::string, std::string_view> files{
${entries}  };
  return files;
}
}
")
