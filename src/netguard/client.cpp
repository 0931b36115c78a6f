// The guarded HTTP client on libcurl.
//
// Each hop of a request is planned here before curl sees it: the URL is
// checked, the host name resolved by us and every address judged, and the
// connection pinned to the first address (CURLOPT_RESOLVE), so curl has no
// name left to resolve on its own. The socket guard then checks the
// address curl is about to connect to against the pinned one: if anything
// made curl pick another address, no connection is opened. Redirects are
// never followed by curl; each one is a new hop through the same checks.

#include <curl/curl.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>
#include <stdexcept>

#include "core/strings.h"
#include "curl/easy.h"
#include "netguard/internal.h"
#include "netguard/netguard.h"

namespace pelora::netguard {

namespace {

using Clock = std::chrono::steady_clock;

// Why the client may not connect to `ip`, if it may not.
std::optional<core::Error> refusal(const ClientOptions& options, const IP& ip) {
  if (options.allowPrivate) {
    if (IsLinkLocalOrMetadata(ip)) return ErrLinkLocal;
    return std::nullopt;
  }
  if (!IsPublic(ip)) return ErrNotPublic;
  return std::nullopt;
}

// The whole request ran out of time: curl's limit or the context's deadline,
// whichever noticed first. It carries the deadline's identity, so a caller
// can tell a timeout from other failures.
core::Error requestTimedOut() {
  core::Error err("请求超时");
  err.Keep(core::ErrDeadlineExceeded);
  return err;
}

// A transport failure reduced to what it says about the receiver, without
// the addresses and ports of curl's own text.
std::string failureClass(CURLcode rc, long osErrno) {
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_HOST:
      return "无法解析主机名";
    case CURLE_COULDNT_CONNECT:
      switch (osErrno) {
        case ECONNREFUSED:
          return "连接被拒绝";
        case ETIMEDOUT:
          return "连接超时";
        case ENETUNREACH:
        case EHOSTUNREACH:
          return "网络不可达";
        default:
          return "无法建立连接";
      }
    case CURLE_SSL_CONNECT_ERROR:
      return "TLS 握手失败";
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
      return "证书校验失败";
    case CURLE_GOT_NOTHING:
      return "对方没有回复就断开了连接";
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_PARTIAL_FILE:
      return "连接中断";
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    // The scheme was checked before the request: this is a reply without an
    // HTTP status line (curl takes it for HTTP/0.9 and refuses it).
    case CURLE_UNSUPPORTED_PROTOCOL:
      return "对方的回复不是 HTTP";
    default:
      return "传输失败";
  }
}

// "host:port:address", with an IPv6 address in brackets. Built by appending:
// g++ 12 at -O2 takes `"[" + std::string` for an overlapping copy
// (-Wrestrict, a false positive).
std::string resolveEntry(const URL& url, const IP& ip) {
  std::string entry = url.host;
  entry.append(":").append(std::to_string(url.port)).append(":");
  if (ip.v6) {
    entry.append("[").append(ip.String()).append("]");
  } else {
    entry.append(ip.String());
  }
  return entry;
}

bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The address a hop connects to: the literal itself, or the first of the
// host name's addresses once every one of them passed.
core::Result<IP> pin(const ClientOptions& options, const core::Context& ctx, const URL& url) {
  if (auto literal = ParseIP(url.host)) {
    if (auto refused = refusal(options, *literal)) return core::Fail(*refused);
    return *literal;
  }
  const core::Context lookupCtx = ctx.WithTimeout(options.connectLimit);
  auto ips = options.resolve ? options.resolve(lookupCtx, url.host) : SystemResolve(lookupCtx, url.host);
  if (!ips) {
    if (options.shortErrors && !ctx.Done()) return core::Fail(core::Error("无法解析主机名"));
    return core::Fail(ips.error().Wrap("解析域名失败"));
  }
  if (ips->empty()) return core::Fail(core::Error("域名没有解析到任何地址"));
  for (const IP& ip : *ips) {
    if (auto refused = refusal(options, ip)) return core::Fail(*refused);
  }
  return ips->front();
}

struct HopResult {
  Response response;
  std::string location;  // the absolute redirect target, if any
};

core::Result<HopResult> perform(const ClientOptions& options, const core::Context& ctx, const URL& url, const IP& ip,
                                const Request& req) {
  curl::Easy easy;
  if (!easy) throw std::runtime_error("curl handle could not be made");
  easy.SetURL(url.text);
  easy.SetMethod(req.method);
  easy.SetBody(req.body);
  for (const std::string& line : req.headers) easy.AddHeader(line);
  if (!ParseIP(url.host)) easy.AddResolve(resolveEntry(url, ip));
  easy.CollectBody(req.maxBody, curl::Overflow::kTruncate);

  long limitMs = 1;
  if (auto deadline = ctx.Deadline()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now());
    limitMs = std::max<long>(1, static_cast<long>(left.count()));
  }
  easy.SetTimeouts(options.connectLimit + options.tlsLimit, std::chrono::milliseconds(limitMs));

  easy.SetConnectGuard([&options, &ip](const sockaddr* address) -> std::optional<core::Error> {
    const std::optional<IP> connecting = internal::FromSockaddr(address);
    // Another address than the pinned one means curl found its own way to
    // the host; that address was never judged, so nothing is opened.
    if (!connecting || *connecting != ip) return ErrNotPublic;
    return refusal(options, *connecting);
  });

  // The connection and handshake bounds, judged between polls. curl's own
  // connect limit covers TCP and TLS together, so the two phases get a
  // bound each here, with curl's as the backstop of both.
  const bool tls = url.scheme == "https";
  const Clock::time_point start = Clock::now();
  std::optional<Clock::time_point> connectedAt;  // when TCP was seen connected
  easy.SetWatch(std::chrono::milliseconds(50), [&]() -> std::optional<core::Error> {
    const auto now = Clock::now();
    if (!connectedAt) {
      if (easy.Connected()) {
        connectedAt = now;
      } else if (now - start > options.connectLimit) {
        return core::Error("连接超时");
      }
    }
    if (!tls || !connectedAt) return std::nullopt;
    if (!easy.TlsDone() && now - *connectedAt > options.tlsLimit) return core::Error("TLS 握手超时");
    return std::nullopt;
  });

  if (core::Status done = easy.Perform(ctx); !done) {
    const core::Error& err = done.error();
    if (easy.Code() == CURLE_OK) {  // ended on this side: the guard, a phase bound or the context
      if (err.Is(core::ErrDeadlineExceeded)) return core::Fail(requestTimedOut());
      return core::Fail(err);
    }
    const auto rc = static_cast<CURLcode>(easy.Code());
    if (ctx.Done() && !ctx.Err()->Is(core::ErrDeadlineExceeded)) return core::Fail(ctx.ErrOrCanceled());
    if (rc == CURLE_OPERATION_TIMEDOUT || ctx.Done()) return core::Fail(requestTimedOut());
    if (options.shortErrors) return core::Fail(core::Error(failureClass(rc, easy.OsErrno())));
    return core::Fail(err);
  }
  HopResult out;
  out.response.truncated = easy.Truncated();
  out.response.body = easy.TakeBody();
  out.response.status = static_cast<int>(easy.Status());
  if (isRedirect(out.response.status)) out.location = easy.RedirectURL();
  return out;
}

}  // namespace

core::Result<Response> Client::Do(const core::Context& parent, Request req) const {
  const core::Context ctx = parent.WithTimeout(options_.timeout);
  // The first address is the caller's (a receiver may be private by
  // choice); every redirect target must pass Validate whatever the mode.
  auto url = options_.allowPrivate ? ParseURL(req.url) : Validate(req.url);
  for (int redirects = 0;; ++redirects) {
    if (!url) return core::Fail(url.error());
    auto ip = pin(options_, ctx, *url);
    if (!ip) return core::Fail(ip.error());
    auto hop = perform(options_, ctx, *url, *ip, req);
    if (!hop) return core::Fail(hop.error());
    if (hop->location.empty() || !options_.followRedirects) return std::move(hop->response);
    if (redirects >= options_.maxRedirects) return core::Fail(core::Error(options_.tooManyRedirects));
    // As browsers do: 301, 302 and 303 turn a request with a body into a
    // plain GET; 307 and 308 repeat it as it was.
    const int status = hop->response.status;
    if (status != 307 && status != 308 && req.method != "GET" && req.method != "HEAD") {
      req.method = "GET";
      req.body.clear();
      std::erase_if(req.headers, [](const std::string& line) {
        const std::string name = core::ToLower(line.substr(0, line.find(':')));
        return name == "content-type" || name == "content-length";
      });
    }
    url = Validate(hop->location);
  }
}

}  // namespace pelora::netguard
