#pragma once
// The media-service client: the service's road to the platform's media
// service (video probing, frame extraction, play links for transcoded
// playback, GPU and CPU decoding). Every call is one JSON POST of a request
// record to "http://unix/api/v1/media" over the unix socket kSocket; the
// method is named by the body's "req", and every request carries a fresh
// "reqid". Requests are not signed.
//
// Every call gives its result or an error:
//   - a transport error (no socket, a broken connection, an answer cut
//     short) or a decoding error (a body that is not one JSON value of the
//     reply record, or is nested deeper than 64 levels), logged at error
//     level with the method's line and returned unchanged. The HTTP status
//     is not looked at: any body that decodes is used;
//   - for a "result" other than "succ", the business error of the reply's
//     "errno" (ErrorOf). ExtractFrameList differs: see there.
// Nothing is retried and there is no time-out (a call waits as long as the
// media service takes), except ExtractFrameList's overall limit.
//
// Init runs once at start-up before any call (a call before it fails with
// "mediasrv: Init has not run"); the calls are then safe from any number of
// threads (at most 50 connections to the socket, 30 kept idle for 300 s).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/model/req/play_link.h"
#include "hubmodel/error.h"

namespace mediasrv {

inline constexpr const char* kSocket = "/var/run/mediasrv.socket";
inline constexpr const char* kUrl = "http://unix/api/v1/media";

// ---- requests: JSON keys in declaration order, every key always written
// except those marked "omitted when empty" (left out when 0, false or "") ----

struct ExtractFrameListRequest {
  std::string Req;    // "req"
  std::string Reqid;  // "reqid"
  std::string File;   // "file": the video
  int64_t BeginTime = 0;  // "beginTime", milliseconds
  int64_t Interval = 0;   // "interval", milliseconds
  int64_t EndTime = 0;    // "endTime", milliseconds
  std::string Output;     // "output": the directory the ".jpg" frames go to
};

// GpuInfoRequest and CpuInfoRequest: "req", "reqid".
struct GpuInfoRequest {
  std::string Req, Reqid;
};
using CpuInfoRequest = GpuInfoRequest;

struct SetGpuReq {
  std::string Req, Reqid;
  int64_t Sequence = 0;  // "sequence", omitted when empty
  bool Enable = false;   // "enable"
};

struct SetCpuReq {
  std::string Req, Reqid;
  bool AllowDecoding = false;  // "allowDecoding"
};

struct MediaQueryReq {
  std::string Req;
  bool DetectKeyFrameInterval = false;  // "detectKeyFrameInterval", between "req" and "reqid"
  std::string Reqid;
  std::string File;  // "file"
};

struct Quality {
  std::string Resolution;  // "resolution"
  int64_t Bitrate = 0;     // "bitrate"
};

struct DirectLinkInfo {
  std::string Header;     // "header"
  int64_t FileSize = 0;   // "fileSize"
  int64_t RangeSize = 0;  // "rangeSize"
};

struct GetPlayLinkReq {
  std::string Req, Reqid;
  std::string File;             // "file"
  int64_t StartTimestamp = 0;   // "startTimestamp"
  mediasrv::Quality Quality;    // "quality"
  std::string VideoEncoder;     // "videoEncoder"
  bool ForcedSDR = false;       // "forcedSDR"
  int64_t AudioIndex = 0;       // "audioIndex"
  std::string AudioEncoder;     // "audioEncoder"
  int64_t Channels = 0;         // "channels"
  int64_t SubtitleIndex = 0;    // "subtitleIndex"
  int64_t KeyFrameInterval = 0; // "keyFrameInterval"
  bool IsDirectLink = false;    // "isDirectLink"
  mediasrv::DirectLinkInfo DirectLinkInfo;  // "directLinkInfo"
};

struct ResetQualityReq {
  std::string Req, Reqid;
  std::string PlayLink;        // "playLink"
  int64_t StartTimestamp = 0;  // "startTimestamp"
  mediasrv::Quality Quality;   // "quality"
  bool ClearCache = false;     // "clearCache"
};

struct MediaRecordReq {
  std::string Req, Reqid;
  std::string PlayLink;   // "playLink"
  std::string PlayThumb;  // "playThumb", omitted when empty
  int64_t Timestamp = 0;  // "timestamp"
  std::string NewUrl;     // "newUrl", omitted when empty
  std::string Header;     // "header", omitted when empty
};

struct MediaQuitReq {
  std::string Req, Reqid;
  std::string PlayLink;  // "playLink"
};

// ---- replies: a key that is absent or null keeps its zero value ----

struct BaseResp {
  std::string Result;  // "result": "succ" or "fail"
  std::string Reqid;   // "reqid"
  int64_t Errno = 0;   // "errno"
  std::string Errmsg;  // "errmsg"
};
using MediaSrvBaseResp = BaseResp;

struct ExtractFrameListResp {
  std::string Result, Reqid;
  float Percent = 0;  // "percent": how far a running extraction is
};

struct Gpu {
  int64_t Sequence = 0;  // "sequence"
  std::string Model;     // "model"
};
struct GpuInfoResp {
  std::string Result, Reqid;
  std::vector<mediasrv::Gpu> Gpu;  // "gpu"
  bool Enable = false;            // "enable"
  int64_t SelectedSequence = 0;   // "selectedSequence"
  int64_t Errno = 0;
  std::string Errmsg;
};

struct CpuInfo {
  bool AllowDecoding = false;  // "allowDecoding"
};
struct CpuInfoResp {
  int64_t Errno = 0;
  std::string Errmsg, Result, Reqid;
  CpuInfo Cpu;  // "cpu"
};

struct QualityInfo {
  std::string Resolution;  // "resolution"
  int64_t Bitrate = 0;     // "bitrate"
  bool Progressive = false;  // "progressive"
};

struct VideoStream {
  int64_t Index = 0;
  std::string CodecName, Profile;
  int64_t Level = 0, Width = 0, Height = 0, Progressive = 0;
  std::string DisplayAspectRatio;
  int64_t Bitrate = 0;
  std::string Framerate;
  int64_t FrameCount = 0, Duration = 0;
  std::string PixelFormat;
  int64_t BitDepth = 0;
  std::string ColorRange, ColorSpace, ColorTransfer, ColorPrimaries, DynamicRange;
  int64_t DvProfile = 0, IsDefault = 0;
  std::string Title;
  double Rotation = 0;
  int64_t Refs = 0, KeyFrameInterval = 0;
};

struct AudioStream {
  int64_t Index = 0;
  std::string CodecName, Profile, Language;
  int64_t SampleRate = 0, BitsPerSample = 0, Channels = 0;
  std::string ChannelLayout;
  int64_t Bitrate = 0, Duration = 0;
  std::string Title;
  int64_t Forced = 0, IsDefault = 0;
};

struct SubtitleStream {
  int64_t Index = 0;
  std::string CodecName;
  int64_t Duration = 0;
  std::string Language, Title;
  int64_t Forced = 0, IsDefault = 0;
  bool IsBitmap = false;
};

struct StreamInfo {
  std::vector<VideoStream> Video;        // "video"
  std::vector<AudioStream> Audio;        // "audio"
  std::vector<SubtitleStream> Subtitle;  // "subtitle"
};

struct MediaQueryResp {
  std::vector<QualityInfo> Quality;  // "quality"
  bool IsBluray = false;             // "isBluray"
  std::string ContainerFormat;       // "containerFormat"
  mediasrv::StreamInfo StreamInfo;   // "streamInfo"
  std::string Result;
  int64_t Errno = 0;
  std::string Errmsg;
};

struct GetPlayLinkResp {
  std::string Result, Reqid;
  std::string PlayLink;  // "playLink"
  int64_t HlsTime = 0;   // "hlsTime"
  int64_t Errno = 0;
  std::string Errmsg;
};

struct ResetQualityResp {
  std::string Result, Reqid;
  int64_t HlsTime = 0;      // "hlsTime"
  bool UpdateM3u8 = false;  // "updateM3u8"
  int64_t Errno = 0;
  std::string Errmsg;
};

// ---- encoding and decoding (exposed for tests and the fuzz target) ----

// The JSON body of a request record, keys in declaration order.
std::string Encode(const ExtractFrameListRequest& r);
std::string Encode(const GpuInfoRequest& r);
std::string Encode(const SetGpuReq& r);
std::string Encode(const SetCpuReq& r);
std::string Encode(const MediaQueryReq& r);
std::string Encode(const GetPlayLinkReq& r);
std::string Encode(const ResetQualityReq& r);
std::string Encode(const MediaRecordReq& r);
std::string Encode(const MediaQuitReq& r);

// Reads one JSON value from the start of `body` into a reply record; bytes
// after that value are not read. Fails with "json: ..." for a body that is
// not JSON, is cut short, nests deeper than 64 levels, is not an object, or
// holds a known key of another type.
template <class Resp>
hubmodel::Result<Resp> DecodeReply(std::string_view body);

// ---- calls ----

// Start-up step: builds the HTTP client. Not thread-safe; a later Init
// replaces the client (tests).
void Init();

// A new random request id: a version 4 UUID as 32 lower-case hex digits.
std::string generateReqId();

// The business error of a failed reply's errno: the table's shared value
// (every call with the same errno gives the same error, Error::Is holds), or
// a fresh ErrTranscodingFailure (4042) for an errno not in the table.
hubmodel::Error ErrorOf(int64_t errnum);

// Has frames extracted: posts `request` (its "req" and "reqid" are set
// here), then every poll period (hubtime "mediasrv-extract-poll", 200 ms)
// posts the identical request again, one post at a time, until an answer
// says "succ" (success) or "fail" (the plain error "fail"; the errno is not
// looked at). A first "succ" still waits for the next answer. A transport or
// decoding error is returned at once, without a log line. When the period
// "mediasrv-extract-limit" (180 s) has passed since the first answer, gives
// BizError {504, "timeout"}.
hubmodel::Status ExtractFrameList(ExtractFrameListRequest request);

hubmodel::Result<GpuInfoResp> GetGpuInfo();
hubmodel::Result<CpuInfoResp> GetCpuInfo();
// "sequence" is left out when 0. A failed reply is not logged.
hubmodel::Status SetGpu(bool enable, int64_t sequence);
// A failed reply is not logged.
hubmodel::Status SetCpuInfo(bool allowDecoding);
hubmodel::Result<MediaQueryResp> GetVideoInfo(const std::string& file);
// The request built by buildGetPlayLinkReq.
hubmodel::Result<GetPlayLinkResp> GetPlayLink(const std::string& file, const req::GetPlayLinkReq& in);
// Asks for another quality of a play link, clearing the link's cache.
hubmodel::Result<ResetQualityResp> ResetQuality(const std::string& playLink, const std::string& resolution,
                                                int64_t bitrate, int64_t startTimestamp);
// Keeps a play link alive. Its "timestamp" is the next value of one
// process-wide counter shared by all play links: 1 for the first heartbeat.
hubmodel::Status Heartbeat(const std::string& playLink);
// Ends the decoding behind a play link.
hubmodel::Status QuitDecode(const std::string& playLink);

// The media-service request of a client's play-link request for `file`
// ("req" and "reqid" unset): quality, video encoder and audio track as
// asked; "channels" as asked, -1 when 0; "subtitleIndex" -1,
// "startTimestamp" 0, no forced SDR, "keyFrameInterval" 0 and no direct link
// whatever the client asked.
GetPlayLinkReq buildGetPlayLinkReq(const std::string& file, const req::GetPlayLinkReq& in);

}  // namespace mediasrv
