/*
 * Builds the envelope text by appending to one string: the opening with code and message, the data
 * value, then the closing brace. The Send functions finish that text before they touch the
 * response, so an exception while building it leaves the context unchanged.
 */
#include "hubweb/envelope.h"

#include <nlohmann/json.hpp>

namespace hubweb {
namespace {

// The envelope up to the value of data. Written directly: building an object
// around the data would copy it.
std::string Head(int code, std::string_view msg) {
  std::string out = "{\"code\":";
  out += std::to_string(code);
  out += ",\"msg\":";
  AppendJsonString(out, msg);
  out += ",\"data\":";
  return out;
}

template <class J>
std::string Envelope(int code, std::string_view msg, const J& data) {
  std::string out = Head(code, msg);
  // Indent -1 gives compact output, and the replace handler turns invalid UTF-8 into U+FFFD where
  // the default would throw.
  out += data.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  out += '}';
  return out;
}

}  // namespace

std::string EnvelopeJSON(int code, std::string_view msg, const nlohmann::json& data) {
  return Envelope(code, msg, data);
}

std::string OrderedEnvelopeJSON(int code, std::string_view msg, const nlohmann::ordered_json& data) {
  return Envelope(code, msg, data);
}

std::string WrittenEnvelopeJSON(int code, std::string_view msg, const std::function<void(JsonWriter&)>& data) {
  std::string out = Head(code, msg);
  JsonWriter w(out);
  // The callback has to write exactly one value; if it wrote none, the closing brace would
  // directly follow "data": and the text would not be JSON.
  data(w);
  out += '}';
  return out;
}

void SendEnvelope(Context& ctx, int code, std::string_view msg, const nlohmann::json& data) {
  ctx.Data(200, "application/json; charset=utf-8", EnvelopeJSON(code, msg, data));
}

void SendOrderedEnvelope(Context& ctx, int code, std::string_view msg, const nlohmann::ordered_json& data) {
  ctx.Data(200, "application/json; charset=utf-8", OrderedEnvelopeJSON(code, msg, data));
}

void SendWrittenEnvelope(Context& ctx, int code, std::string_view msg, const std::function<void(JsonWriter&)>& data) {
  ctx.Data(200, "application/json; charset=utf-8", WrittenEnvelopeJSON(code, msg, data));
}

}  // namespace hubweb
