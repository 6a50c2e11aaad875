#include "output.h"

#include "inferclient/json_body.h"

namespace vesk_call {
namespace {

using nlohmann::json;

std::string Line(const json& value) {
  auto text = aimanager::MarshalBody(value);
  // Only a NaN or an infinity in a result fails; report it in place of the result.
  if (!text) return ErrorLine(text.error().Text());
  return *text + "\n";
}

}  // namespace

std::string OutcomeLine(const Outcome& outcome) {
  if (outcome) return Line({{"result", *outcome}});
  json error = {{"text", outcome.error().Text()}};
  if (const auto* biz = outcome.error().Biz()) error["code"] = biz->Code;
  return Line({{"error", error}});
}

std::string ErrorLine(const std::string& text) { return Line({{"error", {{"text", text}}}}); }

}  // namespace vesk_call
