#include "core/util/md5/md5.h"

#include <string_view>

#include "hubutils/process/child.h"
#include "hubutils/strings/ascii.h"

namespace md5 {

namespace {

using hubmodel::Error;
using hubmodel::Fail;
namespace proc = hubutils::process;


}  // namespace

hubmodel::Result<std::string> Md5sum(const std::string& path) {
  // A leading "-" would be read as an option; "./-x" names the same file.
  std::string arg = path.starts_with('-') ? "./" + path : path;
  auto run = proc::Run({"md5sum", arg}, proc::Output::kSeparate);
  if (!run) return Fail(run.error());  // "md5sum: cannot start: ..."
  if (!proc::Succeeded(run->status)) {
    std::string detail(hubutils::strings::TrimSpace(run->err));
    return Fail(Error("md5sum: " + proc::DescribeStatus(run->status) + (detail.empty() ? "" : ": " + detail)));
  }

  std::string_view text = run->out;
  size_t b = text.find_first_not_of(" \t\r\n\f\v");
  if (b == std::string_view::npos) return Fail(Error("md5sum: empty output"));
  text.remove_prefix(b);
  std::string_view digest = text.substr(0, text.find_first_of(" \t\r\n\f\v"));
  // md5sum marks a line whose file name it had to escape with a leading "\".
  if (digest.starts_with('\\')) digest.remove_prefix(1);
  if (digest.empty()) return Fail(Error("md5sum: empty output"));
  return std::string(digest);
}

}  // namespace md5
