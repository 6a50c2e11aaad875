#pragma once
// libvips images owned the RAII way, and its error text, for the simulators
// that render or read pictures. Include only from .cpp files.

#include <vips/vips.h>

#include <memory>
#include <string>

namespace sim::vips {

struct Unref {
  void operator()(VipsImage* image) const { g_object_unref(image); }
};
using Image = std::unique_ptr<VipsImage, Unref>;

// The pending error text of libvips, without trailing newlines; clears it.
inline std::string Error() {
  std::string text = vips_error_buffer();
  vips_error_clear();
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

}  // namespace sim::vips
