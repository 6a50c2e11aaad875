// The BMP reader over arbitrary bytes: an error or a picture whose pixels
// add up, which the writer writes and the reader reads back the same, and
// which four quarter turns give back.
#include "core/util/image/bmp.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
  using namespace image::bmp;
  auto picture = Decode(fuzz::Bytes(data, size));
  if (!picture) {
    FUZZ_CHECK(picture.error().Text().rfind("bmp: ", 0) == 0);
    return 0;
  }
  FUZZ_CHECK(picture->width >= 1 && picture->height >= 1);
  FUZZ_CHECK(picture->channels == 3 || picture->channels == 4);
  FUZZ_CHECK(picture->pixels.size() == size_t(picture->width) * picture->height * picture->channels);
  auto written = Encode(*picture);
  FUZZ_CHECK(written.has_value());
  auto back = Decode(*written);
  FUZZ_CHECK(back.has_value());
  FUZZ_CHECK(back->width == picture->width && back->height == picture->height);
  FUZZ_CHECK(back->channels == picture->channels && back->alpha == picture->alpha);
  FUZZ_CHECK(back->pixels == picture->pixels);
  Bitmap turned = Rotate(*picture, 90);
  FUZZ_CHECK(turned.width == picture->height && turned.height == picture->width);
  turned = Rotate(Rotate(Rotate(turned, 90), 90), 90);
  FUZZ_CHECK(turned.pixels == picture->pixels);
  return 0;
}
