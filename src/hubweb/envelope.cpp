#include "hubweb/envelope.h"

#include <nlohmann/json.hpp>

namespace hubweb {
namespace {

template <class J>
std::string Envelope(int code, std::string_view msg, const J& data) {
  // Written directly: building an object around `data` would copy it.
  constexpr auto kReplace = nlohmann::json::error_handler_t::replace;
  std::string out = "{\"code\":";
  out += std::to_string(code);
  out += ",\"msg\":";
  out += msg.empty() ? std::string("\"\"") : nlohmann::json(msg).dump(-1, ' ', false, kReplace);
  out += ",\"data\":";
  out += data.dump(-1, ' ', false, kReplace);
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

void SendEnvelope(Context& ctx, int code, std::string_view msg, const nlohmann::json& data) {
  ctx.Data(200, "application/json; charset=utf-8", EnvelopeJSON(code, msg, data));
}

void SendOrderedEnvelope(Context& ctx, int code, std::string_view msg, const nlohmann::ordered_json& data) {
  ctx.Data(200, "application/json; charset=utf-8", OrderedEnvelopeJSON(code, msg, data));
}

}  // namespace hubweb
