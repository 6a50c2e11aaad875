#pragma once
// Where the service keeps its own files under the data directory D (the
// setting "app.storage.data", read again by every call, so a change at run
// time moves every later path; a relative setting is taken from the working
// directory, so that D is absolute), and the client URLs of thumbnails and videos.
// Nothing here touches the file system except GetMetaDiskRemainingGB.
// Thread-safe.

#include <cstdint>
#include <string>
#include <string_view>

#include "hubmodel/error.h"

namespace common {

// 32-bit FNV-1a of the bytes of `name`.
uint32_t Fnv1a32(std::string_view name);
// The sub-folder, "01" to "16", that spreads thumbnails and video frames:
// the low four bits of Fnv1a32 plus one, in two digits.
std::string GetBucket(std::string_view name);

// "D/thumb/<size>/<bucket of name>/<name>" (JPEG, no extension); size is
// "m", "s", "xs", "xxs", or "o" for the full-size conversion.
std::string GetThumbPath(std::string_view name, std::string_view size);
// "D/thumb/<size>": the folder of one size, whose buckets hold its files.
std::string GetThumbDir(std::string_view size);
// "D/thumb/o": the full-size JPEG conversions made for clients.
std::string GetOriginalPhotoDir();
// "D/livp_tmp": unpacked live-photo containers.
std::string GetLivpTmpDir();
// "D/face/<userId>/<faceId mod 16, two digits>/<faceId>.jpeg".
std::string GetFacePath(int64_t userId, int64_t faceId);
// "D/face/<userId>": a user's face crops.
std::string GetFaceDir(int64_t userId);
// "D/video-frame/<bucket of name>/<name>".
std::string GetVideoFramePath(std::string_view name);
// "D/cluster/<prefix><runId>scanReq.json"; prefix may be empty or e.g. "mess".
std::string GetClusterReqPath(int64_t runId, std::string_view prefix);
// "D/cluster/<prefix><runId>scanOut.json".
std::string GetClusterRespPath(int64_t runId, std::string_view prefix);

// Free space of the disk holding D in GiB, as the file-store service reports
// it; the bus error unchanged otherwise. One bus call.
hubmodel::Result<float> GetMetaDiskRemainingGB();

// "/p/api/v1/stream/p/t/<id>/<size>/<uuid>" with size "m", "s", "xs", "xxs", "o".
std::string BuildImageMediumUrl(int64_t id, std::string_view uuid);
std::string BuildImageSmallUrl(int64_t id, std::string_view uuid);
std::string BuildImageXSUrl(int64_t id, std::string_view uuid);
std::string BuildImageXXSUrl(int64_t id, std::string_view uuid);
std::string BuildImageOriginalUrl(int64_t id, std::string_view uuid);
// "/p/api/v1/stream/v/<id>".
std::string BuildVideoUrl(int64_t id);

}  // namespace common
