#include "core/util/libraw/libraw.h"

#include <libraw/libraw.h>

#include <cstdlib>
#include <cstring>
#include <new>

#include "hubfmt/printf.h"
#include "hubutils/permits/permits.h"

namespace libraw {
namespace {

using hubmodel::Error;
using hubmodel::Fail;

hubutils::permits::Permits& Pool() {
  static hubutils::permits::Permits permits(hubutils::permits::AvailableProcessors());
  return permits;
}

// Holds what one extraction made; the destructor releases it in LibRaw's
// order: the path copy, the decoder (recycle, close), then the processed image.
struct Extraction {
  char* path = nullptr;
  libraw_data_t* handle = nullptr;
  libraw_processed_image_t* image = nullptr;

  Extraction() = default;
  Extraction(const Extraction&) = delete;
  Extraction& operator=(const Extraction&) = delete;
  ~Extraction() {
    std::free(path);
    if (handle != nullptr) {
      libraw_recycle(handle);
      libraw_close(handle);
    }
    libraw_dcraw_clear_mem(image);
  }
};

// Whether the preview the file declares lies inside the file. LibRaw reads
// the declared length into a fresh buffer and keeps what a short read left in
// it, so a preview reaching past the end would carry stale heap bytes, pieces
// of files read before.
bool PreviewInsideFile(libraw_data_t* handle) {
  auto* decoder = static_cast<LibRaw*>(handle->parent_class);
  const auto& internal = decoder->get_internal_data_pointer()->internal_data;
  if (internal.input == nullptr) return false;
  const INT64 size = internal.input->size();
  const INT64 offset = internal.toffset;
  const INT64 length = handle->thumbnail.tlength;
  return offset >= 0 && length >= 0 && offset <= size && length <= size - offset;
}

}  // namespace

hubmodel::Result<std::string> ExportEmbeddedImageBuffer(const std::string& path) {
  auto permit = Pool().Acquire();
  Extraction x;
  x.path = strdup(path.c_str());
  if (x.path == nullptr) return Fail(Error("read content fail: out of memory"));
  x.handle = libraw_init(0);
  if (x.handle == nullptr) return Fail(Error(hubfmt::Sprintf("open fail %d", LIBRAW_UNSPECIFIED_ERROR)));
  if (int rc = libraw_open_file(x.handle, x.path); rc != 0) return Fail(Error(hubfmt::Sprintf("open fail %d", rc)));
  if (!PreviewInsideFile(x.handle)) return Fail(Error(hubfmt::Sprintf("unpck fail %d", LIBRAW_NO_THUMBNAIL)));
  if (int rc = libraw_unpack_thumb(x.handle); rc != 0) return Fail(Error(hubfmt::Sprintf("unpck fail %d", rc)));
  int rc = 0;
  x.image = libraw_dcraw_make_mem_thumb(x.handle, &rc);
  if (rc != 0) return Fail(Error(hubfmt::Sprintf("make mem thumb fail %d", rc)));
  if (x.image == nullptr || x.image->type != LIBRAW_IMAGE_JPEG) return Fail(Error("embedded image not jpeg"));
  try {
    return std::string(reinterpret_cast<const char*>(x.image->data), x.image->data_size);
  } catch (const std::bad_alloc& e) {
    return Fail(Error(hubfmt::Sprintf("read content fail: %s", e.what())));
  }
}

int PermitCount() { return Pool().Capacity(); }

void SetPermitCount(int count) { Pool().Open(count); }

}  // namespace libraw
