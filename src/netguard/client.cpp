// The guarded HTTP client on libcurl.
//
// Each hop of a request is planned here before curl sees it: the URL is
// checked, the host name resolved by us and every address judged, and the
// connection pinned to the first address (CURLOPT_RESOLVE), so curl has no
// name left to resolve on its own. The socket callback then checks the
// address curl is about to connect to against the pinned one: if anything
// made curl pick another address, no connection is opened. Redirects are
// never followed by curl; each one is a new hop through the same checks.

#include <curl/curl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>

#include "core/strings.h"
#include "netguard/internal.h"
#include "netguard/netguard.h"

namespace pelora::netguard {

namespace {

using EasyHandle = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;
using HeaderList = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;
using Clock = std::chrono::steady_clock;

// What the callbacks of one hop share with it.
struct Hop {
  const ClientOptions* options = nullptr;
  const core::Context* ctx = nullptr;
  CURL* easy = nullptr;
  IP pinned;
  bool tls = false;
  Clock::time_point start;
  curl_socket_t socket = CURL_SOCKET_BAD;        // the one socket curl opened
  std::optional<Clock::time_point> connectedAt;  // when TCP was seen connected
  std::size_t maxBody = 0;
  Response response;
  // Why a callback stopped the transfer, when it did.
  std::optional<core::Error> stopped;
};

// Why the client may not connect to `ip`, if it may not.
std::optional<core::Error> refusal(const ClientOptions& options, const IP& ip) {
  if (options.allowPrivate) {
    if (IsLinkLocalOrMetadata(ip)) return ErrLinkLocal;
    return std::nullopt;
  }
  if (!IsPublic(ip)) return ErrNotPublic;
  return std::nullopt;
}

curl_socket_t onOpenSocket(void* p, curlsocktype, curl_sockaddr* address) {
  auto* hop = static_cast<Hop*>(p);
  const std::optional<IP> ip = internal::FromSockaddr(&address->addr);
  // Another address than the pinned one means curl found its own way to
  // the host; that address was never judged, so nothing is opened.
  if (!ip || *ip != hop->pinned) {
    hop->stopped = ErrNotPublic;
    return CURL_SOCKET_BAD;
  }
  if (auto refused = refusal(*hop->options, *ip)) {
    hop->stopped = std::move(*refused);
    return CURL_SOCKET_BAD;
  }
  hop->socket = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  return hop->socket;
}

std::size_t onBody(char* data, std::size_t size, std::size_t n, void* p) {
  auto* hop = static_cast<Hop*>(p);
  const std::size_t len = size * n;
  const std::size_t room = hop->maxBody - hop->response.body.size();
  hop->response.body.append(data, std::min(room, len));
  if (len > room) {
    hop->response.truncated = true;
    return 0;  // stops the transfer; the caller judges what was read
  }
  return len;
}

// Cancellation, and the connection and handshake bounds, judged between
// polls. curl's own connect limit covers TCP and TLS together and its
// progress callback is not called while it connects, so the two phases get
// a bound each here, with curl's as the backstop of both.
std::optional<core::Error> overdue(Hop& hop) {
  if (hop.ctx->Done()) return hop.ctx->ErrOrCanceled();
  const auto now = Clock::now();
  if (!hop.connectedAt) {
    // curl reports its connect time only once TLS is up as well, so the
    // socket itself tells when TCP is done.
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    if (hop.socket >= 0 && ::getpeername(hop.socket, reinterpret_cast<sockaddr*>(&peer), &len) == 0) {
      hop.connectedAt = now;
    } else if (now - hop.start > hop.options->connectLimit) {
      return core::Error("连接超时");
    }
  }
  if (!hop.tls || !hop.connectedAt) return std::nullopt;
  curl_off_t handshakeUs = 0;
  curl_easy_getinfo(hop.easy, CURLINFO_APPCONNECT_TIME_T, &handshakeUs);
  if (handshakeUs == 0 && now - *hop.connectedAt > hop.options->tlsLimit) return core::Error("TLS 握手超时");
  return std::nullopt;
}

// Runs the transfer on a multi handle of its own, looking at the clock and
// the context at least every 50 ms.
CURLcode run(Hop& hop) {
  using MultiHandle = std::unique_ptr<CURLM, decltype(&curl_multi_cleanup)>;
  MultiHandle multi(curl_multi_init(), &curl_multi_cleanup);
  if (!multi) throw std::runtime_error("curl multi handle could not be made");
  curl_multi_add_handle(multi.get(), hop.easy);
  CURLcode result = CURLE_OK;
  for (;;) {
    int running = 0;
    if (CURLMcode mc = curl_multi_perform(multi.get(), &running); mc != CURLM_OK) {
      result = CURLE_SEND_ERROR;
      break;
    }
    if (running == 0) {
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi.get(), &left)) {
        if (msg->msg == CURLMSG_DONE) result = msg->data.result;
      }
      break;
    }
    if (auto why = overdue(hop)) {
      hop.stopped = std::move(why);
      result = CURLE_ABORTED_BY_CALLBACK;
      break;
    }
    curl_multi_poll(multi.get(), nullptr, 0, 50, nullptr);
  }
  curl_multi_remove_handle(multi.get(), hop.easy);
  return result;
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

std::string resolveEntry(const URL& url, const IP& ip) {
  const std::string address = ip.v6 ? "[" + ip.String() + "]" : ip.String();
  return url.host + ":" + std::to_string(url.port) + ":" + address;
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
  EasyHandle easy(curl_easy_init(), &curl_easy_cleanup);
  if (!easy) throw std::runtime_error("curl handle could not be made");
  CURL* h = easy.get();

  HeaderList headers(nullptr, &curl_slist_free_all);
  auto addHeader = [&headers](const std::string& line) {
    curl_slist* list = curl_slist_append(headers.get(), line.c_str());
    if (list == nullptr) throw std::bad_alloc();
    (void)headers.release();
    headers.reset(list);
  };
  for (const std::string& line : req.headers) addHeader(line);
  addHeader("Expect:");  // no 100-continue pause before a body
  HeaderList resolve(nullptr, &curl_slist_free_all);
  if (!ParseIP(url.host)) {
    resolve.reset(curl_slist_append(nullptr, resolveEntry(url, ip).c_str()));
    if (!resolve) throw std::bad_alloc();
  }

  long limitMs = 1;
  if (auto deadline = ctx.Deadline()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now());
    limitMs = std::max<long>(1, static_cast<long>(left.count()));
  }

  Hop hop;
  hop.options = &options;
  hop.ctx = &ctx;
  hop.easy = h;
  hop.pinned = ip;
  hop.tls = url.scheme == "https";
  hop.maxBody = req.maxBody;
  char errbuf[CURL_ERROR_SIZE] = {};

  curl_easy_setopt(h, CURLOPT_URL, url.text.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  // A proxy would make the connection to an address the guard never saw.
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  if (resolve) curl_easy_setopt(h, CURLOPT_RESOLVE, resolve.get());
  curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, &onOpenSocket);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, &hop);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>((options.connectLimit + options.tlsLimit).count()));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, limitMs);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &hop);
  if (req.method == "POST") {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
  } else if (req.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (req.method != "GET") {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    if (!req.body.empty()) {
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body.data());
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    }
  }

  hop.start = Clock::now();
  const CURLcode rc = ctx.Done() ? CURLE_ABORTED_BY_CALLBACK : run(hop);
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && hop.response.truncated)) {
    if (hop.stopped) {
      if (hop.stopped->Is(core::ErrDeadlineExceeded)) return core::Fail(requestTimedOut());
      return core::Fail(*hop.stopped);
    }
    if (ctx.Done() && !ctx.Err()->Is(core::ErrDeadlineExceeded)) return core::Fail(ctx.ErrOrCanceled());
    if (rc == CURLE_OPERATION_TIMEDOUT || ctx.Done()) return core::Fail(requestTimedOut());
    if (options.shortErrors) {
      long osErrno = 0;
      curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &osErrno);
      return core::Fail(core::Error(failureClass(rc, osErrno)));
    }
    return core::Fail(core::Error(errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc)));
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  HopResult out;
  out.response = std::move(hop.response);
  out.response.status = static_cast<int>(status);
  char* location = nullptr;
  if (isRedirect(out.response.status) && curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &location) == CURLE_OK &&
      location != nullptr) {
    out.location = location;
  }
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
