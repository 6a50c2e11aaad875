#pragma once
// A client's request for a play link of a video (JSON keys in the comments).
// The media-service client takes the quality, encoders, audio track and
// channel count from it; the other members are carried but not sent on.

#include <cstdint>
#include <string>

namespace req {

struct DirectLinkInfo {
  std::string Header;     // "header"
  int64_t FileSize = 0;   // "fileSize"
  int64_t RangeSize = 0;  // "rangeSize"
};

struct GetPlayLinkReq {
  int64_t Id = 0;                 // "id": the user photo of the video
  std::string Resolution;         // "resolution"
  int64_t Bitrate = 0;            // "bitrate"
  std::string VideoEncoder;       // "videoEncoder"
  bool ForcedSDR = false;         // "forcedSDR"
  int64_t AudioIndex = 0;         // "audioIndex"
  std::string AudioEncoder;       // "audioEncoder"
  int64_t Channels = 0;           // "channels"; 0: the source's
  int64_t SubtitleIndex = 0;      // "subtitleIndex"
  int64_t KeyFrameInterval = 0;   // "keyFrameInterval"
  bool IsDirectLink = false;      // "isDirectLink"
  req::DirectLinkInfo DirectLinkInfo;  // "directLinkInfo"
};

}  // namespace req
