// The media-service client's operations, named "mediasrv.<function>" (the AI
// manager has a SetGpu of its own). Each takes everything its function
// does: GetPlayLink the client's whole play-link request, which the client
// turns into the media service's request as the service would.
#include "core/util/mediasrv/mediasrv.h"
#include "operation.h"

namespace vesk_call {
namespace {

using nlohmann::json;
namespace ms = mediasrv;

// Shared by every row of the table below. The program gathers the steps of all requested
// operations without repeats, so many media lines still ask for this one once.
constexpr const char* kSteps[] = {"mediasrv.Init"};

// The results with the media service's own keys.
json ToJson(const ms::GpuInfoResp& r) {
  // Made an array explicitly so that a reply without GPUs prints [] and not null. A braced list of
  // pairs that each begin with a string becomes an object, which is how the items get their keys.
  json list = json::array();
  for (const auto& g : r.Gpu) list.push_back({{"sequence", g.Sequence}, {"model", g.Model}});
  return {{"result", r.Result}, {"gpu", list}, {"enable", r.Enable}, {"selectedSequence", r.SelectedSequence}};
}
json ToJson(const ms::CpuInfoResp& r) {
  // The double braces matter: {{"allowDecoding", x}} is an object with one key, while
  // {"allowDecoding", x} alone would be an array of two items.
  return {{"result", r.Result}, {"cpu", {{"allowDecoding", r.Cpu.AllowDecoding}}}};
}
json ToJson(const ms::MediaQueryResp& r) {
  // As with the GPU list, a file without, say, subtitles gives an empty array under that key.
  json quality = json::array(), video = json::array(), audio = json::array(), subtitle = json::array();
  for (const auto& q : r.Quality) {
    quality.push_back({{"resolution", q.Resolution}, {"bitrate", q.Bitrate}, {"progressive", q.Progressive}});
  }
  for (const auto& v : r.StreamInfo.Video) {
    video.push_back({{"index", v.Index},          {"codecName", v.CodecName},   {"profile", v.Profile},
                     {"width", v.Width},          {"height", v.Height},         {"framerate", v.Framerate},
                     {"duration", v.Duration},    {"bitrate", v.Bitrate},       {"pixelFormat", v.PixelFormat},
                     {"bitDepth", v.BitDepth},    {"dynamicRange", v.DynamicRange}, {"rotation", v.Rotation}});
  }
  for (const auto& a : r.StreamInfo.Audio) {
    audio.push_back({{"index", a.Index},       {"codecName", a.CodecName}, {"language", a.Language},
                     {"channels", a.Channels}, {"sampleRate", a.SampleRate}, {"duration", a.Duration}});
  }
  for (const auto& s : r.StreamInfo.Subtitle) {
    subtitle.push_back(
        {{"index", s.Index}, {"codecName", s.CodecName}, {"language", s.Language}, {"isBitmap", s.IsBitmap}});
  }
  // The three stream arrays are put back under one streamInfo object, mirroring the nesting of the
  // reply struct.
  return {{"result", r.Result},
          {"containerFormat", r.ContainerFormat},
          {"isBluray", r.IsBluray},
          {"quality", quality},
          {"streamInfo", {{"video", video}, {"audio", audio}, {"subtitle", subtitle}}}};
}
json ToJson(const ms::GetPlayLinkResp& r) {
  return {{"result", r.Result}, {"playLink", r.PlayLink}, {"hlsTime", r.HlsTime}};
}
json ToJson(const ms::ResetQualityResp& r) {
  return {{"result", r.Result}, {"hlsTime", r.HlsTime}, {"updateM3u8", r.UpdateM3u8}};
}

// Passes an error through unchanged and otherwise picks the ToJson overload by the result's type.
// A new overload must be declared above this template: for a type of namespace mediasrv, the later
// lookup at instantiation does not search this namespace.
template <class T>
Outcome Out(const hubmodel::Result<T>& r) {
  if (!r) return hubmodel::Fail(r.error());
  return ToJson(*r);
}
// For calls that answer only success or failure. Success becomes JSON null, the outcome of an
// operation without a result.
Outcome Out(const hubmodel::Status& r) {
  if (!r) return hubmodel::Fail(r.error());
  return json(nullptr);
}

// The position in each of these arrays is the index the call passes to Args: here file is 0 and
// output is 4. Reordering or inserting a row means changing the indices in the call as well. Both
// paths are absolute by the time the call sees them, so the scratch working directory does not
// affect them.
constexpr Param kExtract[] = {{"file", Kind::Path},
                              {"beginTime", Kind::Int},
                              {"interval", Kind::Int},
                              {"endTime", Kind::Int},
                              {"output", Kind::Path}};
constexpr Param kSetGpu[] = {{"enable", Kind::Bool}, {"sequence", Kind::Int}};
constexpr Param kAllow[] = {{"allowDecoding", Kind::Bool}};
constexpr Param kFile[] = {{"file", Kind::Path}};
// A client's play-link request (req::GetPlayLinkReq) with its JSON keys.
constexpr Param kDirectLinkFields[] = {{"header", Kind::Text}, {"fileSize", Kind::Int}, {"rangeSize", Kind::Int}};
// A Shape only views its field array, and a Param only points to its Shape, so both have to
// outlive the table; at namespace scope they last as long as the program.
constexpr Shape kDirectLink{kDirectLinkFields};
// These names are both the keys a user may write and the keys GetPlayLink reads, so a field has to
// be added or renamed in both places.
constexpr Param kPlayLinkFields[] = {{"id", Kind::Int},
                                     {"resolution", Kind::Text},
                                     {"bitrate", Kind::Int},
                                     {"videoEncoder", Kind::Text},
                                     {"forcedSDR", Kind::Bool},
                                     {"audioIndex", Kind::Int},
                                     {"audioEncoder", Kind::Text},
                                     {"channels", Kind::Int},
                                     {"subtitleIndex", Kind::Int},
                                     {"keyFrameInterval", Kind::Int},
                                     {"isDirectLink", Kind::Bool},
                                     {"directLinkInfo", Kind::Record, &kDirectLink}};
constexpr Shape kPlayLinkRequest{kPlayLinkFields};
// The file is a parameter of its own rather than a field, so a single JSON object for this
// operation looks like {"file": "a.mp4", "request": {"id": 7}}.
constexpr Param kPlayLink[] = {{"file", Kind::Path}, {"request", Kind::Record, &kPlayLinkRequest}};
constexpr Param kReset[] = {
    {"playLink", Kind::Text}, {"resolution", Kind::Text}, {"bitrate", Kind::Int}, {"startTimestamp", Kind::Int}};
constexpr Param kLink[] = {{"playLink", Kind::Text}};

Outcome ExtractFrameList(const Args& a) {
  ms::ExtractFrameListRequest r;
  // Text also serves Path parameters, as both kinds are held as JSON strings.
  r.File = a.Text(0);
  r.BeginTime = a.Int(1);
  r.Interval = a.Int(2);
  r.EndTime = a.Int(3);
  r.Output = a.Text(4);
  return Out(ms::ExtractFrameList(std::move(r)));
}

Outcome GetPlayLink(const Args& a) {
  // The record is const, and indexing a const JSON object with an absent key is undefined
  // behaviour. It works for fields the user left out because ReadRecord has filled in every field
  // of the shape.
  const json& r = a.Record(1);
  // Present even when the request does not mention it: the zero value of a record is built field
  // by field, nested records included.
  const json& direct = r["directLinkInfo"];
  req::GetPlayLinkReq in;
  in.Id = r["id"].get<int64_t>();
  in.Resolution = r["resolution"].get<std::string>();
  in.Bitrate = r["bitrate"].get<int64_t>();
  in.VideoEncoder = r["videoEncoder"].get<std::string>();
  in.ForcedSDR = r["forcedSDR"].get<bool>();
  in.AudioIndex = r["audioIndex"].get<int64_t>();
  in.AudioEncoder = r["audioEncoder"].get<std::string>();
  in.Channels = r["channels"].get<int64_t>();
  in.SubtitleIndex = r["subtitleIndex"].get<int64_t>();
  in.KeyFrameInterval = r["keyFrameInterval"].get<int64_t>();
  in.IsDirectLink = r["isDirectLink"].get<bool>();
  // Filled by position, so the order here must follow the struct's members. A request of
  // {"directLinkInfo": {"fileSize": 100}} arrives as an empty header, 100 and 0.
  in.DirectLinkInfo = {direct["header"].get<std::string>(), direct["fileSize"].get<int64_t>(),
                       direct["rangeSize"].get<int64_t>()};
  return Out(ms::GetPlayLink(a.Text(0), in));
}

// clang-format off
constexpr Operation kOperations[] = {
    {"mediasrv.ExtractFrameList", kSteps, kExtract, ExtractFrameList},
    {"mediasrv.GetGpuInfo", kSteps, {}, [](const Args&) { return Out(ms::GetGpuInfo()); }},
    {"mediasrv.GetCpuInfo", kSteps, {}, [](const Args&) { return Out(ms::GetCpuInfo()); }},
    {"mediasrv.SetGpu", kSteps, kSetGpu, [](const Args& a) { return Out(ms::SetGpu(a.Bool(0), a.Int(1))); }},
    {"mediasrv.SetCpuInfo", kSteps, kAllow, [](const Args& a) { return Out(ms::SetCpuInfo(a.Bool(0))); }},
    {"mediasrv.GetVideoInfo", kSteps, kFile, [](const Args& a) { return Out(ms::GetVideoInfo(a.Text(0))); }},
    {"mediasrv.GetPlayLink", kSteps, kPlayLink, GetPlayLink},
    {"mediasrv.ResetQuality", kSteps, kReset,
     [](const Args& a) { return Out(ms::ResetQuality(a.Text(0), a.Text(1), a.Int(2), a.Int(3))); }},
    {"mediasrv.Heartbeat", kSteps, kLink, [](const Args& a) { return Out(ms::Heartbeat(a.Text(0))); }},
    {"mediasrv.QuitDecode", kSteps, kLink, [](const Args& a) { return Out(ms::QuitDecode(a.Text(0))); }},
};
// clang-format on

}  // namespace

// The span views a constant table that lives as long as the program, so pointers to its rows stay
// valid. Rows with {} for parameters accept no arguments at all, and the lambdas capture nothing,
// which lets them convert to the plain function pointer in Operation.
std::span<const Operation> MediaOperations() { return kOperations; }

}  // namespace vesk_call
