/*
 * Wraps the remaining chain in a try block and maps each kind of thrown value to a code and
 * message for the envelope. Only handlers reached through this Next call are covered, so
 * middleware placed earlier in the chain is not.
 */
#include "hubweb/exception_handler.h"

#include <exception>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "hublog/log.h"
#include "hubmodel/bizerror/bizerror.h"
#include "hubmodel/error.h"
#include "hubweb/envelope.h"
#include "hubweb/request_logger.h"
#include "hubweb/status.h"

namespace hubweb {
namespace {

constexpr std::string_view kSystemBusy = "System busy, please retry later.";

void Answer(Context& ctx, int code, std::string_view msg) {
  ctx.Abort();
  SendEnvelope(ctx, code, msg, nullptr);
}

// The HTTP status named by an error text that is only a decimal number.
int KnownStatus(std::string_view text) {
  // Three digits at most keep the sum small: "404" grows as 4, 40, 404. Zero means that the text
  // names no status.
  if (text.empty() || text.size() > 3) return 0;
  int code = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    code = code * 10 + (c - '0');
  }
  return StatusText(code).empty() ? 0 : code;
}

void AnswerError(Context& ctx, std::string_view text) {
  if (int code = KnownStatus(text)) {
    Answer(ctx, code, StatusText(code));
    return;
  }
  hublog::WithError(text).Errorf("handler failed, uri: %s", LogTarget(ctx.Target()));
  Answer(ctx, 1001, kSystemBusy);
}

}  // namespace

void ExceptionHandler(Context& ctx) {
  try {
    ctx.Next();
  } catch (const hubmodel::bizerror::BizError& e) {
    Answer(ctx, e.Code, e.Message);
  } catch (const hubmodel::bizerror::BizError* e) {
    if (e) {
      Answer(ctx, e->Code, e->Message);
    } else {
      Answer(ctx, 1001, kSystemBusy);
    }
  } catch (const hubmodel::Error& e) {
    if (const auto* biz = e.Biz()) {
      Answer(ctx, biz->Code, biz->Message);
    } else {
      AnswerError(ctx, e.Text());
    }
  } catch (const std::string& text) {
    // Thrown strings skip the status lookup: "404" as a string answers 1001 with "404", but as a
    // std::exception text it answers 404 with "Not Found".
    Answer(ctx, 1001, text);
  } catch (const char* text) {
    Answer(ctx, 1001, text ? text : "");
  } catch (const std::exception& e) {
    AnswerError(ctx, e.what());
  } catch (...) {
    Answer(ctx, 1001, kSystemBusy);
  }
}

}  // namespace hubweb
