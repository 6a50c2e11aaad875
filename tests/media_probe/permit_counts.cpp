// Prints the sizes of the media permit pools of a fresh process, for tests
// that start it on chosen processors.
#include <cstdio>

#include "core/util/ffmpeg/ffmpeg.h"
#include "core/util/libraw/libraw.h"

int main() {
  std::printf("libraw=%d ffmpeg=%d\n", libraw::PermitCount(), ffmpeg::PermitCount());
  return 0;
}
