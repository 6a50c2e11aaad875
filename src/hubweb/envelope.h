#pragma once
// The response envelope {"code", "msg", "data"} (hubmodel::ApiResult) as
// every JSON answer of the API carries it.

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include <functional>

#include "hubweb/context.h"
#include "hubweb/json_writer.h"

namespace hubweb {

// The envelope's JSON text, keys in the order code, msg, data. The objects
// of a json `data` come out with sorted keys; OrderedEnvelopeJSON keeps them
// in the order written (views whose clients know their key order).
std::string EnvelopeJSON(int code, std::string_view msg, const nlohmann::json& data);
std::string OrderedEnvelopeJSON(int code, std::string_view msg, const nlohmann::ordered_json& data);
// The same with the value of data written by `data` (one JSON value), for
// views written straight to text.
std::string WrittenEnvelopeJSON(int code, std::string_view msg, const std::function<void(JsonWriter&)>& data);

// Answers the envelope with status 200 and "application/json; charset=utf-8".
// When an answer was begun already, the envelope's bytes follow it.
void SendEnvelope(Context& ctx, int code, std::string_view msg, const nlohmann::json& data);
void SendOrderedEnvelope(Context& ctx, int code, std::string_view msg, const nlohmann::ordered_json& data);
void SendWrittenEnvelope(Context& ctx, int code, std::string_view msg, const std::function<void(JsonWriter&)>& data);

}  // namespace hubweb
