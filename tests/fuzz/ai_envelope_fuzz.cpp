// The AI manager's answer bodies: outside input from the peer's socket. A
// decode that succeeds holds exactly the body's values; every failure is a
// business error with the body's own code and message, or a "json: " error.
// The first byte picks the reply type.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "fuzz_check.h"
#include "hubutils/jsondecode/decode.h"
#include "inferclient/envelope.h"

namespace {

using hubutils::jsondecode::Member;
using nlohmann::json;

// In this helper and the three scalar ones below, JSON null stands for the zero value: empty text,
// 0 or false. Otherwise the JSON type must match too, so the number 5 does not pass for the text
// "5".
bool SameText(const json& j, const std::string& got) { return j.is_null() ? got.empty() : j == got; }
// The integer test comes first because nlohmann compares across number types: without it a body
// value of 2.0 would equal a decoded 2.
bool SameInt(const json& j, int64_t got) { return j.is_null() ? got == 0 : j.is_number_integer() && j == got; }
bool SameBool(const json& j, bool got) { return j.is_null() ? !got : j.is_boolean() && j == got; }
bool SameFloat(const json& j, float got) {
  // The body's number is narrowed to float before comparing. 0.1 parsed as a double differs from
  // 0.1f widened to double, so a direct comparison would reject a correct decode.
  return j.is_null() ? got == 0 : j.is_number() && static_cast<float>(j.get<double>()) == got;
}
bool SameFloats(const json& j, const std::vector<float>& got) {
  if (j.is_null()) return got.empty();
  // Equal sizes are settled here, which keeps j[i] in range in the loop.
  if (!j.is_array() || j.size() != got.size()) return false;
  for (size_t i = 0; i < got.size(); ++i) {
    // SameFloat takes null as 0, but a null inside an array is no valid element: [null] must not
    // have decoded to {0.0f}.
    if (!SameFloat(j[i], got[i]) || j[i].is_null()) return false;
  }
  return true;
}

void Check(const json& data, const aimanager::FaceDetectionResp& r) {
  const json& list = Member(data, "embeddingList");
  if (list.is_null()) {
    FUZZ_CHECK(r.EmbeddingList.empty());
    return;
  }
  // The loop indexes both lists by the JSON list's size, so the sizes must agree before the first
  // access.
  FUZZ_CHECK(list.is_array() && list.size() == r.EmbeddingList.size());
  for (size_t i = 0; i < list.size(); ++i) {
    const aimanager::EmbeddingEntry& e = r.EmbeddingList[i];
    FUZZ_CHECK(list[i].is_object());
    FUZZ_CHECK(SameFloats(Member(list[i], "embedding"), e.Embedding));
    FUZZ_CHECK(SameFloats(Member(list[i], "bbox"), e.Bbox));
    FUZZ_CHECK(SameInt(Member(list[i], "gender"), e.Gender));
    FUZZ_CHECK(SameInt(Member(list[i], "age"), e.Age));
  }
}

void Check(const json& data, const aimanager::ProcessStatusResp& r) {
  FUZZ_CHECK(SameText(Member(data, "processing"), r.Processing));
  FUZZ_CHECK(SameFloat(Member(data, "percentage"), r.Percentage));
  FUZZ_CHECK(SameBool(Member(data, "completed"), r.Completed));
  FUZZ_CHECK(SameInt(Member(data, "errorCode"), r.ErrorCode));
  FUZZ_CHECK(SameText(Member(data, "errorMsg"), r.ErrorMsg));
  FUZZ_CHECK(SameText(Member(data, "modelName"), r.ModelName));
}

void Check(const json& data, const aimanager::SettingResp& r) {
  const json& vol = Member(data, "dataVol");
  // DataVol keeps "not set" apart from zero: null must leave it unset, while a body value of 0
  // must give a set DataVol holding 0.
  FUZZ_CHECK(vol.is_null() ? !r.DataVol : r.DataVol && SameInt(vol, *r.DataVol));
  FUZZ_CHECK(SameText(Member(data, "gpuId"), r.GpuId));
}

void Check(const json& data, const aimanager::InstallFaceOptionsResp& r) {
  const json& models = Member(data, "models");
  // With null models the decoded list must be empty, so the loop below runs zero times and never
  // indexes into null.
  FUZZ_CHECK(models.is_null() ? r.Models.empty() : models.is_array() && models.size() == r.Models.size());
  for (size_t i = 0; i < r.Models.size(); ++i) {
    FUZZ_CHECK(models[i].is_object());
    FUZZ_CHECK(SameText(Member(models[i], "name"), r.Models[i].Name));
    FUZZ_CHECK(SameText(Member(models[i], "size"), r.Models[i].Size));
    FUZZ_CHECK(SameBool(Member(models[i], "available"), r.Models[i].Available));
  }
}

// Run calls this only for data that is not null, so plain equality is enough and null needs no
// case of its own.
void Check(const json& data, const std::string& r) { FUZZ_CHECK(data == r); }

// The deepest nesting of `text` as the parser sees it; -1 when it is no JSON.
int Depth(const std::string& text) {
  int deepest = 0;
  // The callback runs during parsing and records the greatest depth it is given. The final false
  // turns exceptions off, so bad text gives a discarded result instead of a throw.
  json j = json::parse(
      text,
      [&](int depth, json::parse_event_t, json&) {
        deepest = std::max(deepest, depth);
        return false;  // keep nothing: only the depth is wanted
      },
      false);
  // -1 needs both a discarded result and a refusal by accept(), which reads the text without the
  // callback. Valid text gives 0 or more, as deepest starts at 0.
  return j.is_discarded() && !json::accept(text) ? -1 : deepest;
}

template <class T>
void Run(const std::string& body) {
  auto got = aimanager::DecodeEnvelope<T>(body);
  const int depth = Depth(body);
  // Text that is no JSON, or that nests beyond 64, must be refused with a "json: " error and never
  // be reported as a business error.
  if (depth < 0 || depth > 64) {
    FUZZ_CHECK(!got && got.error().Biz() == nullptr && got.error().Text().starts_with("json: "));
    return;
  }
  // This parse may use the throwing form, because Depth has already found the text to be valid
  // JSON.
  const json env = json::parse(body);
  if (!got) {
    if (const auto* biz = got.error().Biz()) {
      FUZZ_CHECK(env.is_object());
      const json& code = Member(env, "code");
      // A business error needs a nonzero integer code in the body; code 0 must never produce one.
      FUZZ_CHECK(code.is_number_integer() && code != 0 && code == biz->Code);
      FUZZ_CHECK(SameText(Member(env, "msg"), biz->Message));
    } else {
      FUZZ_CHECK(got.error().Text().starts_with("json: "));
    }
    return;
  }
  // A success: no envelope, no data, or data of its type, with code 0.
  FUZZ_CHECK(env.is_null() || env.is_object());
  FUZZ_CHECK(SameInt(Member(env, "code"), 0));
  const json& data = Member(env, "data");
  // got holds an optional inside a result: the outer level says that decoding worked, the inner
  // one that data was there. Null data is therefore a success without a value, and Check is
  // skipped.
  FUZZ_CHECK(got->has_value() == !data.is_null());
  if (*got) Check(data, **got);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
  if (size == 0) return 0;
  std::string body(fuzz::Bytes(data + 1, size - 1));
  // The selector byte is not part of the body. A first byte of 7 gives 7 % 5 = 2, so the rest is
  // decoded as a SettingResp.
  switch (data[0] % 5) {
    case 0: Run<aimanager::FaceDetectionResp>(body); break;
    case 1: Run<aimanager::ProcessStatusResp>(body); break;
    case 2: Run<aimanager::SettingResp>(body); break;
    case 3: Run<aimanager::InstallFaceOptionsResp>(body); break;
    default: Run<std::string>(body); break;
  }
  return 0;
}
