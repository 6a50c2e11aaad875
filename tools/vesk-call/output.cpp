#include "output.h"

#include "inferclient/json_body.h"

namespace vesk_call {

using nlohmann::json;

std::string JsonLine(const json& value) {
  auto text = aimanager::MarshalBody(value);
  // Only a NaN or an infinity in a result fails; report it in place of the result.
  if (!text) return ErrorLine(text.error().Text());
  return *text + "\n";
}

std::string OutcomeLine(const Outcome& outcome) {
  if (outcome) return JsonLine({{"result", *outcome}});
  json error = {{"text", outcome.error().Text()}};
  if (const auto* biz = outcome.error().Biz()) error["code"] = biz->Code;
  return JsonLine({{"error", error}});
}

std::string ErrorLine(const std::string& text) { return JsonLine({{"error", {{"text", text}}}}); }

}  // namespace vesk_call
