#pragma once
// The media-service simulator's HTTP service on its unix socket:
//   POST /api/v1/media   every method, named by the body's "req":
//     media.query            ffprobe of the file: qualities, container, streams
//     media.getPlayLink      an HLS rendition made by ffmpeg under hls_dir;
//                            the play link "/hls/<id>/index.m3u8" is served
//                            (playlist and segments) on the same socket
//     media.resetQuality, media.record, media.quit   on a known play link
//                            (quit removes the rendition)
//     media.extractFrameList ".jpg" frames written by ffmpeg into "output" at
//                            beginTime, beginTime + interval, ... up to
//                            endTime (milliseconds); "processing" with its
//                            "percent" until done, then "succ"
//     media.gpuInfo, media.gpuSetting, media.cpuInfo, media.cpuSetting
//                            the settings held in memory
//   GET /hls/<id>/<file>  the renditions
// A failure answers {"result": "fail", "reqid", "errno", "errmsg"} with the
// service's errnos: 4100 for a missing file, 8192 for a bad request or an
// unknown play link, 0x410000B for enabling a GPU that is not there, 4096
// when ffmpeg or ffprobe fails.
//
// Each request is logged to standard output as the web simulators log
// theirs (common/request_log.h), the body exactly as it came and the
// signature "unchecked". Other notes are lines of their own.
//
// Thread-safe: connections are served on threads of their own.

#include <expected>
#include <memory>
#include <string>

#include "media/config.h"

namespace sim::media {

class Server {
 public:
  explicit Server(Config config);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Listens on the configured socket (mode 0666, a stale file replaced).
  std::expected<void, std::string> Start();
  // Takes a new configuration: faults and the extraction mode. The settings
  // that calls change (GPU, CPU), play links and extractions stay; a new
  // socket or folder applies at the next start.
  void Reload(Config config);
  void RemoveSockets();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace sim::media
