// The image library road of the chain, and GIF sizes: libvips in this
// process, each type through its own loader, so that no content sniffing can
// hand the bytes to a loader the type does not name.
#include <fcntl.h>
#include <sys/stat.h>
#include <vips/vips.h>

#include <cerrno>
#include <cmath>
#include <memory>
#include <mutex>

#include "core/common/errors.h"
#include "core/util/fileutil/fileutil.h"
#include "core/util/image/image.h"
#include "core/util/image/permits.h"
#include "hublog/log.h"
#include "hubutils/fd/unique_fd.h"

namespace image {
namespace {

using hubmodel::Fail;
using hubmodel::Result;

constexpr int kLibraryQuality = 95;
// Transparent pixels become white: thumbnails are shown on light pages.
constexpr double kBackground = 255;

struct Unref {
  void operator()(VipsImage* image) const { g_object_unref(image); }
};
using Image = std::unique_ptr<VipsImage, Unref>;

void StartVips() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (VIPS_INIT("vesk-photos") != 0) hublog::Errorf("vips init: %s", vips_error_buffer());
    // Files change under the same name; a cached decode would be stale.
    vips_cache_set_max(0);
  });
}

}  // namespace

void SetLibraryConcurrency(int threads) {
  if (threads <= 0) return;
  StartVips();
  vips_concurrency_set(threads);
}

int LibraryConcurrency() {
  StartVips();
  return vips_concurrency_get();
}

namespace {

std::string TakeVipsError() {
  std::string text = vips_error_buffer();
  vips_error_clear();
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

Result<ThumbResp> Undecodable(const std::string& src) {
  hublog::Errorf("image library cannot decode %s: %s", src, TakeVipsError());
  return Fail(common::ErrNotSupportedYet());
}

// What this service decodes at most, read from the header before any pixel:
// the GIF decoder allocates its whole canvas as large as a frame claims, and
// the others decode the whole picture into memory (at 2^27 pixels already
// 512 MiB as sRGB with alpha). 65,500 is the JPEG decoder's own limit.
constexpr int64_t kMaxPixels = int64_t{1} << 27;
constexpr int kMaxSide = 65500;

bool Decodable(int width, int height) {
  return width <= kMaxSide && height <= kMaxSide && int64_t{width} * height <= kMaxPixels;
}

// The type's own loader; `shrink` is the JPEG decoder's block shrink (1 for
// the others, which have none).
Image Load(const std::string& src, const std::string& fileType, int shrink) {
  VipsImage* out = nullptr;
  int rc = -1;
  if (fileType == "jpeg") {
    rc = vips_jpegload(src.c_str(), &out, "shrink", shrink, "fail_on", VIPS_FAIL_ON_TRUNCATED, nullptr);
  } else if (fileType == "png") {
    rc = vips_pngload(src.c_str(), &out, "fail_on", VIPS_FAIL_ON_TRUNCATED, nullptr);
  } else if (fileType == "gif") {
    rc = vips_gifload(src.c_str(), &out, "fail_on", VIPS_FAIL_ON_TRUNCATED, nullptr);
  }
  // The loaders read the header only; pixels come when asked for.
  Image image(rc == 0 ? out : nullptr);
  if (image && !Decodable(vips_image_get_width(image.get()), vips_image_get_height(image.get()))) {
    vips_error((fileType + "load").c_str(), "%d x %d pixels is more than this service decodes",
               vips_image_get_width(image.get()), vips_image_get_height(image.get()));
    image.reset();
  }
  return image;
}

// The largest JPEG block shrink that leaves at least twice the target on the
// shorter side, so the Lanczos step still has pixels to filter.
int JpegShrink(int shorter, int size) {
  for (int shrink : {8, 4, 2}) {
    if (shorter / shrink >= 2 * size) return shrink;
  }
  return 1;
}

// Each step replaces `image` with its result; false on a libvips error.
template <class F>
bool Step(Image& image, F op) {
  VipsImage* out = nullptr;
  if (op(image.get(), &out) != 0) return false;
  image.reset(out);
  return true;
}

// Decodes every pixel into memory; false on a libvips error.
bool Decode(Image& image) {
  return Step(image, [](VipsImage* in, VipsImage** out) {
    *out = vips_image_copy_memory(in);
    return *out == nullptr ? -1 : 0;
  });
}

}  // namespace

Result<ThumbResp> imagingThumbGenerator(const std::string& src, const std::string& dst, const std::string& fileType,
                                        int size) {
  // A side of 0 would give the resize a scale of 0, which libvips answers
  // with a failed assertion that ends the process.
  if (!InSet(TypeSet::kImageLibrary, fileType) || size <= 0) return Fail(common::ErrNotSupportedYet());
  hubutils::fd::UniqueFd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.Valid()) return Fail(fileutil::PathError("open", src, errno));
  struct stat st{};
  if (::fstat(in.Get(), &st) != 0) return Fail(fileutil::PathError("stat", src, errno));
  // libvips cannot map an empty file and then fails an assertion, which ends
  // the process.
  if (st.st_size == 0) {
    hublog::Errorf("image library cannot decode %s: empty file", src);
    return Fail(common::ErrNotSupportedYet());
  }
  StartVips();

  Image header = Load(src, fileType, 1);
  if (!header) return Undecodable(src);
  // Held from the first pixel to the written file; a picture refused by its
  // header never waits.
  auto permit = ServicePermits().Acquire();
  const int width = vips_image_get_width(header.get());
  const int height = vips_image_get_height(header.get());
  Image picture;
  if (size < width && size < height) {
    // The shorter side becomes `size`, the other keeps the proportion.
    const bool landscape = width > height;
    const int outW = landscape ? static_cast<int>(std::max(1.0, std::floor(double(size) * width / height + 0.5))) : size;
    const int outH = landscape ? size : static_cast<int>(std::max(1.0, std::floor(double(size) * height / width + 0.5)));
    const int shrink = fileType == "jpeg" ? JpegShrink(std::min(width, height), size) : 1;
    picture = shrink == 1 ? std::move(header) : Load(src, fileType, shrink);
    if (!picture) return Undecodable(src);
    const double inW = vips_image_get_width(picture.get());
    const double inH = vips_image_get_height(picture.get());
    if (!Step(picture, [&](VipsImage* in, VipsImage** out) {
          return vips_resize(in, out, outW / inW, "vscale", outH / inH, "kernel", VIPS_KERNEL_LANCZOS3, nullptr);
        })) {
      return Undecodable(src);
    }
  } else {
    picture = std::move(header);
  }
  if (vips_image_get_interpretation(picture.get()) != VIPS_INTERPRETATION_sRGB &&
      !Step(picture, [](VipsImage* in, VipsImage** out) {
        return vips_colourspace(in, out, VIPS_INTERPRETATION_sRGB, nullptr);
      })) {
    return Undecodable(src);
  }
  if (vips_image_hasalpha(picture.get()) && !Step(picture, [](VipsImage* in, VipsImage** out) {
        VipsArrayDouble* background = vips_array_double_newv(1, kBackground);
        int rc = vips_flatten(in, out, "background", background, nullptr);
        vips_area_unref(VIPS_AREA(background));
        return rc;
      })) {
    return Undecodable(src);
  }
  // Decoding happens here: a bad file fails before the destination is touched.
  if (!Decode(picture)) return Undecodable(src);

  hubutils::fd::UniqueFd out(::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!out.Valid()) return Fail(fileutil::PathError("open", dst, errno));
  void* jpeg = nullptr;
  size_t length = 0;
  if (vips_jpegsave_buffer(picture.get(), &jpeg, &length, "Q", kLibraryQuality, nullptr) != 0) {
    hublog::Errorf("image library cannot encode %s: %s", dst, TakeVipsError());
    return Fail(common::ErrNotSupportedYet());
  }
  std::unique_ptr<void, decltype(&g_free)> owned(jpeg, g_free);
  if (auto written = fileutil::WriteAll(out.Get(), std::string_view(static_cast<char*>(jpeg), length), dst);
      !written) {
    return Fail(written.error());
  }
  return ThumbResp{width, height, static_cast<int64_t>(st.st_size)};
}

Result<PixelSize> GetGifSize(const std::string& path) {
  hubutils::fd::UniqueFd in(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.Valid()) return Fail(fileutil::PathError("open", path, errno));
  struct stat st{};
  if (::fstat(in.Get(), &st) != 0) return Fail(fileutil::PathError("stat", path, errno));
  // Never an empty file into libvips (see imagingThumbGenerator).
  if (st.st_size == 0) return Fail(hubmodel::Error("decode " + path + ": empty file"));
  StartVips();
  // The first frame only (the loader's default), decoded in full so that a
  // broken frame is an error rather than a size.
  Image picture = Load(path, "gif", 1);
  if (!picture || !Decode(picture)) return Fail(hubmodel::Error("decode " + path + ": " + TakeVipsError()));
  return PixelSize{vips_image_get_width(picture.get()), vips_image_get_height(picture.get())};
}

}  // namespace image
