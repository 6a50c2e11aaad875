/*
 * Turns a method call on a bus service into a request, sends it through a Caller and decodes the
 * reply. The call variants all end in CallUseRequestWithTimeout. ApplyPermission takes the same
 * path to the broker and fills the service registry, which NewRequest consults to choose the
 * request kind; it therefore has to run before system services are called.
 */
#include "vesk-rpc/client.h"

#include <unistd.h>

#include <locale.h>
#include <nlohmann/json.hpp>
#include <wctype.h>

#include "hubfmt/printf.h"
#include "vesk-rpc/internal/caller.h"
#include "vesk-rpc/internal/request/rpc_request.h"
#include "vesk-rpc/internal/response/rpc_response.h"
#include "vesk-rpc/internal/service/service_info.h"

namespace vrpc {
namespace {

constexpr std::string_view kAppIdPrefix = "com.vesk.";
constexpr size_t kAppKeyLength = 36;

// Decodes one UTF-8 sequence at `s[i]` and steps past it; -1 for a malformed one.
int32_t NextCodePoint(std::string_view s, size_t& i) {
  // Reads s[i] unchecked, so the caller must pass i below s.size(). The top bits of this byte tell
  // how many continuation bytes follow: 0xC3 0xA9 gives extra 1 and cp 3, then (3 << 6) | 0x29 =
  // 0xE9.
  auto c = static_cast<unsigned char>(s[i]);
  size_t extra;
  int32_t cp;
  if (c < 0x80) {
    extra = 0, cp = c;
  } else if ((c & 0xE0) == 0xC0) {
    extra = 1, cp = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    extra = 2, cp = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    extra = 3, cp = c & 0x07;
  } else {
    // A continuation byte without a lead byte, or a byte from 0xF8 up.
    return -1;
  }
  // The sequence is cut off by the end of the text.
  if (s.size() - i - 1 < extra) return -1;
  for (size_t k = 1; k <= extra; ++k) {
    auto cont = static_cast<unsigned char>(s[i + k]);
    if ((cont & 0xC0) != 0x80) return -1;
    cp = (cp << 6) | (cont & 0x3F);
  }
  // The smallest code point that needs each length. Longer spellings are refused: 0xC0 0xAF
  // decodes to 0x2F, which is below 0x80. Surrogates and values above 0x10FFFF are refused as
  // well.
  static constexpr int32_t kSmallest[] = {0, 0x80, 0x800, 0x10000};
  if (cp < kSmallest[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return -1;
  i += extra + 1;
  return cp;
}

bool IsLowerLetter(int32_t cp) {
  if (cp < 0x80) return cp >= 'a' && cp <= 'z';
  // Classification of the whole Unicode range; the process locale may be "C".
  static locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  // If the locale could not be created, every letter outside ASCII is refused; ASCII ids are
  // unaffected.
  return utf8 != static_cast<locale_t>(0) && iswlower_l(static_cast<wint_t>(cp), utf8) != 0;
}

// Digits and capitals are not accepted: "com.vesk.app1" fails at the "1". Malformed UTF-8 fails
// too.
bool ValidAppIdCharacters(std::string_view appId) {
  for (size_t i = 0; i < appId.size();) {
    int32_t cp = NextCodePoint(appId, i);
    if (cp < 0) return false;
    if (cp == '-' || cp == '.' || cp == '_') continue;
    if (!IsLowerLetter(cp)) return false;
  }
  return true;
}

}  // namespace

Client::Client(std::string appId, std::string appKey) : AppId(std::move(appId)), AppKey(std::move(appKey)) {}

hubmodel::Status Client::ApplyPermission(const std::vector<std::string>& serviceIds) {
  // These checks run before the broker is contacted, so a malformed id or key fails without a
  // connection.
  if (!std::string_view(AppId).starts_with(kAppIdPrefix)) {
    return hubmodel::Fail(hubmodel::Error(hubfmt::Sprintf("AppId missing prefix '%v'", kAppIdPrefix)));
  }
  if (!ValidAppIdCharacters(AppId)) return hubmodel::Fail(hubmodel::Error("AppId format error"));
  if (AppKey.size() != kAppKeyLength) return hubmodel::Fail(hubmodel::Error("AppKey format error"));

  nlohmann::ordered_json params;
  params["pid"] = static_cast<int64_t>(getpid());
  params["services"] = serviceIds;
  auto response = Call(vrpcsrv::kBrokerId, "apply", params);
  if (!response) return hubmodel::Fail(response.error());
  if ((*response)->Result() != "succ") {
    (*response)->Print();
    return hubmodel::Fail(hubmodel::Error("permission deny"));
  }
  // The reported services are stored before the count is checked, so they stay registered even
  // when too few arrived and this call fails.
  size_t received = vrpcsrv::HandleServiceInfo((*response)->Data());
  if (received < serviceIds.size()) {
    return hubmodel::Fail(hubmodel::Error(
        hubfmt::Sprintf("not all services ready, request:%v, received:%v", serviceIds.size(), received)));
  }
  return {};
}

hubmodel::Result<std::unique_ptr<Response>> Client::Call(std::string_view serviceId, std::string_view method,
                                                         const Params& params) {
  return CallWithTimeout(serviceId, method, params, kDefaultTimeoutSeconds);
}

hubmodel::Result<std::unique_ptr<Response>> Client::CallWithTimeout(std::string_view serviceId,
                                                                    std::string_view method, const Params& params,
                                                                    int seconds) {
  auto request = NewRequest(serviceId, method);
  return CallUseRequestWithTimeout(*request, params, seconds);
}

hubmodel::Result<std::unique_ptr<Response>> Client::CallUseRequest(Request& request, const Params& params) {
  return CallUseRequestWithTimeout(request, params, kDefaultTimeoutSeconds);
}

hubmodel::Result<std::unique_ptr<Response>> Client::CallUseRequestWithTimeout(Request& request, const Params& params,
                                                                              int seconds) {
  vrpcpacket::Payload payload;
  // The payload must match the packet kind: marshalled text for the JSON bus, the parameters
  // unchanged for a request that needs no marshalling.
  if (request.NeedMarshal()) {
    auto text = request.Marshal(params);
    if (!text) return hubmodel::Fail(text.error());
    payload = std::move(*text);
  } else {
    payload = params;
  }
  vrpcbase::Caller caller(AppId, AppKey);
  auto packet = caller.Call(request.ServiceId(), request.Method(), payload, seconds);
  if (!packet) return hubmodel::Fail(packet.error());
  auto response = NewResponse(std::move(*packet));
  // Only a reply that cannot be decoded becomes an error here; a decoded refusal reaches the
  // caller as a response.
  if (auto decoded = response->UnMarshal(); !decoded) return hubmodel::Fail(decoded.error());
  return response;
}

std::unique_ptr<Request> NewRequest(std::string_view serviceId, std::string_view method) {
  // The same zero test picks the packet kind in vrpcpacket::NewPacket; the two must agree, or a
  // packet would get the wrong sort of payload.
  if (vrpcsrv::GetServiceType(serviceId) != 0) {
    return std::make_unique<vrpcrequest::VeskSrvRequest>(serviceId, method);
  }
  return std::make_unique<vrpcrequest::RpcRequest>(serviceId, method);
}

}  // namespace vrpc
