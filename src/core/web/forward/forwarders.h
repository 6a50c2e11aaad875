#pragma once
// The two forwardings of the public engine: video streams to the media
// service, uploads to the appliance's local web server.

#include <memory>
#include <string>
#include <string_view>

#include "core/web/forward/reverse_proxy.h"
#include "hubweb/context.h"

namespace forward {

// The path prefix of the video stream route, cut off before the media service.
inline constexpr std::string_view kStreamPrefix = "/p/api/v1/video/decode/stream";

// Builds the process-wide media-service proxy: every connection goes to the
// unix socket `app.mediasrv.socket` (read here, once), pooled with the
// periods "mediasrv-idle-conn" (300 s) and "mediasrv-dial" (30 s). Requests
// go out with the path after the first kStreamPrefix in theirs ("/" when
// nothing follows; unchanged when the prefix is absent) and their query.
// Called once by the process entry during start-up; a later call replaces
// the proxy.
void InitMediaServiceProxy();

// The proxy InitMediaServiceProxy made; null before it. Thread-safe; a
// caller keeps the proxy alive for as long as it holds the pointer.
std::shared_ptr<const ReverseProxy> MediaServiceProxy();

// Forgets the proxy, as before InitMediaServiceProxy. For tests.
void ResetMediaServiceProxyForTest();

// Where uploads go: plain HTTP to the local host, default port 80.
inline constexpr std::string_view kUploadTarget = "http://localhost/upload";

// The handler of POST "/upload". `target` ("http://host[:port][/base]") is
// parsed here; each request goes to its host with the path base + "/" +
// request path ("/upload/upload" for the default), the query kept, and the
// headers X-Forwarded-Host (the request's Host) and X-Origin-Host (the
// target's host as written, "localhost" for the default) set. Connections
// are pooled with the periods "upload-idle-conn" (300 s) and "upload-dial"
// (30 s). A target that cannot be parsed is logged as "parse url error: ..."
// and throws std::runtime_error, which ends the start-up.
hubweb::Handler NewUploadForwarder(std::string_view target = kUploadTarget);

}  // namespace forward
