#pragma once
// The permits that bound the pictures decoded at once for thumbnails: the
// image service's calls and the image library's decodes take them alike
// (see image.h). Closed until Init.

#include "hubutils/permits/permits.h"

namespace image {

hubutils::permits::Permits& ServicePermits();

}  // namespace image
