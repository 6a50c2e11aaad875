/*
 * Small independent helpers that turn caught exceptions into logged errors, encode JSON leniently
 * and complete text endings.
 */
#include "core/common/common.h"

#include <nlohmann/json.hpp>

#include "hublog/log.h"
#include "hublog/stack_trace.h"
#include "hubmodel/failure.h"

namespace common {

namespace {

constexpr size_t kMaxStackBytes = 2048;

}  // namespace

std::optional<hubmodel::Error> ErrFromRecover(std::exception_ptr caught) {
  if (!caught) return std::nullopt;
  hubmodel::Error err = hubmodel::DescribeFailure(caught).error;
  // The throw has already unwound when a handler calls this, so the trace shows the catching side,
  // not the throwing one.
  std::string stack = hublog::CurrentStackTrace();
  if (stack.size() > kMaxStackBytes) stack.resize(kMaxStackBytes);
  hublog::Errorf("ErrFromRecover error : %s\nStack trace:\n%s", err.Text(), stack);
  return err;
}

std::string ToJson(const nlohmann::json& value) {
  try {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (const nlohmann::json::exception&) {
    return "";
  }
}

std::string EnsureSuffix(std::string_view text, std::string_view suffix) {
  std::string out(text);
  // An empty suffix always matches, leaving the text unchanged.
  if (!text.ends_with(suffix)) out += suffix;
  return out;
}

}  // namespace common
