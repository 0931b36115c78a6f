// The outbound address guard.
//
// The service talks to two endpoints of its maker (the update feed and the
// feedback receiver) whose addresses configuration can change. Everything
// here makes sure such a request only ever reaches a public Internet
// address: the address text is checked before use (Validate), every address
// a host name resolves to is checked before connecting, the connection is
// pinned to the checked address and checked again when the socket is
// opened, and every redirect goes through the same checks.
//
// The same client, in its allow-private mode, carries the webhook posts: a
// receiver on the administrator's own network is allowed there, but
// link-local addresses and the clouds' metadata services never are.
//
// All functions are pure apart from Client::Do (network) and the system
// resolver; everything is safe from any thread.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"

namespace pelora::netguard {

// The refusal: an address that is not public, seen in a URL, among a host
// name's addresses, or at the moment a socket is opened.
inline const core::Error ErrNotPublic = core::Error::Sentinel("目标地址不是公网地址，已拒绝连接");
// The refusal of the allow-private mode: a link-local or cloud metadata
// address (IsLinkLocalOrMetadata).
inline const core::Error ErrLinkLocal = core::Error::Sentinel("目标地址是链路本地地址或云主机元数据地址，已拒绝连接");

// An IPv4 or IPv6 address. IPv4 is kept in its 4 bytes; an IPv6 text in the
// IPv4-mapped form (::ffff:a.b.c.d) parses as the IPv4 address it carries.
struct IP {
  bool v6 = false;
  std::array<std::uint8_t, 16> bytes{};  // the first 4 used for IPv4

  // "10.0.0.1", "2001:db8::1" (the usual compressed form).
  std::string String() const;
  bool operator==(const IP&) const = default;
};

// A literal address, strictly: dotted-quad IPv4 or IPv6 without brackets
// (a "%zone" suffix is dropped). nullopt for anything else.
std::optional<IP> ParseIP(std::string_view text);

// False for the unspecified, loopback, private, link-local, multicast,
// shared (carrier-grade NAT), documentation, benchmarking, protocol
// assignment, NAT64 (64:ff9b::/96 and the local-use 64:ff9b:1::/48: an IPv4
// address inside reaches whatever it names through the translator) and
// reserved ranges; true otherwise. An invalid text is not public.
bool IsPublic(const IP& ip);
bool IsPublic(std::string_view text);

// True for what a client must not reach even where private networks are
// allowed: link-local addresses (169.254.0.0/16, fe80::/10, which hold the
// usual metadata address 169.254.169.254), the metadata addresses outside
// them (fd00:ec2::254, 100.100.100.200), and a NAT64 address carrying any
// of these IPv4 addresses.
bool IsLinkLocalOrMetadata(const IP& ip);

// An absolute http or https URL as this module reads it.
struct URL {
  std::string text;    // the URL in the form curl normalised it to
  std::string scheme;  // "http" or "https"
  std::string host;    // without brackets or zone; an IP literal in its canonical form
  int port = 0;        // the explicit port or the scheme's default
};

// Checks an outbound URL before use, in this order: it parses ("地址格式不正确"),
// its scheme is http or https ("地址只支持 http:// 或 https://"), it carries
// no user name or password ("地址不能包含用户名或密码"), it names a host
// ("地址缺少主机名"), and a host written as an IP address is public
// (ErrNotPublic). A host name passes; its addresses are judged when
// connecting.
core::Result<URL> Validate(std::string_view text);
// The same checks without the last one: any host, private or not.
core::Result<URL> ParseURL(std::string_view text);

// Resolves a host name to all its addresses, in the resolver's order.
using Resolver = std::function<core::Result<std::vector<IP>>(const core::Context& ctx, const std::string& host)>;
// The system resolver (getaddrinfo), bounded by `ctx`.
core::Result<std::vector<IP>> SystemResolve(const core::Context& ctx, const std::string& host);

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  std::string body;
  std::size_t maxBody = 1 << 20;  // the reply is cut after this many bytes
};

struct Response {
  int status = 0;
  std::string body;
  bool truncated = false;  // the reply was longer than maxBody; the rest was not read
};

struct ClientOptions {
  // Bounds the whole request, redirects included (and waiting for the
  // response headers with it).
  std::chrono::milliseconds timeout{std::chrono::seconds(30)};
  // Bounds of the TCP connection and of the TLS handshake of each hop.
  std::chrono::milliseconds connectLimit{std::chrono::seconds(10)};
  std::chrono::milliseconds tlsLimit{std::chrono::seconds(10)};
  // Connect to loopback and private addresses too, though never to a
  // link-local or metadata address (ErrLinkLocal). Redirects are still
  // limited and their targets still pass Validate. Only for a receiver the
  // administrator deliberately put on a private network, and for tests.
  bool allowPrivate = false;
  // The host-name resolver; empty means SystemResolve.
  Resolver resolve;
  int maxRedirects = 2;
  std::string tooManyRedirects = "重定向次数过多";
  // False: a redirect is the answer, returned like any other response; its
  // target is never contacted.
  bool followRedirects = true;
  // Report a transport failure as a short class of its cause ("连接被拒绝",
  // "连接超时", "无法解析主机名", "对方的回复不是 HTTP", …) instead of the
  // transport's own text, which names addresses and ports. For a caller
  // that shows the error to whoever chose the address: they learn whether
  // and how it failed, not what a probe of that address would tell.
  bool shortErrors = false;
};

// An HTTP client whose connections and redirects are guarded. Every request
// opens fresh connections; proxies from the environment are ignored (a
// proxy would make the connection somewhere the guard never looked). Safe
// for concurrent use.
class Client {
 public:
  explicit Client(ClientOptions options = {}) : options_(std::move(options)) {}

  // Sends `req`, following at most maxRedirects redirects itself. Bounded by
  // the timeout and by `ctx`. Errors: ErrNotPublic, ErrLinkLocal,
  // "目标地址无效: %w", "解析域名失败: %w" (with shortErrors "无法解析主机名"),
  // "域名没有解析到任何地址", the redirect message, a redirect target's
  // Validate message, "请求超时", "连接超时", "TLS 握手超时", the context's
  // error, or the transport's own text (with shortErrors its class).
  core::Result<Response> Do(const core::Context& ctx, Request req) const;

  const ClientOptions& Options() const { return options_; }

 private:
  ClientOptions options_;
};

}  // namespace pelora::netguard
