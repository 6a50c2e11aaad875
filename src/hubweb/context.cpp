/*
 * Carries one HTTP request and its answer between the handlers and the Exchange that does the
 * reading and sending. The query is parsed on first use, and the body is either gathered whole or
 * read piece by piece. Header and status calls collect state until WriteHeader freezes it; Write
 * then holds body bytes back until they pass a threshold, Flush is called or Finish ends the
 * answer. At that point Commit picks the body framing and sends the head, and later writes go
 * straight out. Finish must come after the handler chain, since it completes the body and tells
 * whether the connection can be used again.
 */
#include "hubweb/context.h"


#include <algorithm>
#include <array>
#include <charconv>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "hubweb/exchange.h"
#include "hubweb/router.h"
#include "hubweb/status.h"
#include "hubutils/strings/ascii.h"

namespace hubweb {
namespace {

using hubutils::strings::EqualFold;

// Pending bytes beyond this start streaming the body.
constexpr size_t kStreamThreshold = 64 * 1024;

// HTTP gives these statuses no body, so Write drops the bytes and Commit sends neither a length
// nor a chunked header for them.
bool Bodyless(int status) { return (status >= 100 && status < 200) || status == 204 || status == 304; }

// Header text never carries a line break: it would split the head.
void AppendHeaderText(std::string& out, std::string_view text) {
  // Cleaning starts at the appended part, because `out` may already hold the line breaks that end
  // earlier header lines. "a\r\nb" becomes "a", two spaces, "b".
  size_t start = out.size();
  out.append(text);
  if (text.find('\r') != std::string_view::npos || text.find('\n') != std::string_view::npos) {
    std::replace_if(
        out.begin() + static_cast<std::ptrdiff_t>(start), out.end(), [](char c) { return c == '\r' || c == '\n'; },
        ' ');
  }
}

// 24 characters hold the 20 decimal digits of the largest uint64_t, and fewer in hex, so the
// result's error code is not tested. A base such as 2 would need up to 64.
void AppendNumber(std::string& out, uint64_t n, int base = 10) {
  std::array<char, 24> buf;
  auto r = std::to_chars(buf.data(), buf.data() + buf.size(), n, base);
  out.append(buf.data(), r.ptr);
}

}  // namespace

Context::Context(Exchange& exchange, RequestLine line)
    : ex_(&exchange),
      method_(line.method),
      target_(line.target),
      path_(std::move(line.path)),
      version_(line.version),
      keep_alive_(line.keep_alive),
      body_limit_(kDefaultBodyLimit) {
  // find gives npos when there is no '?', and min turns that into the full length. "/a?x=1" gives
  // 2, and so does "/a".
  raw_path_len_ = std::min(target_.find('?'), target_.size());
  head_ = method_ == "HEAD";
}

// ---- request ----

std::string_view Context::RawPath() const { return target_.substr(0, raw_path_len_); }

// The +1 steps over the '?'. "/a?x=1" gives "x=1"; "/a?" gives an empty text, as does "/a", which
// returns early because there is nothing past the path.
std::string_view Context::RawQuery() const {
  if (raw_path_len_ >= target_.size()) return {};
  return target_.substr(raw_path_len_ + 1);
}

// Fills the cache query_ although the method is const, with no lock: even two const calls must not
// run at once on different threads.
const Values& Context::QueryValues() const {
  if (!query_) query_ = ParseQuery(RawQuery());
  return *query_;
}

// A missing name and an empty value both give empty text; GetQuery tells them apart.
std::string Context::Query(std::string_view name) const {
  const std::string* v = FirstValue(QueryValues(), name);
  return v ? *v : std::string();
}

std::optional<std::string> Context::GetQuery(std::string_view name) const {
  const std::string* v = FirstValue(QueryValues(), name);
  if (!v) return std::nullopt;
  return *v;
}

std::vector<std::string> Context::QueryArray(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : QueryValues()) {
    if (k == name) out.push_back(v);
  }
  return out;
}

bool Context::HasQuery(std::string_view name) const { return FirstValue(QueryValues(), name) != nullptr; }

std::string_view Context::Header(std::string_view name) const { return ex_->RequestHeader(name); }

std::vector<std::pair<std::string_view, std::string_view>> Context::Headers() const {
  std::vector<std::pair<std::string_view, std::string_view>> out;
  ex_->VisitRequestHeaders([&](std::string_view n, std::string_view v) { out.emplace_back(n, v); });
  return out;
}

// The first cookie with exactly this name wins; the header name ignores case, the cookie name does
// not. For b in `a=1; b="2"`, the part a=1 is skipped, the rest is trimmed, split at its first '='
// and unquoted to 2.
std::optional<std::string> Context::Cookie(std::string_view name) const {
  std::optional<std::string> found;
  ex_->VisitRequestHeaders([&](std::string_view n, std::string_view v) {
    if (found || !EqualFold(n, "Cookie")) return;
    while (!v.empty()) {
      size_t semi = v.find(';');
      std::string_view part = v.substr(0, semi);
      v = semi == std::string_view::npos ? std::string_view() : v.substr(semi + 1);
      while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
      while (!part.empty() && part.back() == ' ') part.remove_suffix(1);
      size_t eq = part.find('=');
      if (eq == std::string_view::npos || part.substr(0, eq) != name) continue;
      std::string_view value = part.substr(eq + 1);
      // The size test keeps a lone quote from counting as both the opening and the closing one.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      // A value that cannot be unescaped is returned as it was sent instead of being lost.
      found = QueryUnescape(value).value_or(std::string(value));
      return;
    }
  });
  return found;
}

std::string_view Context::Param(std::string_view name) const {
  for (const auto& [k, v] : params_) {
    if (k == name) return v;
  }
  return {};
}

const std::string& Context::FullPath() const {
  // Static, so that the returned reference outlives the call when no route path is set.
  static const std::string kNone;
  return full_path_ ? *full_path_ : kNone;
}

std::string_view Context::RemoteAddr() const { return ex_->RemoteAddr(); }

// Reads the body once and returns whether it was read completely; later calls repeat that outcome
// without touching the connection. If ReadBody has already taken some pieces, body_ receives just
// the remainder.
bool Context::LoadBody() {
  if (body_loaded_) return !body_error_;
  body_loaded_ = true;
  auto too_large = [this] {
    body_too_large_ = true;
    body_error_ = hubmodel::Error("request body is larger than " + std::to_string(body_limit_) + " bytes");
    return false;
  };
  // A declared length over the limit is refused before anything is read.
  if (std::string_view cl = Header("Content-Length"); !cl.empty()) {
    uint64_t n = 0;
    auto r = std::from_chars(cl.data(), cl.data() + cl.size(), n);
    // A length that is absent or not wholly a number is not judged here; the loop below then finds
    // the excess by counting.
    if (r.ec == std::errc() && r.ptr == cl.data() + cl.size() && n > body_limit_) return too_large();
  }
  char buf[64 * 1024];
  for (;;) {
    // One byte beyond the limit tells a body that is too large.
    uint64_t room = body_limit_ - body_.size();
    // With a limit of 10 and 8 bytes held, room is 2 and want is 3: getting 3 bytes proves the
    // body too large. With room 0 it still asks for one byte, to tell the end from an excess.
    size_t want = room >= sizeof buf ? sizeof buf : static_cast<size_t>(room) + 1;
    auto n = ex_->ReadBody(buf, want);
    if (!n) {
      // Kept apart from broken_, which Commit assigns anew from its own Send; Finish tests this
      // flag so that the connection is not reused.
      body_failed_ = true;
      broken_ = true;
      body_error_ = n.error();
      return false;
    }
    if (*n == 0) return true;
    if (*n > room) {
      body_.append(buf, static_cast<size_t>(room));
      return too_large();
    }
    body_.append(buf, *n);
  }
}

// The outcome of LoadBody is not returned: after a failure the text is whatever had been stored,
// possibly nothing, and the reason is in body_error_.
const std::string& Context::Body() {
  LoadBody();
  return body_;
}

hubmodel::Result<size_t> Context::ReadBody(char* dst, size_t capacity) {
  // A body already loaded is served from memory, continuing at body_read_pos_. A stored error is
  // reported once the held bytes are used up; a read with capacity 0 returns 0 without it.
  if (body_loaded_) {
    size_t n = std::min(capacity, body_.size() - body_read_pos_);
    std::copy_n(body_.data() + body_read_pos_, n, dst);
    body_read_pos_ += n;
    if (n == 0 && capacity > 0 && body_error_) return hubmodel::Fail(*body_error_);
    return n;
  }
  auto n = ex_->ReadBody(dst, capacity);
  if (!n) {
    body_failed_ = true;
    body_loaded_ = true;
    body_error_ = n.error();
    broken_ = true;
    return n;
  }
  // Marks the end, so that a later Body or LoadBody does not read the connection again; streamed
  // bytes were not kept in body_.
  if (*n == 0) body_loaded_ = true;
  return n;
}

// ---- values ----

void Context::Set(std::string key, std::any value) {
  // A key stays unique: setting it again replaces the value in place.
  for (auto& [k, v] : values_) {
    if (k == key) {
      v = std::move(value);
      return;
    }
  }
  values_.emplace_back(std::move(key), std::move(value));
}

// The pointer leads into values_, so do not hold it across a Set that may add a key.
const std::any* Context::Get(std::string_view key) const {
  for (const auto& [k, v] : values_) {
    if (k == key) return &v;
  }
  return nullptr;
}

// ---- chain ----

void Context::Next() {
  // A handler may call Next itself to run the rest before it continues. With three handlers, if
  // the first calls Next, the inner loop runs the other two and leaves index_ at 3; the outer loop
  // raises it to 4 and stops, so none runs twice.
  ++index_;
  while (index_ < chain_size_ && !aborted_) {
    chain_[index_](*this);
    ++index_;
  }
}

// Stops handlers that have not started; the running one continues to its return.
void Context::Abort() { aborted_ = true; }

void Context::AbortWithStatus(int code) {
  WriteHeader(code);
  Abort();
}

void Context::AbortConnection() {
  Abort();
  // Makes Flush and Finish return before they commit, so an answer still pending is never sent by
  // them.
  cut_ = true;
  broken_ = true;
}

// ---- response ----

void Context::SetHeader(std::string_view name, std::string_view value) {
  if (frozen_) return;
  DelHeader(name);
  AddHeader(name, value);
}

void Context::AddHeader(std::string_view name, std::string_view value) {
  if (frozen_) return;
  if (headers_.empty()) {
    headers_.reserve(8);
    header_text_.reserve(512);
  }
  // Lines are stored as offsets, since header_text_ may move as it grows. "Location" with "/a" has
  // name_size 8 and size 14, counting ": " and the line break; ResponseHeader finds the value at
  // offset + 10 with length 14 - 8 - 4 = 2.
  HeaderLine h;
  h.offset = static_cast<uint32_t>(header_text_.size());
  AppendHeaderText(header_text_, name);
  h.name_size = static_cast<uint32_t>(header_text_.size()) - h.offset;
  header_text_.append(": ");
  AppendHeaderText(header_text_, value);
  header_text_.append("\r\n");
  h.size = static_cast<uint32_t>(header_text_.size()) - h.offset;
  headers_.push_back(h);
}

void Context::DelHeader(std::string_view name) {
  if (frozen_) return;
  // The text of a removed line stays behind unused until the answer is sent.
  std::erase_if(headers_, [&](const HeaderLine& h) { return EqualFold(HeaderName(h), name); });
}

std::string_view Context::ResponseHeader(std::string_view name) const {
  for (const HeaderLine& h : headers_) {
    if (EqualFold(HeaderName(h), name)) {
      return std::string_view(header_text_).substr(h.offset + h.name_size + 2, h.size - h.name_size - 4);
    }
  }
  return {};
}

void Context::Status(int code) {
  // Checked before frozen_, so a bad code throws even when the status can no longer change.
  // Through WriteHeader it throws before the freeze, leaving the answer open.
  if (code < 100 || code > 999) throw std::invalid_argument("invalid HTTP status code " + std::to_string(code));
  if (!frozen_) status_ = code;
}

int Context::ResponseStatus() const { return status_ != 0 ? status_ : default_status_; }

void Context::WriteHeader(int code) {
  if (frozen_) return;
  Status(code);
  frozen_ = true;
}

void Context::String(int code, std::string_view text) { Data(code, "text/plain; charset=utf-8", text); }

void Context::JSON(int code, const nlohmann::json& value) {
  // Invalid UTF-8 in a text (a file name, say) must not fail the answer.
  Data(code, "application/json; charset=utf-8", value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

// A Content-Type set earlier is kept. Once the answer is frozen, code and type are ignored and the
// bytes are added to the body.
void Context::Data(int code, std::string_view content_type, std::string_view bytes) {
  if (!frozen_) {
    if (ResponseHeader("Content-Type").empty()) SetHeader("Content-Type", content_type);
    WriteHeader(code);
  }
  Write(bytes);
}

void Context::Redirect(int code, std::string_view location) {
  // Must precede WriteHeader, after which SetHeader does nothing.
  SetHeader("Location", location);
  WriteHeader(code);
}

bool Context::Write(std::string_view bytes) {
  if (!frozen_) WriteHeader(ResponseStatus());
  // Counted even when the bytes are dropped, because Commit takes the Content-Length of a HEAD
  // answer from this count.
  body_count_ += bytes.size();
  if (broken_) return false;
  if (!committed_) {
    if (head_ || Bodyless(status_)) return true;
    pending_.append(bytes);
    // Exactly 65536 pending bytes still wait, so Finish can send their length; one more starts
    // streaming.
    if (pending_.size() > kStreamThreshold) Commit(false);
    return !broken_;
  }
  return SendBody(bytes);
}

bool Context::Flush() {
  if (cut_) return false;
  if (!frozen_) WriteHeader(ResponseStatus());
  if (!committed_) Commit(false);
  return !broken_;
}

// Sends the head and what is pending. `whole`: the chain has ended, so the
// pending bytes are the whole body and its length is known.
void Context::Commit(bool whole) {
  // Write, Flush and Finish each test this flag before calling, so the head goes out once.
  committed_ = true;
  // A body left on the connection ends it after this answer; say so.
  if (!ex_->BodyComplete()) keep_alive_ = false;
  std::optional<uint64_t> explicit_length;
  if (std::string_view cl = ResponseHeader("Content-Length"); !cl.empty()) {
    uint64_t n = 0;
    auto r = std::from_chars(cl.data(), cl.data() + cl.size(), n);
    // A handler's length counts if the whole text is a number; "12a" is ignored. Either way the
    // header line itself is skipped below and written afresh.
    if (r.ec == std::errc() && r.ptr == cl.data() + cl.size()) explicit_length = n;
  }

  std::string head;
  head.reserve(128 + header_text_.size());
  head.append("HTTP/1.1 ");
  AppendNumber(head, static_cast<uint64_t>(status_));
  head.push_back(' ');
  head.append(StatusText(status_));
  head.append("\r\n");
  for (const HeaderLine& h : headers_) {
    // Framing is the server's: these come from the answer's shape below.
    std::string_view name = HeaderName(h);
    if (EqualFold(name, "Content-Length") || EqualFold(name, "Transfer-Encoding") || EqualFold(name, "Connection")) continue;
    head.append(header_text_, h.offset, h.size);
  }

  if (Bodyless(status_)) {
    framing_ = Framing::None;
  } else if (explicit_length || whole) {
    framing_ = Framing::Length;
    // Write stores nothing for HEAD, so pending_ is empty and body_count_ stands in: a handler
    // that wrote 5 bytes announces 5.
    declared_length_ = explicit_length ? *explicit_length : (head_ ? body_count_ : pending_.size());
    head.append("Content-Length: ");
    AppendNumber(head, declared_length_);
    head.append("\r\n");
    // The length is announced but no body follows; with None, Finish does not take the missing
    // bytes for a short answer.
    if (head_) framing_ = Framing::None;
  } else if (head_) {
    framing_ = Framing::None;
  } else if (version_ >= 11) {
    framing_ = Framing::Chunked;
    head.append("Transfer-Encoding: chunked\r\n");
  } else {
    // Without chunks or a length, the close marks the end of the body, so keep_alive_ must be off
    // before the Connection line is written.
    framing_ = Framing::UntilClose;
    keep_alive_ = false;
  }
  if (!keep_alive_) head.append("Connection: close\r\n");
  head.append("\r\n");

  if (framing_ == Framing::Length && pending_.size() <= declared_length_) {
    // Head and body in one write: the common small answer.
    std::string_view parts[2] = {head, pending_};
    broken_ = !ex_->Send(parts);
    sent_body_ = pending_.size();
  } else {
    std::string_view parts[1] = {head};
    broken_ = !ex_->Send(parts);
    // Reached by streamed answers and by bodies longer than the declared length; SendBody adds the
    // chunk framing or cuts the excess.
    if (!pending_.empty()) SendBody(pending_);
  }
  pending_.clear();
}

bool Context::SendBody(std::string_view bytes) {
  // Empty input must stop here: a chunk of size 0 would end a chunked body early.
  if (broken_ || bytes.empty()) return !broken_;
  switch (framing_) {
    case Framing::None: return true;
    case Framing::Length: {
      // Bytes beyond the declared length would corrupt the connection.
      uint64_t room = declared_length_ - sent_body_;
      // With 10 declared and 8 sent, a write of 5 sends 2 and drops 3, yet still reports success.
      if (bytes.size() > room) bytes = bytes.substr(0, room);
      if (bytes.empty()) return true;
      std::string_view parts[1] = {bytes};
      broken_ = !ex_->Send(parts);
      sent_body_ += bytes.size();
      return !broken_;
    }
    case Framing::Chunked: {
      std::string size;
      // Chunk sizes are hexadecimal: 300 bytes are announced as "12c".
      AppendNumber(size, bytes.size(), 16);
      size.append("\r\n");
      std::string_view parts[3] = {size, bytes, "\r\n"};
      broken_ = !ex_->Send(parts);
      return !broken_;
    }
    case Framing::UntilClose: {
      std::string_view parts[1] = {bytes};
      broken_ = !ex_->Send(parts);
      return !broken_;
    }
  }
  return !broken_;
}

bool Context::Finish() {
  if (cut_) return false;
  if (!committed_) {
    // The default text is for a request nobody answered; a handler that set a status itself, even
    // 404, keeps its empty body.
    if (!frozen_ && status_ == 0 && default_status_ == 404) {
      String(404, "404 page not found");
    } else if (!frozen_) {
      WriteHeader(ResponseStatus());
    }
    Commit(true);
  } else if (framing_ == Framing::Chunked && !broken_) {
    // The zero-size chunk and the empty line after it tell the client that the body is complete.
    std::string_view parts[1] = {"0\r\n\r\n"};
    broken_ = !ex_->Send(parts);
  }
  // A client waiting for bytes that will never come: end the connection.
  if (framing_ == Framing::Length && sent_body_ < declared_length_) broken_ = true;
  return !broken_ && keep_alive_ && framing_ != Framing::UntilClose && !body_failed_;
}

}  // namespace hubweb
