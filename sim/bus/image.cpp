// The image service renders with libvips: thumbnails scaled by one side and
// face crops, always written as JPEG.
#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <optional>

#include "bus/services.h"
#include "common/vips_image.h"

namespace sim::bus {

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

constexpr int64_t kErrWrite = 5;

using vips::Image;
CallResult NotSupported(const std::string& file) {
  return Failed(kErrNotSupported, "cannot load " + file + ": " + vips::Error());
}

// Scales so that the chosen side of the upright picture gets `length`,
// never enlarging.
std::expected<Image, std::string> Thumbnail(const std::string& file, bool by_longer, int length, int width,
                                            int height) {
  // With a 3000x2000 picture, longer side 300 gives a 300x300 box and shorter side 200 a box 200
  // high with unbounded width; both end as 300x200.
  int box_w = length, box_h = length;
  if (!by_longer) {
    // A box unbounded along the longer side makes the shorter side decide.
    if (width <= height) {
      box_h = VIPS_MAX_COORD;
    } else {
      box_w = VIPS_MAX_COORD;
    }
  }
  VipsImage* out = nullptr;
  // vips_thumbnail opens the file itself and by default turns the picture upright, so `width` and
  // `height` must be the upright ones too. VIPS_SIZE_DOWN leaves a picture that already fits the
  // box at its own size.
  if (vips_thumbnail(file.c_str(), &out, box_w, "height", box_h, "size", VIPS_SIZE_DOWN, nullptr) != 0) {
    return std::unexpected(vips::Error());
  }
  return Image(out);
}

// Outputs are written in order and checked one at a time, so a bad entry ends the call with the
// earlier files already on disk. An empty list writes nothing and still reports the source's size.
CallResult Resize(const json& params) {
  std::optional<std::string> file = StringParam(params, "file");
  std::optional<int64_t> quality = IntParam(params, "jpgQuality");
  auto outputs = params.find("output");
  if (!file || !quality || outputs == params.end() || !outputs->is_array()) {
    return Malformed("\"file\", \"jpgQuality\" and \"output\" are required");
  }
  if (*quality < 1 || *quality > 100) return Malformed("\"jpgQuality\" must be 1 to 100");

  VipsImage* raw = vips_image_new_from_file(file->c_str(), nullptr);
  if (raw == nullptr) return NotSupported(*file);
  Image source(raw);
  // The reply carries these stored dimensions, before any rotation: a portrait photo stored as
  // 4000x3000 is reported that way, though it is scaled as 3000x4000.
  int width = vips_image_get_width(raw);
  int height = vips_image_get_height(raw);
  // The side lengths that decide the scale are those of the upright picture.
  int upright_w = vips_image_get_orientation_swap(raw) ? height : width;
  int upright_h = vips_image_get_orientation_swap(raw) ? width : height;
  struct stat st;
  // A failed stat is reported as size 0 and does not fail the call.
  int64_t size = stat(file->c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;

  for (const json& out : *outputs) {
    std::optional<std::string> path = StringParam(out, "output");
    std::optional<int64_t> longer = IntParam(out, "longerLength");
    std::optional<int64_t> shorter = IntParam(out, "shorterLength");
    // A positive longer length wins when both are given; zero or less counts as absent, so longer
    // 0 with shorter 240 scales the shorter side to 240.
    bool by_longer = longer && *longer > 0;
    int64_t length = by_longer ? *longer : shorter.value_or(0);
    // The upper limit also keeps the cast to int below from changing the value.
    if (!path || length <= 0 || length > VIPS_MAX_COORD) {
      return Malformed("each output needs \"output\" and a positive \"longerLength\" or \"shorterLength\"");
    }
    auto thumb = Thumbnail(*file, by_longer, static_cast<int>(length), upright_w, upright_h);
    if (!thumb) return Failed(kErrNotSupported, "cannot load " + *file + ": " + thumb.error());
    // libvips computes pixels lazily, so damage in the source beyond its header may surface only
    // here and be reported as a write error.
    if (vips_jpegsave(thumb->get(), path->c_str(), "Q", static_cast<int>(*quality), nullptr) != 0) {
      return Failed(kErrWrite, "cannot write " + *path + ": " + vips::Error());
    }
  }
  return Succeed({{"width", width}, {"height", height}, {"size", size}});
}

CallResult Cropping(const json& params) {
  std::optional<std::string> file = StringParam(params, "file");
  auto boxes = params.find("bboxes");
  if (!file || boxes == params.end() || !boxes->is_array()) return Malformed("\"file\" and \"bboxes\" are required");

  // The default access mode is random, which lets the boxes be cut in any order from one opened
  // picture.
  VipsImage* raw = vips_image_new_from_file(file->c_str(), nullptr);
  if (raw == nullptr) return NotSupported(*file);
  Image loaded(raw);
  VipsImage* rotated = nullptr;
  // Box coordinates refer to the upright picture, so width and height are taken after the
  // rotation.
  if (vips_autorot(raw, &rotated, nullptr) != 0) return NotSupported(*file);
  Image upright(rotated);
  int64_t w = vips_image_get_width(rotated);
  int64_t h = vips_image_get_height(rotated);

  for (const json& box : *boxes) {
    std::optional<std::string> out_file = StringParam(box, "outFile");
    auto bbox = box.find("bbox");
    // Only JSON integers count as coordinates: 10.0 is refused as well as 10.5.
    if (!out_file || bbox == box.end() || !bbox->is_array() || bbox->size() != 4 ||
        !std::all_of(bbox->begin(), bbox->end(), [](const json& v) { return v.is_number_integer(); })) {
      return Malformed("each box needs \"bbox\" [left, top, right, bottom] and \"outFile\"");
    }
    // Boxes reaching over the edge are trimmed: in a 1000x800 picture [-20, 50, 300, 900] becomes
    // [0, 50, 300, 800], a 300x750 crop. One wholly outside, such as [1100, 0, 1200, 100],
    // collapses to zero width and is refused below, while crops already written stay.
    int64_t left = std::clamp<int64_t>((*bbox)[0].get<int64_t>(), 0, w);
    int64_t top = std::clamp<int64_t>((*bbox)[1].get<int64_t>(), 0, h);
    int64_t right = std::clamp<int64_t>((*bbox)[2].get<int64_t>(), 0, w);
    int64_t bottom = std::clamp<int64_t>((*bbox)[3].get<int64_t>(), 0, h);
    if (right <= left || bottom <= top) return Malformed("a box is empty inside the picture");
    VipsImage* cut = nullptr;
    if (vips_crop(rotated, &cut, static_cast<int>(left), static_cast<int>(top), static_cast<int>(right - left),
                  static_cast<int>(bottom - top), nullptr) != 0) {
      return Failed(kErrNotSupported, "cannot crop " + *file + ": " + vips::Error());
    }
    Image crop(cut);
    // No quality is passed, so libvips' default applies, unlike in Resize.
    if (vips_jpegsave(cut, out_file->c_str(), nullptr) != 0) {
      return Failed(kErrWrite, "cannot write " + *out_file + ": " + vips::Error());
    }
  }
  return SucceedEmpty();
}

}  // namespace

// Both methods work from the request parameters alone, so the call context is left unnamed.
CallResult HandleImagesrv(const CallContext&, const std::string& method, const json& params) {
  if (method == "image.resize") return Resize(params);
  if (method == "cropping") return Cropping(params);
  return Failed(kErrUnknownMethod, "unknown method");
}

}  // namespace sim::bus
