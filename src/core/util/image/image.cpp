/*
 * Makes a JPEG of a requested shorter side by trying a fixed table of generator functions in turn,
 * moving on only while the answer is the not-supported error. The raw, video and metadata
 * generators merely extract an intermediate picture, which then goes to the image service by path
 * as a temporary file. Init sizes the one piece of shared state, the permit pool that the service
 * calls draw from. Separate helpers tell a caller which file each thumbnail size is made from.
 */
#include "core/util/image/image.h"

#include <fcntl.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <filesystem>

#include "core/common/data_paths.h"
#include "core/common/errors.h"
#include "core/util/exif/exif.h"
#include "core/util/exif/modify.h"
#include "core/util/ffmpeg/ffmpeg.h"
#include "core/util/fileutil/fileutil.h"
#include "core/util/image/permits.h"
#include "core/util/image/temp_file.h"
#include "core/util/libraw/libraw.h"
#include "hubconfig/config.h"
#include "hubfmt/printf.h"
#include "hublog/log.h"
#include "hubutils/fd/unique_fd.h"
#include "hubutils/permits/permits.h"
#include "hubutils/uuid/uuid.h"
#include "veskrpc/api_errors.h"
#include "veskrpc/imagesrv_api.h"
#include "veskrpc/resmon_api.h"

namespace image {
namespace {

using hubmodel::Error;
using hubmodel::Fail;
using hubmodel::Result;

constexpr int kImageSrvQuality = 75;

// Matching is exact, so both spellings of JPEG are listed. The other three sets lack "jpg", so
// such a file has no further maker once the service declines it.
constexpr std::string_view kImageSrvTypes[] = {"jpeg", "jpg",  "png", "webp", "tiff", "gif", "heif",
                                               "heic", "mp4",  "dng", "mkv",  "mov",  "avi", "flv",
                                               "wmv",  "rmvb", "ts",  "m4v",  "vob",  "mpeg", "apng"};
constexpr std::string_view kImageLibraryTypes[] = {"jpeg", "png", "gif"};
constexpr std::string_view kRawPreviewTypes[] = {"raw", "arw", "srf", "sr2",  "cr2", "crw", "nef", "cr3", "raf",
                                                 "rw2", "dng", "tiff", "heic", "mrw", "pef", "3fr", "erf", "orf"};
// Still formats are here too. "bmp" is in no other set, so in the chain a BMP can only be rendered
// through a video-frame grab.
constexpr std::string_view kVideoFrameTypes[] = {"mp4", "mkv", "mov", "avi", "flv", "wmv", "rmvb",
                                                 "ts",  "png", "m4v", "vob", "jpeg", "bmp"};

hubmodel::Error NotSupported() { return common::ErrNotSupportedYet(); }

std::string TempDir() { return common::GetOriginalPhotoDir() + "/temp"; }

// One image-service call under a permit: one output of shorter side `size`.
Result<veskrpc::GenThumbResp> CallImageSrv(const std::string& src, const std::string& fileType, int size,
                                           const std::string& dst) {
  // Takes no permit itself; both callers already hold one. Acquiring a second here could wait
  // forever when the pool has a single permit.
  return veskrpc::ImageSrvApi{}.GenJpegThumb(src, fileType, kImageSrvQuality, {{0, size, dst}});
}

ThumbResp FromService(const veskrpc::GenThumbResp& r) {
  return ThumbResp{static_cast<int>(r.Width), static_cast<int>(r.Height), static_cast<int64_t>(r.Size)};
}

// Both limits are inclusive: 20 gives no seek time, 21 and 1800 give 20 s, 1801 gives 1:15. A
// returned position is therefore always earlier than the duration passed in.
std::string VideoSeekTime(int64_t seconds) {
  if (seconds <= 20) return "";
  if (seconds <= 1800) return "00:00:20";
  return "00:01:15";
}

using Generator = Result<ThumbResp> (*)(const std::string&, const std::string&, const std::string&, int);
// The order matters where the type sets overlap. A "dng" goes to the image service first, then to
// LibRaw, and last to the metadata preview; the image library and the frame grab decline it by
// type.
constexpr std::array<Generator, 5> kChain = {imageSrvThumbGenerator, imagingThumbGenerator, libRawThumbGenerator,
                                             ffmpegThumbGenerator, exifThumbGenerator};

}  // namespace

// Built on first use and returned by reference, so each caller draws from the same pool.
hubutils::permits::Permits& ServicePermits() {
  static hubutils::permits::Permits permits;
  return permits;
}

std::optional<int> ShorterSide(std::string_view size) {
  if (size == kSizeM) return 1280;
  if (size == kSizeS) return 240;
  if (size == kSizeXS) return 180;
  if (size == kSizeXXS) return 60;
  return std::nullopt;
}

// Only names the input and does not check that it exists, so sizes have to be made from large to
// small: "xxs" needs "xs", which needs "s", which needs "m" unless the photo is a GIF.
std::optional<ThumbSource> SourceOf(std::string_view size, const std::string& sourcePath, std::string_view fileType,
                                    std::string_view uuid) {
  if (size == kSizeM || size == kSizeO) return ThumbSource{sourcePath, std::string(fileType)};
  if (size == kSizeS) {
    if (fileType == "gif") return ThumbSource{sourcePath, "gif"};
    return ThumbSource{common::GetThumbPath(uuid, kSizeM), "jpeg"};
  }
  if (size == kSizeXS) return ThumbSource{common::GetThumbPath(uuid, kSizeS), "jpeg"};
  if (size == kSizeXXS) return ThumbSource{common::GetThumbPath(uuid, kSizeXS), "jpeg"};
  return std::nullopt;
}

std::span<const std::string_view> Types(TypeSet set) {
  switch (set) {
    case TypeSet::kImageSrv:
      return kImageSrvTypes;
    case TypeSet::kImageLibrary:
      return kImageLibraryTypes;
    case TypeSet::kRawPreview:
      return kRawPreviewTypes;
    case TypeSet::kVideoFrame:
      return kVideoFrameTypes;
  }
  // Reached only for a value outside the enumeration; the empty span makes InSet answer false.
  return {};
}

bool InSet(TypeSet set, std::string_view fileType) { return std::ranges::find(Types(set), fileType) != Types(set).end(); }

void Init() {
  // Without a bus there is no platform to ask, and every service call fails
  // at once: the service still starts, as it does for every platform client.
  if (hubconfig::GetBool("infra.vesk-rpc.disabled")) {
    hublog::Warnf("image module: the bus is disabled, image-service calls will fail");
    // The pool must be opened even here, because the image library's local decodes also take a
    // permit and would otherwise wait forever.
    ServicePermits().Open(1);
    return;
  }
  auto cpu = veskrpc::ResMonApi.GetCPU();
  if (!cpu) throw Error::Wrap(cpu.error(), "image.Init");
  // Integer division: 8 threads ask for 4 permits, 7 for 3.
  ServicePermits().Open(static_cast<int>(cpu->CPU.Thread / 2));
  hublog::Infof("image module: %d concurrent image-service calls", ServicePermits().Capacity());
}

int PermitCount() { return ServicePermits().Capacity(); }

Result<ThumbResp> generateThumbWithMinBorderSize(const std::string& src, const std::string& dst,
                                                 std::string fileType, int size) {
  if (size <= 0) return Fail(NotSupported());
  if (fileType.empty()) {
    auto meta = exif::GetExIf(src);
    if (!meta) return Fail(meta.error());
    fileType = meta->FileType;
  }
  // Done once before the loop because imagingThumbGenerator opens `dst` directly and
  // genThumbWithImageSrv creates only the temporary file's folder.
  if (auto made = fileutil::CreateDirIfNotExist(dst); !made) return Fail(made.error());
  for (Generator generate : kChain) {
    auto r = generate(src, dst, fileType, size);
    // Success and real failures both stop here. A service time-out, for example, is returned at
    // once instead of being retried through FFmpeg.
    if (r || !r.error().Is(NotSupported())) return r;
  }
  return Fail(NotSupported());
}

Result<ThumbResp> imageSrvThumbGenerator(const std::string& src, const std::string& dst, const std::string& fileType,
                                         int size) {
  // Checked before the permit is requested, so a type the service does not take never waits for
  // the pool.
  if (!InSet(TypeSet::kImageSrv, fileType) || size <= 0) return Fail(NotSupported());
  auto permit = ServicePermits().Acquire();
  if (auto made = fileutil::CreateDirIfNotExist(dst); !made) return Fail(made.error());
  auto r = CallImageSrv(src, fileType, size, dst);
  if (!r) {
    hublog::Errorf("imageSrv.GenJpegThumb error: %v", r.error());
    // Translates the service's own code into the error the chain tests for; without this the loop
    // would stop at the first maker.
    if (r.error().Is(veskrpc::ErrorNotSupported)) return Fail(NotSupported());
    return Fail(r.error());
  }
  return FromService(*r);
}

Result<ThumbResp> libRawThumbGenerator(const std::string& src, const std::string& dst, const std::string& fileType,
                                       int size) {
  if (!InSet(TypeSet::kRawPreview, fileType)) return Fail(NotSupported());
  auto preview = libraw::ExportEmbeddedImageBuffer(src);
  if (!preview) {
    hublog::Errorf("libraw.ExportEmbeddedImageBuffer :%s error: %v", src, preview.error());
    // An extraction failure counts as not supported, which lets exifThumbGenerator, working from
    // the same type set, try the file later.
    return Fail(NotSupported());
  }
  return genThumbWithImageSrv(*preview, dst, size);
}

Result<ThumbResp> ffmpegThumbGenerator(const std::string& src, const std::string& dst, const std::string& fileType,
                                       int size) {
  if (!InSet(TypeSet::kVideoFrame, fileType)) return Fail(NotSupported());
  // The metadata is read only for the duration, which decides where the frame is taken.
  auto meta = exif::GetExIf(src);
  if (!meta) {
    hublog::Errorf("getVideoThumbScreenShotTimeStr error: %v", meta.error());
    return Fail(NotSupported());
  }
  auto frame = ffmpeg::GetScreenShotByTime(src, VideoSeekTime(meta->MediaDuration));
  if (!frame) {
    hublog::Errorf("ffmpeg.GetScreenShotByTime error: %v", frame.error());
    return Fail(NotSupported());
  }
  return genThumbWithImageSrv(*frame, dst, size);
}

Result<ThumbResp> exifThumbGenerator(const std::string& src, const std::string& dst, const std::string& fileType,
                                     int size) {
  if (!InSet(TypeSet::kRawPreview, fileType)) return Fail(NotSupported());
  // Owned before anything is created on disk, so each return below also removes whatever was
  // exported.
  TempFile temp(hubfmt::Sprintf("%s/%s.%s", TempDir(), hubutils::uuid::NewV4(), fileType));
  if (auto made = fileutil::CreateDirIfNotExist(temp.Path()); !made) return Fail(made.error());
  if (auto exported = exif::ExportEmbeddedImage2File(src, temp.Path()); !exported) {
    hublog::Errorf("exif.ExportEmbeddedImage2File :%s error: %v", src, exported.error());
    return Fail(NotSupported());
  }
  // The type passed is "jpeg" although the temporary name ends in the source's type. Passing
  // "arw", say, would be refused by the service's type set.
  return imageSrvThumbGenerator(temp.Path(), dst, "jpeg", size);
}

Result<ThumbResp> genThumbWithImageSrv(const std::string& bytes, const std::string& dst, int size) {
  TempFile temp(hubfmt::Sprintf("%s/%s", TempDir(), hubutils::uuid::NewV4()));
  if (auto made = fileutil::CreateDirIfNotExist(temp.Path()); !made) return Fail(made.error());
  {
    // The inner scope closes the descriptor before the service is given the path.
    hubutils::fd::UniqueFd fd(::open(temp.Path().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!fd.Valid()) return Fail(fileutil::PathError("open", temp.Path(), errno));
    if (auto written = fileutil::WriteAll(fd.Get(), bytes, temp.Path()); !written) return Fail(written.error());
  }
  // Acquired only after the bytes are written, so disk work does not occupy a service slot. `temp`
  // was declared earlier and so outlives the call that reads it.
  auto permit = ServicePermits().Acquire();
  auto r = CallImageSrv(temp.Path(), "jpeg", size, dst);
  if (!r) {
    if (r.error().Is(veskrpc::ErrorNotSupported)) {
      hublog::Errorf("imageSrv.GenJpegThumb fileType:%s tempFilePath:%v ErrorNotSupported", "jpeg", temp.Path());
      return Fail(NotSupported());
    }
    hublog::Errorf("imageSrv.GenJpegThumb tempFilePath:%v error: %v", temp.Path(), r.error());
    return Fail(r.error());
  }
  return FromService(*r);
}

}  // namespace image
