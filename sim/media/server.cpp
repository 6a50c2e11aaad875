/*
 * Answers the media service's JSON calls, which arrive on one HTTP route. Media parses a body and
 * applies a configured fault first; what is left goes to Dispatch, which picks a handler by "req".
 * Probing and rendering run ffprobe or ffmpeg as child processes with the mutex released, so a
 * slow file holds up only its own caller. Frame extraction can outlive its request: the first call
 * for a reqid starts the work and later calls with the same reqid read its progress. Settings,
 * play links and extraction jobs live in memory in Impl, shared by the connection threads.
 */
#include "media/server.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <thread>

#include "common/request_log.h"
#include "hubutils/process/child.h"
#include "hubweb/context.h"
#include "hubweb/engine.h"
#include "hubweb/server.h"

namespace sim::media {

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// The service's errnos the simulator answers with.
constexpr int64_t kErrInternal = 4096;
constexpr int64_t kErrFileNotFound = 4100;
constexpr int64_t kErrInvalidParameter = 8192;
constexpr int64_t kErrNoGpu = 0x410000B;

// Seconds per segment. ffmpeg is given this value and clients are told it as "hlsTime", so both
// must come from here.
constexpr int64_t kHlsTime = 2;

// A member of a request object, null when absent. Reading a missing key
// through operator[] on a const json is undefined behaviour.
const json& Member(const json& obj, const char* key) {
  // Static, so the returned reference stays valid after the call. find() on a value that is not an
  // object returns end(), so a null result can be passed to Member again and gives null once more.
  static const json kAbsent;
  auto it = obj.find(key);
  return it == obj.end() ? kAbsent : *it;
}

// A member of another type counts as missing: {"file": 5} reads as "".
std::string Text(const json& obj, const char* key) {
  const json& v = Member(obj, key);
  return v.is_string() ? v.get<std::string>() : "";
}

// Integers only: 2.0 and "2" both give the fallback.
int64_t Int(const json& obj, const char* key, int64_t fallback = 0) {
  const json& v = Member(obj, key);
  return v.is_number_integer() ? v.get<int64_t>() : fallback;
}

// ffprobe's numbers come as text ("48000"); missing or bad ones are 0.
int64_t Number(const json& obj, const char* key) {
  const json& v = Member(obj, key);
  if (v.is_number()) return static_cast<int64_t>(v.get<double>());
  if (!v.is_string()) return 0;
  // stod throws on text with no leading number, such as "N/A", and on values out of range; both
  // end as 0.
  try {
    return static_cast<int64_t>(std::stod(v.get<std::string>()));
  } catch (const std::exception&) {
    return 0;
  }
}

// A duration in seconds as ffprobe writes it, in milliseconds.
int64_t Millis(const json& obj, const char* key) {
  // Takes only text: "12.5" gives 12500, and a plain JSON number gives 0. The cast drops what is
  // left below a millisecond.
  const json& v = Member(obj, key);
  if (!v.is_string()) return 0;
  try {
    return static_cast<int64_t>(std::stod(v.get<std::string>()) * 1000);
  } catch (const std::exception&) {
    return 0;
  }
}

// A stream without "tags" yields null from Member, which Text turns into "".
std::string Tag(const json& stream, const char* key) { return Text(Member(stream, "tags"), key); }
int64_t Disposition(const json& stream, const char* key) { return Int(Member(stream, "disposition"), key); }

// The failure is carried in the body alone; Media sends it with HTTP status 200.
json Fail(const std::string& reqid, int64_t errnum, const std::string& errmsg) {
  return {{"result", "fail"}, {"reqid", reqid}, {"errno", errnum}, {"errmsg", errmsg}};
}
json Succ(const std::string& reqid) { return {{"result", "succ"}, {"reqid", reqid}}; }

// Maps one ffprobe video stream to the service's field names. Each field is written even when
// ffprobe left it out, and Qualities relies on "height" being there.
json VideoEntry(const json& s) {
  const std::string transfer = Text(s, "color_transfer");
  const std::string pix = Text(s, "pix_fmt");
  int64_t depth = Number(s, "bits_per_raw_sample");
  // Without a stated depth, the pixel format's name decides: "yuv420p10le" contains "10" and gives
  // 10, "yuv420p" gives 8.
  if (depth == 0) depth = pix.find("10") != std::string::npos ? 10 : 8;
  double rotation = 0;
  // The conditional makes a copy of the list, or an empty array when there is none, and the loop
  // keeps that copy alive. If several entries carry a rotation, the last one wins.
  for (const json& side : Member(s, "side_data_list").is_array() ? Member(s, "side_data_list") : json::array()) {
    if (Member(side, "rotation").is_number()) rotation = side["rotation"].get<double>();
  }
  // A missing field order counts as progressive; a value other than "progressive" reports 0.
  const std::string order = Text(s, "field_order");
  return {{"index", Int(s, "index")},
          {"codecName", Text(s, "codec_name")},
          {"profile", Text(s, "profile")},
          {"level", Int(s, "level")},
          {"width", Int(s, "width")},
          {"height", Int(s, "height")},
          {"progressive", order.empty() || order == "progressive" ? 1 : 0},
          {"displayAspectRatio", Text(s, "display_aspect_ratio")},
          {"bitrate", Number(s, "bit_rate")},
          {"framerate", Text(s, "avg_frame_rate")},
          {"frameCount", Number(s, "nb_frames")},
          {"duration", Millis(s, "duration")},
          {"pixelFormat", pix},
          {"bitDepth", depth},
          {"colorRange", Text(s, "color_range")},
          {"colorSpace", Text(s, "color_space")},
          {"colorTransfer", transfer},
          {"colorPrimaries", Text(s, "color_primaries")},
          {"dynamicRange", transfer == "smpte2084" || transfer == "arib-std-b67" ? "HDR" : "SDR"},
          {"dvProfile", 0},
          {"isDefault", Disposition(s, "default")},
          {"title", Tag(s, "title")},
          {"rotation", rotation},
          {"refs", Int(s, "refs")},
          {"keyFrameInterval", 0}};
}

json AudioEntry(const json& s) {
  return {{"index", Int(s, "index")},
          {"codecName", Text(s, "codec_name")},
          {"profile", Text(s, "profile")},
          {"language", Tag(s, "language")},
          {"sampleRate", Number(s, "sample_rate")},
          {"bitsPerSample", Int(s, "bits_per_sample")},
          {"channels", Int(s, "channels")},
          {"channelLayout", Text(s, "channel_layout")},
          {"bitrate", Number(s, "bit_rate")},
          {"duration", Millis(s, "duration")},
          {"title", Tag(s, "title")},
          {"forced", Disposition(s, "forced")},
          {"isDefault", Disposition(s, "default")}};
}

json SubtitleEntry(const json& s) {
  // Codecs whose subtitles are pictures rather than text; a codec not listed here is reported with
  // isBitmap false.
  static const std::set<std::string> kBitmap = {"hdmv_pgs_subtitle", "dvd_subtitle", "dvb_subtitle", "xsub"};
  return {{"index", Int(s, "index")},
          {"codecName", Text(s, "codec_name")},
          {"duration", Millis(s, "duration")},
          {"language", Tag(s, "language")},
          {"title", Tag(s, "title")},
          {"forced", Disposition(s, "forced")},
          {"isDefault", Disposition(s, "default")},
          {"isBitmap", kBitmap.count(Text(s, "codec_name")) > 0}};
}

// "mov" for QuickTime movies, "mp4" for the rest of that family, else
// ffprobe's first name.
std::string ContainerOf(const json& format) {
  // ffprobe names a demuxer's whole family, as in "mov,mp4,m4a,3gp,3g2,mj2", so the brand has to
  // tell the two apart. Brands are four characters long, hence the two spaces after "qt". For
  // others, "matroska,webm" gives "matroska"; without a comma, find returns npos and substr keeps
  // the whole name.
  const std::string names = Text(format, "format_name");
  if (names.rfind("mov,", 0) == 0) return Tag(format, "major_brand") == "qt  " ? "mov" : "mp4";
  return names.substr(0, names.find(','));
}

// The standard heights at or below the first video stream's, each with a
// bitrate in proportion; the source's own height when it is below them all.
json Qualities(const json& video, int64_t bitrate) {
  json out = json::array();
  if (video.empty()) return out;
  // Only the first video entry counts, so the order in which Query adds them matters.
  const int64_t height = video[0]["height"].get<int64_t>();
  for (int64_t h : {2160, 1440, 1080, 720, 480, 360}) {
    // For a 1080 source at 6000000, 1080p gets 6000000, 720p 4000000, 480p 2666666 and 360p
    // 2000000. The division is reached only when height is at least 360, so a height of 0 never
    // divides.
    if (h <= height) out.push_back({{"resolution", std::to_string(h) + "p"}, {"bitrate", bitrate * h / height}, {"progressive", true}});
  }
  // A 240 source matches no standard height and is offered as "240p" at its full bitrate.
  if (out.empty()) out.push_back({{"resolution", std::to_string(height) + "p"}, {"bitrate", bitrate}, {"progressive", true}});
  return out;
}

// Progress of one frame extraction, written by the worker and read by polling requests. The worker
// does not take the server's mutex, so the fields are atomic.
struct Extraction {
  // Set last, after failed: a reader that sees done also sees the final result.
  std::atomic<bool> done{false};
  std::atomic<bool> failed{false};
  std::atomic<int> written{0};
  // Starts at 1 so that a poll arriving before the real count is set divides by 1 and reports 0
  // percent.
  std::atomic<int> total{1};
};

struct PlayLink {
  std::string dir;
  int64_t heartbeat = 0;
};

}  // namespace

struct Server::Impl {
  std::mutex mutex;  // guards everything below
  // Replaced as a whole by Reload and never changed in place.
  std::shared_ptr<const Config> config;
  std::vector<Gpu> gpus;
  bool gpu_enable = false;
  int64_t selected_sequence = 0;
  bool allow_decoding = true;
  std::map<std::string, PlayLink> links;  // play link -> its rendition
  // Entries stay after the work ends, so repeating a reqid returns the stored outcome instead of
  // extracting again.
  std::map<std::string, std::shared_ptr<Extraction>> extractions;  // reqid -> work
  uint64_t next_link = 1;

  // Set by the constructor before any request is served and only read afterwards.
  std::string hls_dir;  // absolute
  hubweb::Engine engine;
  // Declared after engine, so it is destroyed before the engine it was started with.
  std::unique_ptr<hubweb::Server> server;
  std::string socket;  // where Start listens

  // The returned pointer keeps that configuration alive for the caller, even if Reload swaps in
  // another meanwhile.
  std::shared_ptr<const Config> Current() {
    std::lock_guard lock(mutex);
    return config;
  }

  void Register();
  void Media(hubweb::Context& ctx);
  json Dispatch(const std::string& req, const std::string& reqid, const json& body);
  json Query(const std::string& reqid, const json& body);
  json GetPlayLink(const std::string& reqid, const json& body);
  json OnLink(const std::string& req, const std::string& reqid, const json& body);
  json Extract(const std::string& reqid, const json& body);
};

// Needs hls_dir to be set already. The handler captures this, which stays valid because Impl sits
// on the heap behind Server's pointer.
void Server::Impl::Register() {
  engine.POST("/api/v1/media", [this](hubweb::Context& ctx) { Media(ctx); });
  engine.StaticDir("/hls", hls_dir);
}

void Server::Impl::Media(hubweb::Context& ctx) {
  // Held for the whole request, because the fault pointer taken below points into this
  // configuration.
  std::shared_ptr<const Config> cfg = Current();
  // Requests to the media service are not signed.
  LogRequest(ctx, "unchecked");
  const std::string& raw = ctx.Body();

  // With exceptions turned off, bad JSON gives a discarded value, which fails the is_object test
  // just as an array or a number does.
  json body = json::parse(raw, nullptr, false);
  if (!body.is_object()) return ctx.JSON(200, Fail("", kErrInvalidParameter, "the body is not a JSON object"));
  const std::string req = Text(body, "req"), reqid = Text(body, "reqid");
  // A fault that answers returns before Dispatch, so the request changes no setting, link or job.
  if (const Fault* f = cfg->TakeFault(req)) {
    switch (f->action) {
      case FaultAction::kFail:
        return ctx.JSON(200, Fail(reqid, f->errnum, f->errmsg));
      case FaultAction::kStatus:
        return ctx.Data(f->status, "application/json", f->body);
      case FaultAction::kGarbage:
        return ctx.Data(200, "application/json", f->body.empty() ? "<html>media busy</html>" : f->body);
      case FaultAction::kClose:
        return ctx.AbortConnection();
      case FaultAction::kNeverFinish:
        return ctx.JSON(200, {{"result", "processing"}, {"reqid", reqid}, {"percent", 50}});
      // Sleeps without the mutex, so other requests carry on, then leaves the switch for the
      // normal answer.
      case FaultAction::kDelay:
        std::this_thread::sleep_for(std::chrono::milliseconds(f->delay_ms));
        break;
    }
  }
  ctx.JSON(200, Dispatch(req, reqid, body));
}

json Server::Impl::Dispatch(const std::string& req, const std::string& reqid, const json& body) {
  // These handlers come before the lock because they take the mutex themselves, and std::mutex
  // must not be locked twice by one thread.
  if (req == "media.query") return Query(reqid, body);
  if (req == "media.getPlayLink") return GetPlayLink(reqid, body);
  if (req == "media.resetQuality" || req == "media.record" || req == "media.quit") return OnLink(req, reqid, body);
  if (req == "media.extractFrameList") return Extract(reqid, body);
  std::lock_guard lock(mutex);
  if (req == "media.gpuInfo") {
    json list = json::array();
    for (const Gpu& g : gpus) list.push_back({{"sequence", g.sequence}, {"model", g.model}});
    json out = Succ(reqid);
    out["gpu"] = list;
    out["enable"] = gpu_enable;
    out["selectedSequence"] = selected_sequence;
    return out;
  }
  if (req == "media.gpuSetting") {
    // The check on the left guards body["enable"], which must not be read when the key is absent.
    // A missing or non-boolean value means disable.
    const bool enable = Member(body, "enable").is_boolean() && body["enable"].get<bool>();
    const int64_t sequence = Int(body, "sequence");
    // Only enabling needs a known GPU. Disabling succeeds with any sequence and keeps the selected
    // one; a missing sequence counts as 0.
    if (enable && std::none_of(gpus.begin(), gpus.end(), [&](const Gpu& g) { return g.sequence == sequence; })) {
      return Fail(reqid, kErrNoGpu, "no GPU device found");
    }
    gpu_enable = enable;
    if (enable) selected_sequence = sequence;
    return Succ(reqid);
  }
  if (req == "media.cpuInfo") {
    json out = Succ(reqid);
    out["cpu"] = {{"allowDecoding", allow_decoding}};
    return out;
  }
  if (req == "media.cpuSetting") {
    if (!Member(body, "allowDecoding").is_boolean()) return Fail(reqid, kErrInvalidParameter, "allowDecoding is required");
    allow_decoding = body["allowDecoding"].get<bool>();
    return Succ(reqid);
  }
  return Fail(reqid, kErrInvalidParameter, "unknown req \"" + req + "\"");
}

json Server::Impl::Query(const std::string& reqid, const json& body) {
  const std::string file = Text(body, "file");
  if (file.empty() || !fs::is_regular_file(file)) return Fail(reqid, kErrFileNotFound, "no such file: " + file);
  // Standard error is kept apart so that warnings cannot mix with the JSON parsed from standard
  // output.
  auto run = hubutils::process::Run(
      {"ffprobe", "-v", "error", "-print_format", "json", "-show_format", "-show_streams", file},
      hubutils::process::Output::kSeparate);
  if (!run || !hubutils::process::Succeeded(run->status)) {
    // Without a run there is only the launch error to report; otherwise ffprobe's own message is
    // used.
    return Fail(reqid, kErrInternal, run ? "ffprobe: " + run->err : run.error().Text());
  }
  json probe = json::parse(run->out, nullptr, false);
  if (!probe.is_object()) return Fail(reqid, kErrInternal, "ffprobe printed no JSON");
  json video = json::array(), audio = json::array(), subtitle = json::array();
  for (const json& s : Member(probe, "streams").is_array() ? probe["streams"] : json::array()) {
    const std::string type = Text(s, "codec_type");
    // ffprobe lists cover art as a video stream marked attached_pic. Skipping it keeps a picture
    // from becoming the first entry, from which the qualities are worked out.
    if (type == "video" && Disposition(s, "attached_pic") == 0) video.push_back(VideoEntry(s));
    if (type == "audio") audio.push_back(AudioEntry(s));
    if (type == "subtitle") subtitle.push_back(SubtitleEntry(s));
  }
  // If absent, this is null: the bitrate becomes 0 and the container name empty.
  const json& format = Member(probe, "format");
  json out = {{"quality", Qualities(video, Number(format, "bit_rate"))},
              {"isBluray", false},
              {"containerFormat", ContainerOf(format)},
              {"streamInfo", {{"video", video}, {"audio", audio}, {"subtitle", subtitle}}},
              {"result", "succ"},
              {"reqid", reqid}};
  return out;
}

// Makes the whole rendition before answering, and records the link only once ffmpeg has succeeded,
// so a known link has a finished playlist.
json Server::Impl::GetPlayLink(const std::string& reqid, const json& body) {
  const std::string file = Text(body, "file");
  if (file.empty() || !fs::is_regular_file(file)) return Fail(reqid, kErrFileNotFound, "no such file: " + file);
  std::string id;
  {
    // Locked just long enough to take a number; parallel calls then write to folders of their own.
    std::lock_guard lock(mutex);
    id = "pl" + std::to_string(next_link++);
  }
  const std::string dir = hls_dir + "/" + id;
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return Fail(reqid, kErrInternal, "cannot make " + dir + ": " + ec.message());
  // The "?" makes the audio stream optional, so a silent file still works, while a file without
  // video fails. Numbering restarts with the process, and -y lets ffmpeg overwrite files left in a
  // reused folder.
  std::vector<std::string> argv = {"ffmpeg", "-v", "error", "-y", "-i", file, "-map", "0:v:0", "-map", "0:a:0?",
                                   "-c:v", "libx264", "-preset", "ultrafast", "-c:a", "aac"};
  const json& quality = Member(body, "quality");
  const std::string resolution = Text(quality, "resolution");
  // "720p" becomes "scale=-2:720", where -2 keeps the aspect ratio with an even width, as libx264
  // needs for 4:2:0 video. "p", "720" or "auto" add no filter, and the source size stays.
  if (resolution.size() > 1 && resolution.back() == 'p' &&
      std::all_of(resolution.begin(), resolution.end() - 1, [](char c) { return c >= '0' && c <= '9'; })) {
    argv.insert(argv.end(), {"-vf", "scale=-2:" + resolution.substr(0, resolution.size() - 1)});
  }
  if (int64_t bitrate = Int(quality, "bitrate"); bitrate > 0) argv.insert(argv.end(), {"-b:v", std::to_string(bitrate)});
  if (int64_t channels = Int(body, "channels", -1); channels > 0) argv.insert(argv.end(), {"-ac", std::to_string(channels)});
  // Segments lie beside the playlist, so the same static route serves both.
  argv.insert(argv.end(), {"-f", "hls", "-hls_time", std::to_string(kHlsTime), "-hls_playlist_type", "vod",
                           "-hls_segment_filename", dir + "/seg%03d.ts", dir + "/index.m3u8"});
  auto run = hubutils::process::Run(argv, hubutils::process::Output::kMerged);
  if (!run || !hubutils::process::Succeeded(run->status)) {
    // Drops what ffmpeg wrote before failing. An error from the removal itself is ignored.
    fs::remove_all(dir, ec);
    return Fail(reqid, kErrInternal, run ? "ffmpeg: " + run->out : run.error().Text());
  }
  // Mirrors the folder on disk: hls_dir/pl1/index.m3u8 is served as /hls/pl1/index.m3u8 by the
  // route set in Register.
  const std::string link = "/hls/" + id + "/index.m3u8";
  {
    std::lock_guard lock(mutex);
    links[link] = PlayLink{dir, 0};
  }
  LogLine("play link " + link + " for " + file);
  json out = Succ(reqid);
  out["playLink"] = link;
  out["hlsTime"] = kHlsTime;
  return out;
}

json Server::Impl::OnLink(const std::string& req, const std::string& reqid, const json& body) {
  const std::string link = Text(body, "playLink");
  std::string dir;
  {
    std::lock_guard lock(mutex);
    auto it = links.find(link);
    if (it == links.end()) return Fail(reqid, kErrInvalidParameter, "unknown play link \"" + link + "\"");
    if (req == "media.record") it->second.heartbeat = Int(body, "timestamp");
    if (req == "media.quit") {
      // Copied out before erase destroys the entry. The files are deleted after the lock is
      // released, and dir stays empty for the other methods.
      dir = it->second.dir;
      links.erase(it);
    }
  }
  if (!dir.empty()) {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  json out = Succ(reqid);
  // The rendition stays as it was made; only these two fields are added to the answer.
  if (req == "media.resetQuality") {
    out["hlsTime"] = kHlsTime;
    out["updateM3u8"] = true;
  }
  return out;
}

json Server::Impl::Extract(const std::string& reqid, const json& body) {
  const std::string file = Text(body, "file"), output = Text(body, "output");
  std::shared_ptr<Extraction> job;
  bool fresh = false;
  {
    std::lock_guard lock(mutex);
    // Inserts an empty pointer for a new reqid. Checking and filling it under one lock means that
    // exactly one caller starts the work, and the rest only report on it.
    auto& slot = extractions[reqid];
    if (!slot) {
      slot = std::make_shared<Extraction>();
      fresh = true;
    }
    job = slot;
  }
  if (fresh) {
    if (file.empty() || !fs::is_regular_file(file)) {
      // Stored in the job, so later polls with this reqid fail too.
      job->failed = true;
      job->done = true;
    } else {
      const int64_t begin = Int(body, "beginTime"), interval = Int(body, "interval"), end = Int(body, "endTime");
      std::vector<int64_t> times;
      // beginTime 0, interval 1000 and endTime 3000 give 0, 1000, 2000 and 3000. At most 1000
      // frames are taken; an interval of 0 or less gives one frame at beginTime, and an endTime
      // before beginTime gives none.
      for (int64_t t = begin; t <= end && times.size() < 1000; t += std::max<int64_t>(interval, 1)) {
        times.push_back(t);
        if (interval <= 0) break;
      }
      job->total = std::max<int>(1, static_cast<int>(times.size()));
      // Captures copies and no part of Impl, because a background run outlasts this call and its
      // locals.
      auto work = [job, times, file, output] {
        std::error_code ec;
        fs::create_directories(output, ec);
        bool ok = !ec;
        // Stops at the first frame that fails; frames already written stay in the folder.
        for (size_t i = 0; ok && i < times.size(); ++i) {
          char name[32];
          std::snprintf(name, sizeof name, "/frame%04zu.jpg", i);
          char at[32];
          // ffmpeg takes seconds, so 1500 milliseconds becomes "1.500".
          std::snprintf(at, sizeof at, "%.3f", static_cast<double>(times[i]) / 1000.0);
          auto run = hubutils::process::Run(
              {"ffmpeg", "-v", "error", "-y", "-ss", at, "-i", file, "-frames:v", "1", "-q:v", "3", output + name});
          ok = run && hubutils::process::Succeeded(run->status);
          ++job->written;
        }
        job->failed = !ok;
        job->done = true;
        LogLine(std::string("extraction ") + (ok ? "done" : "failed") + " into " + output);
      };
      // Current locks the mutex, so this must stay outside the locked block above. Running the
      // work here means done is already set at the check below.
      if (Current()->extract_at_once) {
        work();
      } else {
        std::thread(work).detach();
      }
    }
  }
  if (job->done) {
    return job->failed ? Fail(reqid, kErrInternal, "frame extraction failed") : Succ(reqid);
  }
  // One frame written out of four gives 25.0; the 100.0 keeps the division from being done in
  // integers.
  return {{"result", "processing"}, {"reqid", reqid}, {"percent", 100.0 * job->written / job->total}};
}

// The settings are copied before config is moved from, and Register comes last because it needs
// hls_dir. A relative folder is resolved against the working directory here, once.
Server::Server(Config config) : impl_(std::make_unique<Impl>()) {
  impl_->gpus = config.gpus;
  impl_->gpu_enable = config.gpu_enable;
  impl_->selected_sequence = config.selected_sequence;
  impl_->allow_decoding = config.allow_decoding;
  impl_->hls_dir = fs::absolute(config.hls_dir).lexically_normal().string();
  impl_->config = std::make_shared<const Config>(std::move(config));
  impl_->Register();
}

Server::~Server() = default;

std::expected<void, std::string> Server::Start() {
  // Remembered separately, so RemoveSockets deletes the path that was listened on even if a reload
  // names another.
  impl_->socket = impl_->Current()->socket;
  std::error_code ec;
  fs::create_directories(impl_->hls_dir, ec);
  if (ec) return std::unexpected("cannot make " + impl_->hls_dir + ": " + ec.message());
  try {
    // StartUnix reports failure by throwing; it is turned into the error text this method returns.
    impl_->server = hubweb::Server::StartUnix(impl_->engine, impl_->socket);
  } catch (const std::exception& e) {
    return std::unexpected("cannot listen on " + impl_->socket + ": " + e.what());
  }
  return {};
}

// Requests already running finish with the configuration they hold, which is freed when the last
// of them lets go.
void Server::Reload(Config config) {
  std::lock_guard lock(impl_->mutex);
  impl_->config = std::make_shared<const Config>(std::move(config));
}

void Server::RemoveSockets() {
  // The path is empty until Start has run, so calling this earlier does nothing.
  if (!impl_->socket.empty()) unlink(impl_->socket.c_str());
}

}  // namespace sim::media
