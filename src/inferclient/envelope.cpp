#include "inferclient/envelope.h"

#include <charconv>
#include <limits>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <type_traits>

#include "hubutils/jsondecode/decode.h"
#include "hubutils/jsondecode/plain_parse.h"

namespace aimanager {

namespace jd = hubutils::jsondecode;
using hubmodel::Error;
using hubmodel::Fail;
using jd::ExpectObject;
using jd::Field;
using jd::Json;
using jd::NullItems;
using nlohmann::json;

// The records, found by argument-dependent lookup: each present member must
// have its type, a null list item included.
void Value(const Json& v, GPU& r) {
  ExpectObject(v);
  Field(v, "id", r.Id);
  Field(v, "name", r.Name);
}
void Value(const Json& v, ModelOption& r) {
  ExpectObject(v);
  Field(v, "name", r.Name);
  Field(v, "size", r.Size);
  Field(v, "available", r.Available);
}
void Value(const Json& v, EmbeddingEntry& r) {
  ExpectObject(v);
  Field(v, "embedding", r.Embedding, NullItems::kStrict);
  Field(v, "bbox", r.Bbox, NullItems::kStrict);
  Field(v, "gender", r.Gender);
  Field(v, "age", r.Age);
}
void Value(const Json& v, SettingResp& r) {
  ExpectObject(v);
  Field(v, "dataVol", r.DataVol);
  Field(v, "gpuId", r.GpuId);
}
void Value(const Json& v, GPUsResp& r) {
  ExpectObject(v);
  Field(v, "list", r.List, NullItems::kStrict);
}
void Value(const Json& v, ValidateGPUResp& r) {
  ExpectObject(v);
  Field(v, "available", r.Available);
}
void Value(const Json& v, RequirementCheckResp& r) {
  ExpectObject(v);
  Field(v, "cpu", r.Cpu);
  Field(v, "cpuRequirement", r.CpuRequirement);
  Field(v, "cpuPassed", r.CpuPassed);
  Field(v, "memory", r.Memory);
  Field(v, "memoryRequirement", r.MemoryRequirement);
  Field(v, "memoryPassed", r.MemoryPassed);
  Field(v, "passed", r.Passed);
}
void Value(const Json& v, InstallFaceOptionsResp& r) {
  ExpectObject(v);
  Field(v, "models", r.Models, NullItems::kStrict);
}
void Value(const Json& v, ProcessStatusResp& r) {
  ExpectObject(v);
  Field(v, "processing", r.Processing);
  Field(v, "percentage", r.Percentage);
  Field(v, "completed", r.Completed);
  Field(v, "errorCode", r.ErrorCode);
  Field(v, "errorMsg", r.ErrorMsg);
  Field(v, "modelName", r.ModelName);
}
void Value(const Json& v, FaceDetectionResp& r) {
  ExpectObject(v);
  Field(v, "embeddingList", r.EmbeddingList, NullItems::kStrict);
}
void Value(const Json& v, Img2VecResp& r) {
  ExpectObject(v);
  Field(v, "embedding", r.Embedding, NullItems::kStrict);
}
void Value(const Json& v, ClusterClusterEmbeddingResp& r) {
  ExpectObject(v);
  Field(v, "requestId", r.RequestId);
}
void Value(const Json& v, ClusterRequestStateResp& r) {
  ExpectObject(v);
  Field(v, "running", r.Running);
}
void Value(const Json& v, ImageCompositionDetectionResp& r) {
  ExpectObject(v);
  Field(v, "composition", r.Composition);
}

void Value(const Json&, AnyData&) {}

namespace {

constexpr int kMaxDepth = jd::kPlainMaxDepth;

// The AI manager's own wording of a mismatch, the one its callers match on
// ("json: " first). All its integers are 64-bit and its numbers 32-bit.
std::string MismatchText(const jd::DecodeError& e) {
  const char* type = "object";
  switch (e.Wanted()) {
    case jd::Want::kText: type = "text"; break;
    case jd::Want::kBool: type = "bool"; break;
    case jd::Want::kInteger:
    case jd::Want::kUnsigned:
    case jd::Want::kSmallerInteger: type = "int64"; break;
    case jd::Want::kNumber: type = "float32"; break;
    case jd::Want::kList: type = e.Item() == jd::Want::kNumber ? "[]float32" : "array"; break;
    case jd::Want::kObject: break;
  }
  return "json: cannot decode " + e.Got() + " into field \"" + e.Key() + "\" of type " + type;
}

// Bodies nest a few levels; anything deeper is not an answer of the service.
class TooDeep : public std::runtime_error {
 public:
  TooDeep() : std::runtime_error("json: nesting deeper than " + std::to_string(kMaxDepth)) {}
};

// nlohmann's parser (with the depth callback, slower still) only for a body
// the plain reader does not take.
json Parse(std::string_view body) {
  if (auto plain = jd::ParsePlain(body)) return std::move(*plain);
  return json::parse(body, [](int depth, json::parse_event_t, json&) {
    if (depth > kMaxDepth) throw TooDeep();
    return true;
  });
}

// The numbers of a list of numbers with fractions or exponents, as the
// general decoder reads them into floats (the nearest float to the number's
// double). An integer item is left to it: "-0" is +0 there.
bool ReadFloats(jd::PlainCursor& in, std::vector<float>& out) {
  if (!in.Take('[')) return false;
  if (in.Take(']')) return true;
  std::string_view token;
  bool integer = false;
  do {
    if (!in.TakeNumber(token, integer) || integer) return false;
    double d = 0;
    const char* const last = token.data() + token.size();
    if (auto r = std::from_chars(token.data(), last, d); r.ec != std::errc() || r.ptr != last) return false;
    out.push_back(static_cast<float>(d));
  } while (in.Take(','));
  return in.Take(']');
}

// Vector answers (an image's, a text's) are most of what the AI manager
// sends, hundreds of numbers each. Their usual body
// {"code":0,"msg":"…","data":{"embedding":[…]}} (members in any order, each
// once, plain JSON) is read straight into the record, without a JSON value
// in between. Anything else is left to the general decoder, which gives the
// same record for every body read here.
std::optional<Img2VecResp> ReadVectorAnswer(std::string_view body) {
  jd::PlainCursor in(body);
  Img2VecResp out;
  bool code = false, msg = false, data = false;
  std::string_view key, text;
  if (!in.Take('{')) return std::nullopt;
  do {
    if (!in.TakeText(key) || !in.Take(':')) return std::nullopt;
    if (key == "code" && !code) {
      bool integer = false;
      if (!in.TakeNumber(text, integer) || text != "0") return std::nullopt;
      code = true;
    } else if (key == "msg" && !msg) {
      if (!in.TakeText(text) && !in.TakeLiteral("null")) return std::nullopt;
      msg = true;
    } else if (key == "data" && !data) {
      if (!in.Take('{') || !in.TakeText(key) || key != "embedding" || !in.Take(':') ||
          !ReadFloats(in, out.Embedding) || !in.Take('}')) {
        return std::nullopt;
      }
      data = true;
    } else {
      return std::nullopt;
    }
  } while (in.Take(','));
  if (!in.Take('}') || !in.AtEnd() || !data) return std::nullopt;
  return out;
}

}  // namespace

template <class T>
Reply<T> DecodeEnvelope(std::string_view body) {
  if constexpr (std::is_same_v<T, Img2VecResp>) {
    if (auto direct = ReadVectorAnswer(body)) return std::optional<T>(std::move(*direct));
  }
  try {
    json env = Parse(body);
    struct Discarded {
      json& value;
      ~Discarded() { jd::Discard(value); }
    } discard{env};
    if (env.is_null()) return std::nullopt;
    if (!env.is_object()) jd::Mismatch(env, jd::Want::kObject, jd::Want::kObject, "envelope");
    int64_t code = 0;
    std::string msg;
    Field(env, "code", code);
    Field(env, "msg", msg);
    if (code != 0) {
      // A business code is 32-bit: a wider one cut down could read as 0, success.
      if (code < std::numeric_limits<int>::min() || code > std::numeric_limits<int>::max()) {
        return Fail(Error("json: cannot decode number " + std::to_string(code) + " into field \"code\" of type int32"));
      }
      return Fail(Error(hubmodel::bizerror::BizError{static_cast<int>(code), msg}));
    }
    auto data = env.find("data");
    if (data == env.end() || data->is_null()) return std::nullopt;
    T out{};
    Field(env, "data", out, NullItems::kStrict);
    return out;
  } catch (const jd::DecodeError& e) {
    return Fail(Error(MismatchText(e)));
  } catch (const TooDeep& e) {
    return Fail(Error(e.what()));
  } catch (const json::exception& e) {
    return Fail(Error(std::string("json: ") + e.what()));
  }
}

template Reply<SettingResp> DecodeEnvelope(std::string_view);
template Reply<GPUsResp> DecodeEnvelope(std::string_view);
template Reply<ValidateGPUResp> DecodeEnvelope(std::string_view);
template Reply<RequirementCheckResp> DecodeEnvelope(std::string_view);
template Reply<InstallFaceOptionsResp> DecodeEnvelope(std::string_view);
template Reply<ProcessStatusResp> DecodeEnvelope(std::string_view);
template Reply<FaceDetectionResp> DecodeEnvelope(std::string_view);
template Reply<Img2VecResp> DecodeEnvelope(std::string_view);
template Reply<ClusterClusterEmbeddingResp> DecodeEnvelope(std::string_view);
template Reply<ClusterRequestStateResp> DecodeEnvelope(std::string_view);
template Reply<ImageCompositionDetectionResp> DecodeEnvelope(std::string_view);
template Reply<std::string> DecodeEnvelope(std::string_view);
template Reply<AnyData> DecodeEnvelope(std::string_view);

}  // namespace aimanager
