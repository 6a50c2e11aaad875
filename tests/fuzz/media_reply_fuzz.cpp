// Decoding of the media service's replies: any bytes give a record or a
// "json: " error, never a crash; a decode that succeeds holds the reply's
// values and was an object (or null) nested at most 64 levels.
#include <nlohmann/json.hpp>
#include <string>

#include "core/util/mediasrv/mediasrv.h"
#include "fuzz_check.h"

namespace {

using nlohmann::json;

const json& Member(const json& obj, const char* key) {
  static const json null;
  if (!obj.is_object()) return null;
  auto it = obj.find(key);
  return it == obj.end() ? null : *it;
}

int Depth(const json& v) {
  if (!v.is_structured()) return 0;
  int deepest = 0;
  for (const json& item : v) deepest = std::max(deepest, Depth(item));
  return deepest + 1;
}

// `first` is the whole input parsed as one value, or discarded when the
// input is not exactly one value: the decoder reads only the first value, so
// an input with more after it is checked for its error text alone.
template <class Resp, class Check>
void Decode(const std::string& text, const json& first, Check&& check) {
  auto got = mediasrv::DecodeReply<Resp>(text);
  if (!got) {
    FUZZ_CHECK(got.error().Text().starts_with("json: "));
    return;
  }
  if (first.is_discarded()) return;
  FUZZ_CHECK(Depth(first) <= 64 && (first.is_object() || first.is_null()));
  const json& result = Member(first, "result");
  FUZZ_CHECK(result.is_null() ? got->Result.empty() : result.is_string() && result.get<std::string>() == got->Result);
  check(*got);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
  const std::string text(fuzz::Bytes(data, size));
  const json first = json::parse(text, nullptr, false);
  Decode<mediasrv::MediaQueryResp>(text, first, [&](const mediasrv::MediaQueryResp& r) {
    const json& streams = Member(first, "streamInfo");
    const json& video = Member(streams, "video");
    FUZZ_CHECK(video.is_null() ? r.StreamInfo.Video.empty() : video.size() == r.StreamInfo.Video.size());
    for (size_t i = 0; i < r.StreamInfo.Video.size(); ++i) {
      const json& width = Member(video[i], "width");
      FUZZ_CHECK(width.is_null() ? r.StreamInfo.Video[i].Width == 0 : width.get<int64_t>() == r.StreamInfo.Video[i].Width);
    }
    const json& quality = Member(first, "quality");
    FUZZ_CHECK(quality.is_null() ? r.Quality.empty() : quality.size() == r.Quality.size());
  });
  Decode<mediasrv::GpuInfoResp>(text, first, [&](const mediasrv::GpuInfoResp& r) {
    const json& gpu = Member(first, "gpu");
    FUZZ_CHECK(gpu.is_null() ? r.Gpu.empty() : gpu.size() == r.Gpu.size());
    const json& sel = Member(first, "selectedSequence");
    FUZZ_CHECK(sel.is_null() ? r.SelectedSequence == 0 : sel.get<int64_t>() == r.SelectedSequence);
  });
  Decode<mediasrv::CpuInfoResp>(text, first, [&](const mediasrv::CpuInfoResp& r) {
    const json& allow = Member(Member(first, "cpu"), "allowDecoding");
    FUZZ_CHECK(allow.is_null() ? !r.Cpu.AllowDecoding : allow.get<bool>() == r.Cpu.AllowDecoding);
  });
  Decode<mediasrv::ExtractFrameListResp>(text, first, [](const mediasrv::ExtractFrameListResp&) {});
  Decode<mediasrv::BaseResp>(text, first, [&](const mediasrv::BaseResp& r) {
    const json& errnum = Member(first, "errno");
    FUZZ_CHECK(errnum.is_null() ? r.Errno == 0 : errnum.get<int64_t>() == r.Errno);
  });
  return 0;
}
