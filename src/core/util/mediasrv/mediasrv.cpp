/*
 * Turns typed request records into JSON posts on the media-service socket, and the answers back
 * into reply records or errors. A call fills its record; doPost encodes and sends it, then hands
 * the body to DecodeReply, where Builder makes a JSON tree and the Value overloads copy it into
 * the reply record. Finish logs a broken exchange and turns a reply other than "succ" into the
 * error ErrorOf gives; ExtractFrameList and QuitDecode go round Finish and apply their own rules.
 * The calls share the client, which Init must set first, the error table and the heartbeat
 * counter.
 */
#include "core/util/mediasrv/mediasrv.h"

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>

#include "hubhttp/curl_transport.h"
#include "hubhttp/http.h"
#include "hublog/log.h"
#include "hubtime/period.h"
#include "hubutils/jsondecode/decode.h"
#include "hubutils/uuid/uuid.h"

namespace mediasrv {

using hubmodel::Error;
using hubmodel::Fail;
using hubmodel::Result;
using hubmodel::Status;
using hubutils::jsondecode::Field;
using hubutils::jsondecode::IsRecord;
using nlohmann::json;
using ordered = nlohmann::ordered_json;

// ---- reply records; outside the unnamed namespace, where the kit's
// decoder finds them by argument-dependent lookup. null leaves a record zero ----

void Value(const json& v, Gpu& r) {
  // This early return is how a null reply ends as an empty record. Its Result is then not "succ",
  // so Outcome treats it as a failure, while ExtractFrameList takes it as an answer that is
  // neither success nor failure and polls on.
  if (!IsRecord(v)) return;
  Field(v, "sequence", r.Sequence);
  Field(v, "model", r.Model);
}
void Value(const json& v, CpuInfo& r) {
  if (!IsRecord(v)) return;
  Field(v, "allowDecoding", r.AllowDecoding);
}
void Value(const json& v, QualityInfo& r) {
  if (!IsRecord(v)) return;
  Field(v, "resolution", r.Resolution);
  Field(v, "bitrate", r.Bitrate);
  Field(v, "progressive", r.Progressive);
}
void Value(const json& v, VideoStream& r) {
  if (!IsRecord(v)) return;
  Field(v, "index", r.Index);
  Field(v, "codecName", r.CodecName);
  Field(v, "profile", r.Profile);
  Field(v, "level", r.Level);
  Field(v, "width", r.Width);
  Field(v, "height", r.Height);
  // An integer here but a bool in QualityInfo, although the key is the same. The type of the
  // member decides which JSON type is accepted, so the two records must not be aligned without a
  // change in what the service sends.
  Field(v, "progressive", r.Progressive);
  Field(v, "displayAspectRatio", r.DisplayAspectRatio);
  Field(v, "bitrate", r.Bitrate);
  Field(v, "framerate", r.Framerate);
  Field(v, "frameCount", r.FrameCount);
  Field(v, "duration", r.Duration);
  Field(v, "pixelFormat", r.PixelFormat);
  Field(v, "bitDepth", r.BitDepth);
  Field(v, "colorRange", r.ColorRange);
  Field(v, "colorSpace", r.ColorSpace);
  Field(v, "colorTransfer", r.ColorTransfer);
  Field(v, "colorPrimaries", r.ColorPrimaries);
  Field(v, "dynamicRange", r.DynamicRange);
  Field(v, "dvProfile", r.DvProfile);
  Field(v, "isDefault", r.IsDefault);
  Field(v, "title", r.Title);
  Field(v, "rotation", r.Rotation);
  Field(v, "refs", r.Refs);
  Field(v, "keyFrameInterval", r.KeyFrameInterval);
}
void Value(const json& v, AudioStream& r) {
  if (!IsRecord(v)) return;
  Field(v, "index", r.Index);
  Field(v, "codecName", r.CodecName);
  Field(v, "profile", r.Profile);
  Field(v, "language", r.Language);
  Field(v, "sampleRate", r.SampleRate);
  Field(v, "bitsPerSample", r.BitsPerSample);
  Field(v, "channels", r.Channels);
  Field(v, "channelLayout", r.ChannelLayout);
  Field(v, "bitrate", r.Bitrate);
  Field(v, "duration", r.Duration);
  Field(v, "title", r.Title);
  Field(v, "forced", r.Forced);
  Field(v, "isDefault", r.IsDefault);
}
void Value(const json& v, SubtitleStream& r) {
  if (!IsRecord(v)) return;
  Field(v, "index", r.Index);
  Field(v, "codecName", r.CodecName);
  Field(v, "duration", r.Duration);
  Field(v, "language", r.Language);
  Field(v, "title", r.Title);
  Field(v, "forced", r.Forced);
  Field(v, "isDefault", r.IsDefault);
  Field(v, "isBitmap", r.IsBitmap);
}
// The three lists hold records of the stream types above, so each element is decoded by the
// overload of its own type. A wrong type deep inside one stream fails the whole reply rather than
// dropping that stream.
void Value(const json& v, StreamInfo& r) {
  if (!IsRecord(v)) return;
  Field(v, "video", r.Video);
  Field(v, "audio", r.Audio);
  Field(v, "subtitle", r.Subtitle);
}

void Value(const json& v, BaseResp& r) {
  if (!IsRecord(v)) return;
  Field(v, "result", r.Result);
  Field(v, "reqid", r.Reqid);
  Field(v, "errno", r.Errno);
  Field(v, "errmsg", r.Errmsg);
}
// No errno or errmsg is read for this reply, so its caller can tell a failure only by the text of
// "result".
void Value(const json& v, ExtractFrameListResp& r) {
  if (!IsRecord(v)) return;
  Field(v, "result", r.Result);
  Field(v, "reqid", r.Reqid);
  Field(v, "percent", r.Percent);
}
void Value(const json& v, GpuInfoResp& r) {
  if (!IsRecord(v)) return;
  Field(v, "result", r.Result);
  Field(v, "reqid", r.Reqid);
  Field(v, "gpu", r.Gpu);
  Field(v, "enable", r.Enable);
  Field(v, "selectedSequence", r.SelectedSequence);
  Field(v, "errno", r.Errno);
  Field(v, "errmsg", r.Errmsg);
}
void Value(const json& v, CpuInfoResp& r) {
  if (!IsRecord(v)) return;
  Field(v, "errno", r.Errno);
  Field(v, "errmsg", r.Errmsg);
  Field(v, "result", r.Result);
  Field(v, "reqid", r.Reqid);
  Field(v, "cpu", r.Cpu);
}
// "reqid" is not among the keys read here, so the record cannot be matched to its request by id.
void Value(const json& v, MediaQueryResp& r) {
  if (!IsRecord(v)) return;
  Field(v, "quality", r.Quality);
  Field(v, "isBluray", r.IsBluray);
  Field(v, "containerFormat", r.ContainerFormat);
  Field(v, "streamInfo", r.StreamInfo);
  Field(v, "result", r.Result);
  Field(v, "errno", r.Errno);
  Field(v, "errmsg", r.Errmsg);
}
void Value(const json& v, GetPlayLinkResp& r) {
  if (!IsRecord(v)) return;
  Field(v, "result", r.Result);
  Field(v, "reqid", r.Reqid);
  Field(v, "playLink", r.PlayLink);
  Field(v, "hlsTime", r.HlsTime);
  Field(v, "errno", r.Errno);
  Field(v, "errmsg", r.Errmsg);
}
void Value(const json& v, ResetQualityResp& r) {
  if (!IsRecord(v)) return;
  Field(v, "result", r.Result);
  Field(v, "reqid", r.Reqid);
  Field(v, "hlsTime", r.HlsTime);
  Field(v, "updateM3u8", r.UpdateM3u8);
  Field(v, "errno", r.Errno);
  Field(v, "errmsg", r.Errmsg);
}

namespace {

// Replies nest four levels; anything much deeper is not an answer of the service.
constexpr int kMaxDepth = 64;

// Builds the first JSON value of a body, refusing nesting deeper than
// kMaxDepth. Failures are kept as text rather than thrown: replies that do
// not parse are to be expected from a broken peer, and a throw is dear.
class Builder : public json::json_sax_t {
 public:
  bool null() override { return Put(nullptr); }
  bool boolean(bool v) override { return Put(v); }
  bool number_integer(number_integer_t v) override { return Put(v); }
  bool number_unsigned(number_unsigned_t v) override { return Put(v); }
  // The second argument, the number as it was spelled in the body, is dropped; only the converted
  // value is kept.
  bool number_float(number_float_t v, const string_t&) override { return Put(v); }
  bool string(string_t& v) override { return Put(std::move(v)); }
  // The JSON text parser does not produce binary values, but the interface declares this handler
  // pure virtual, so the class needs it to be instantiable.
  bool binary(binary_t& v) override { return Put(json::binary(std::move(v))); }
  bool start_object(std::size_t) override { return Open(json::object()); }
  // One key is enough for any depth: Slot uses it as soon as the member's value begins, before a
  // nested object can overwrite it with keys of its own.
  bool key(string_t& k) override {
    key_ = std::move(k);
    return true;
  }
  bool end_object() override { return Close(); }
  bool start_array(std::size_t) override { return Open(json::array()); }
  bool end_array() override { return Close(); }
  // Returning false ends the parse, so the first error is the one reported.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    error_ = std::string("json: ") + e.what();
    return false;
  }

  // The value, or the error that stopped it.
  Result<json> Take(bool parsed) {
    // Open and parse_error leave their text in error_ before stopping the parse; "json: no value"
    // covers a parse that stopped without any text.
    if (!parsed || !error_.empty()) return Fail(Error(error_.empty() ? "json: no value" : error_));
    // The tree is moved out, so a Builder serves one parse and one Take.
    return std::move(root_);
  }

 private:
  // Where the next value goes: the root, the end of the open array, or the
  // open object's member of the last key.
  json* Slot() {
    if (open_.empty()) return &root_;
    json& top = *open_.back();
    // An array has no place for the next element until one is appended, so a null goes in first
    // and the caller writes over it.
    if (top.is_array()) {
      top.push_back(nullptr);
      return &top.back();
    }
    // Creates the member when it is new and finds the old one when the key is repeated, so the
    // last value wins: {"errno":1,"errno":2} gives 2.
    return &top[key_];
  }
  // Scalars are complete once written and never enter open_, which is why only containers count
  // towards the depth.
  template <class V>
  bool Put(V&& v) {
    *Slot() = json(std::forward<V>(v));
    return true;
  }
  bool Open(json container) {
    // Checked before Slot is called, so a refused container adds nothing to the tree. With 64
    // containers open the next one fails; 64 levels still pass.
    if (open_.size() >= static_cast<size_t>(kMaxDepth)) {
      error_ = "json: nesting deeper than " + std::to_string(kMaxDepth);
      return false;
    }
    json* slot = Slot();
    *slot = std::move(container);
    // The pointer stays valid while it is in open_, because values are added only to the innermost
    // container. An array that grows moves its own elements, and those are all closed by then; the
    // outer containers do not change until the inner ones have been popped.
    open_.push_back(slot);
    return true;
  }
  bool Close() {
    // Relies on the parser pairing each end event with an earlier start, so open_ is not empty
    // here.
    open_.pop_back();
    return true;
  }

  json root_;
  std::vector<json*> open_;  // the containers being filled, outermost first
  std::string key_;
  std::string error_;
};

// Compact output on one line. The replace handler puts U+FFFD in place of bytes that are not valid
// UTF-8, for instance in a file name; the default handler would throw, and no caller here catches
// that.
std::string Dump(const ordered& j) { return j.dump(-1, ' ', false, ordered::error_handler_t::replace); }

ordered QualityJson(const Quality& q) { return ordered{{"resolution", q.Resolution}, {"bitrate", q.Bitrate}}; }

}  // namespace

// Decodes in two steps: the body becomes a JSON tree, then Value copies the known keys into a
// zeroed record. A body such as {"result":"succ"} followed by other text gives a record with
// Result "succ".
template <class Resp>
Result<Resp> DecodeReply(std::string_view body) {
  Builder builder;
  // Not strict: the value ends where it ends, and what follows is not read.
  const bool parsed = json::sax_parse(body, &builder, json::input_format_t::json, false);
  auto built = builder.Take(parsed);
  if (!built) return Fail(built.error());
  Resp out{};
  try {
    Value(*built, out);
  } catch (const hubutils::jsondecode::DecodeError& e) {
    // An error without a key concerns the reply as a whole, such as a body that is an array, so
    // there is no field to name.
    if (e.Key().empty()) return Fail(Error(std::string("json: the reply: ") + e.what()));
    return Fail(Error("json: field \"" + e.Key() + "\": " + e.what()));
  }
  return out;
}

// The template's body is visible only in this source file while callers see just its declaration.
// A new reply type therefore needs a line here, or other files that decode it fail to link.
template Result<BaseResp> DecodeReply<BaseResp>(std::string_view);
template Result<ExtractFrameListResp> DecodeReply<ExtractFrameListResp>(std::string_view);
template Result<GpuInfoResp> DecodeReply<GpuInfoResp>(std::string_view);
template Result<CpuInfoResp> DecodeReply<CpuInfoResp>(std::string_view);
template Result<MediaQueryResp> DecodeReply<MediaQueryResp>(std::string_view);
template Result<GetPlayLinkResp> DecodeReply<GetPlayLinkResp>(std::string_view);
template Result<ResetQualityResp> DecodeReply<ResetQualityResp>(std::string_view);

std::string Encode(const ExtractFrameListRequest& r) {
  // The braces become a JSON object only because each entry is a pair that starts with a string; a
  // single entry of another shape would turn the whole list into an array. The ordered type keeps
  // the keys as listed.
  return Dump({{"req", r.Req},
               {"reqid", r.Reqid},
               {"file", r.File},
               {"beginTime", r.BeginTime},
               {"interval", r.Interval},
               {"endTime", r.EndTime},
               {"output", r.Output}});
}
std::string Encode(const GpuInfoRequest& r) { return Dump({{"req", r.Req}, {"reqid", r.Reqid}}); }
std::string Encode(const SetGpuReq& r) {
  // Built step by step because a key may be left out. Keys are written in the order they are
  // added, so "enable" has to come after the optional "sequence" to keep the declared order.
  ordered j{{"req", r.Req}, {"reqid", r.Reqid}};
  if (r.Sequence != 0) j["sequence"] = r.Sequence;
  j["enable"] = r.Enable;
  return Dump(j);
}
std::string Encode(const SetCpuReq& r) {
  return Dump({{"req", r.Req}, {"reqid", r.Reqid}, {"allowDecoding", r.AllowDecoding}});
}
std::string Encode(const MediaQueryReq& r) {
  return Dump(
      {{"req", r.Req}, {"detectKeyFrameInterval", r.DetectKeyFrameInterval}, {"reqid", r.Reqid}, {"file", r.File}});
}
std::string Encode(const GetPlayLinkReq& r) {
  return Dump({{"req", r.Req},
               {"reqid", r.Reqid},
               {"file", r.File},
               {"startTimestamp", r.StartTimestamp},
               {"quality", QualityJson(r.Quality)},
               {"videoEncoder", r.VideoEncoder},
               {"forcedSDR", r.ForcedSDR},
               {"audioIndex", r.AudioIndex},
               {"audioEncoder", r.AudioEncoder},
               {"channels", r.Channels},
               {"subtitleIndex", r.SubtitleIndex},
               {"keyFrameInterval", r.KeyFrameInterval},
               {"isDirectLink", r.IsDirectLink},
               {"directLinkInfo",
                ordered{{"header", r.DirectLinkInfo.Header},
                        {"fileSize", r.DirectLinkInfo.FileSize},
                        {"rangeSize", r.DirectLinkInfo.RangeSize}}}});
}
std::string Encode(const ResetQualityReq& r) {
  return Dump({{"req", r.Req},
               {"reqid", r.Reqid},
               {"playLink", r.PlayLink},
               {"startTimestamp", r.StartTimestamp},
               {"quality", QualityJson(r.Quality)},
               {"clearCache", r.ClearCache}});
}
std::string Encode(const MediaRecordReq& r) {
  ordered j{{"req", r.Req}, {"reqid", r.Reqid}, {"playLink", r.PlayLink}};
  if (!r.PlayThumb.empty()) j["playThumb"] = r.PlayThumb;
  // Written even when 0, unlike the optional text keys around it.
  j["timestamp"] = r.Timestamp;
  if (!r.NewUrl.empty()) j["newUrl"] = r.NewUrl;
  if (!r.Header.empty()) j["header"] = r.Header;
  return Dump(j);
}
std::string Encode(const MediaQuitReq& r) {
  return Dump({{"req", r.Req}, {"reqid", r.Reqid}, {"playLink", r.PlayLink}});
}

namespace {

// Written by Init before any call, only read afterwards.
std::unique_ptr<const hubhttp::Client> client;

std::atomic<int64_t> heartbeats{0};

// Built once, before main; only read afterwards.
const std::map<int64_t, Error>& ErrorTable() {
  static const std::map<int64_t, Error> table = [] {
    const std::pair<int64_t, const char*> entries[] = {
        {0x4100000, "corrupted media file"},
        {0x4100003, "GPU is busy, fallback to original playback"},
        {0x4100007, "audio transcoding failed"},
        {0x4100008, "subtitle transcoding failed"},
        {0x4100009, "failed to enable GPU"},
        {0x410000A, "GPU transcoding failed, fallback to original playback"},
        {0x410000B, "no GPU device found"},
        {0x410000E, "tone mapping failed"},
        {0x4100010, "CPU decoding is not allowed"},
        {0x4100011, "GPU does not support the specified resolution"},
        {0x4100012, "GPU is busy, cannot fallback to original playback"},
        {0x4100013, "GPU transcoding failed, cannot fallback to original playback"},
        {0x4100016, "cache path does not exist"},
        {0x4100017, "insufficient cache space"},
    };
    std::map<int64_t, Error> t;
    // The three small codes are moved into the business range by adding 68150000: 4096 becomes
    // 68154096 and 8192 becomes 68158192. The codes in the list above already lie there and keep
    // their value: 0x4100000 is 68157440.
    t.emplace(4096, Error(hubmodel::bizerror::BizError{68154096, "internal system error"}));
    t.emplace(4100, Error(hubmodel::bizerror::BizError{68154100, "video file not found"}));
    t.emplace(8192, Error(hubmodel::bizerror::BizError{68158192, "invalid parameter"}));
    for (const auto& [errnum, message] : entries) {
      // emplace keeps the first entry of a repeated code, so a second line for the same number
      // would have no effect.
      t.emplace(errnum, Error(hubmodel::bizerror::BizError{static_cast<int>(errnum), message}));
    }
    return t;
  }();
  return table;
}
// The table exists before any thread can ask for it.
[[maybe_unused]] const auto& table_at_start = ErrorTable();

template <class Resp, class Req>
Result<Resp> doPost(const Req& request) {
  // Turns a call made before Init into an ordinary error instead of a null dereference.
  if (client == nullptr) return Fail(Error("mediasrv: Init has not run"));
  hubhttp::Request http;
  http.method = "POST";
  http.url = kUrl;
  http.headers = {{"Content-Type", "application/json"}};
  // The request's type selects the Encode overload, so a new request record needs one before it
  // can be posted.
  http.body = hubhttp::StringBody(Encode(request));
  auto resp = client->Do(std::move(http));
  if (!resp) return Fail(resp.error());
  // Reading the body is a second point of failure: an answer may start well and still be cut
  // short.
  auto body = resp->Body();
  if (!body) return Fail(body.error());
  return DecodeReply<Resp>(*body);
}

// Gives a request its method name and a fresh id, leaving the other members at their defaults for
// the caller to fill. It works for records with Req and Reqid members.
template <class Req>
Req Named(const char* method) {
  Req r{};
  r.Req = method;
  r.Reqid = generateReqId();
  return r;
}

// The log lines of one method: the transport line takes the error text, the
// failure line the errno and errmsg (null: a failure is not logged).
struct Lines {
  const char* transport;
  const char* failed;
};

// The outcome of a decoded reply: itself on "succ", else the error of its
// errno, logged with `failed` unless that is null.
template <class Resp>
Result<Resp> Outcome(Resp reply, const char* failed) {
  // Anything but the exact text "succ" counts as failure, including an empty result. Such a reply
  // with errno 0 gets the fallback error, since 0 is not in the table.
  if (reply.Result == "succ") return reply;
  if (failed != nullptr) hublog::Errorf(failed, reply.Errno, reply.Errmsg);
  return Fail(ErrorOf(reply.Errno));
}

// Every call but the frame extraction: a transport or decoding error is
// logged and returned, a reply gives its outcome.
template <class Resp>
Result<Resp> Finish(Result<Resp> reply, const Lines& lines) {
  // The transport line is used without a null check, so each Lines value must supply one; only the
  // failure line may be null.
  if (!reply) {
    hublog::Errorf(lines.transport, reply.error().Text());
    return reply;
  }
  return Outcome(std::move(*reply), lines.failed);
}

// Drops the reply's data for calls that report only success or failure. Logging has already
// happened in Finish or Outcome.
template <class Resp>
Status Done(const Result<Resp>& r) {
  if (!r) return Fail(r.error());
  return {};
}

}  // namespace

void Init() {
  client = std::make_unique<const hubhttp::Client>(
      std::make_shared<hubhttp::CurlTransport>(hubhttp::LocalServiceOptions(kSocket)), std::chrono::milliseconds(0));
}

std::string generateReqId() {
  // The 36 characters of the usual form lose their 4 hyphens, which leaves 32.
  std::string id = hubutils::uuid::NewV4();
  std::erase(id, '-');
  return id;
}

Error ErrorOf(int64_t errnum) {
  const auto& table = ErrorTable();
  auto it = table.find(errnum);
  if (it != table.end()) return it->second;
  return Error(hubmodel::bizerror::ErrTranscodingFailure);
}

Status ExtractFrameList(ExtractFrameListRequest request) {
  using Clock = std::chrono::steady_clock;
  // Overwrites whatever the caller put in the record. The id is drawn once, outside the loop, so
  // all polls of one extraction carry the same one.
  request.Req = "media.extractFrameList";
  request.Reqid = generateReqId();
  // Judges the first answer: a value ends the call with that status, while nullopt means go on to
  // polling.
  auto answer = [&]() -> std::optional<Status> {
    auto reply = doPost<ExtractFrameListResp>(request);
    if (!reply) return Fail(reply.error());
    if (reply->Result == "fail") return Fail(Error("fail"));
    return std::nullopt;
  };
  if (auto first = answer()) return *first;
  // The limit runs from the first answer, so the time that first post took does not count. A
  // steady clock keeps the wait independent of changes to the system time.
  const Clock::time_point start = Clock::now();
  const Clock::time_point limit = start + hubtime::Period("mediasrv-extract-limit", std::chrono::seconds(180));
  const auto poll = hubtime::Period("mediasrv-extract-poll", std::chrono::milliseconds(200));
  Clock::time_point tick = start + poll;
  while (true) {
    // Sleeping to the earlier of the two times keeps a long poll period from overshooting the
    // limit.
    std::this_thread::sleep_until(std::min(tick, limit));
    // Tested after the sleep and before the post, so no post starts at or past the limit. With 200
    // ms and 180 s the 900th tick falls on the limit, which leaves at most 899 polls. A post
    // already under way is not interrupted, so the call can return later than the limit.
    if (Clock::now() >= limit) return Fail(Error(hubmodel::bizerror::Timeout("timeout")));
    auto reply = doPost<ExtractFrameListResp>(request);
    if (!reply) return Fail(reply.error());
    if (reply->Result == "fail") return Fail(Error("fail"));
    // Any other result, an empty one included, means the extraction is still running.
    if (reply->Result == "succ") return {};
    // A post longer than the period is followed by the next one at once.
    tick = std::max(tick + poll, Clock::now());
  }
}

Result<GpuInfoResp> GetGpuInfo() {
  return Finish(doPost<GpuInfoResp>(Named<GpuInfoRequest>("media.gpuInfo")),
                {"get gpu info error : %s", "get gpu info error code: %d msg:%s "});
}

Result<CpuInfoResp> GetCpuInfo() {
  // CpuInfoRequest is the same type as GpuInfoRequest; only the method name tells the two requests
  // apart.
  return Finish(doPost<CpuInfoResp>(Named<CpuInfoRequest>("media.cpuInfo")),
                {"get cpu info error : %s", "get cpu info error code: %d msg:%s "});
}

Status SetGpu(bool enable, int64_t sequence) {
  auto r = Named<SetGpuReq>("media.gpuSetting");
  r.Enable = enable;
  r.Sequence = sequence;
  return Done(Finish(doPost<BaseResp>(r), {"set gpu error : %s", nullptr}));
}

Status SetCpuInfo(bool allowDecoding) {
  auto r = Named<SetCpuReq>("media.cpuSetting");
  r.AllowDecoding = allowDecoding;
  return Done(Finish(doPost<BaseResp>(r), {"set cpu error : %s", nullptr}));
}

Result<MediaQueryResp> GetVideoInfo(const std::string& file) {
  auto r = Named<MediaQueryReq>("media.query");
  r.File = file;
  return Finish(doPost<MediaQueryResp>(r), {"get video info error : %s", "get video infoerror code: %d msg:%s "});
}

GetPlayLinkReq buildGetPlayLinkReq(const std::string& file, const req::GetPlayLinkReq& in) {
  // Members not assigned below keep their defaults, yet Encode still writes them: "directLinkInfo"
  // goes out with an empty header and zero sizes.
  GetPlayLinkReq r;
  r.File = file;
  r.Quality = {in.Resolution, in.Bitrate};
  r.StartTimestamp = 0;
  r.AudioIndex = in.AudioIndex;
  r.VideoEncoder = in.VideoEncoder;
  r.Channels = in.Channels != 0 ? in.Channels : -1;
  r.AudioEncoder = in.AudioEncoder;
  r.SubtitleIndex = -1;
  return r;
}

Result<GetPlayLinkResp> GetPlayLink(const std::string& file, const req::GetPlayLinkReq& in) {
  GetPlayLinkReq r = buildGetPlayLinkReq(file, in);
  // The builder leaves the method and id empty, so both must be set before the post; the other
  // calls get them from Named.
  r.Req = "media.getPlayLink";
  r.Reqid = generateReqId();
  return Finish(doPost<GetPlayLinkResp>(r), {"get play link error : %s", "get play link error code: %d msg:%s "});
}

Result<ResetQualityResp> ResetQuality(const std::string& playLink, const std::string& resolution, int64_t bitrate,
                                      int64_t startTimestamp) {
  auto r = Named<ResetQualityReq>("media.resetQuality");
  r.PlayLink = playLink;
  r.StartTimestamp = startTimestamp;
  r.Quality = {resolution, bitrate};
  r.ClearCache = true;
  return Finish(doPost<ResetQualityResp>(r), {"ResetQuality error : %s", "ResetQuality error code: %d msg:%s "});
}

Status Heartbeat(const std::string& playLink) {
  auto r = Named<MediaRecordReq>("media.record");
  r.PlayLink = playLink;
  // fetch_add returns the old value, hence the + 1. Concurrent heartbeats get distinct numbers,
  // and a heartbeat whose post fails still uses up its number.
  r.Timestamp = heartbeats.fetch_add(1) + 1;
  return Done(Finish(doPost<BaseResp>(r), {"Heartbeat error : %s", "Heartbeat error code: %d msg:%s "}));
}

Status QuitDecode(const std::string& playLink) {
  auto r = Named<MediaQuitReq>("media.quit");
  r.PlayLink = playLink;
  auto reply = doPost<BaseResp>(r);
  if (!reply) {
    // Logged here rather than through Finish because the line also names the play link, for which
    // the Lines formats have no argument.
    hublog::Errorf("QuitDecode :%s error : %s", playLink, reply.error().Text());
    return Fail(reply.error());
  }
  return Done(Outcome(std::move(*reply), "QuitDecode error code: %d msg:%s "));
}

}  // namespace mediasrv
