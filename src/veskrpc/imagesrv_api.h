#pragma once
// The image service "com.vesk.imagesrv": JPEG thumbnails and face crops,
// rendered by the platform.

#include <string>
#include <vector>

#include "hubmodel/error.h"
#include "veskrpc/types.h"

namespace veskrpc {

struct ImageSrvApi {
  // Renders every output of `outputs` from `file` ("image.resize", 40 s
  // time-out) and gives the source picture's width, height and size.
  // ErrorNotSupported when the service cannot read the file. `fileType` is the
  // extension without its full stop ("heic").
  hubmodel::Result<GenThumbResp> GenJpegThumb(const std::string& file, const std::string& fileType, int jpgQuality,
                                              const std::vector<ResizeOutput>& outputs) const;
  // Writes each box of `req` as its own picture ("cropping").
  hubmodel::Status Cropping(const CroppingReq& req) const;
};

}  // namespace veskrpc
