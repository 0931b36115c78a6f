// Address classes, URL checks and the system resolver.

#include "netguard/netguard.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "core/strings.h"
#include "curl/url.h"
#include "netguard/internal.h"

namespace pelora::netguard {

namespace {

struct Range {
  IP base;
  int bits;
};

Range range(std::string_view base, int bits) { return Range{*ParseIP(base), bits}; }

bool contains(const Range& r, const IP& ip) {
  if (r.base.v6 != ip.v6) return false;
  int bits = r.bits;
  for (std::size_t i = 0; bits > 0; ++i, bits -= 8) {
    const std::uint8_t mask = bits >= 8 ? 0xff : static_cast<std::uint8_t>(0xff << (8 - bits));
    if ((r.base.bytes[i] & mask) != (ip.bytes[i] & mask)) return false;
  }
  return true;
}

// Every range that is not the public Internet: the standard classes
// (unspecified, loopback, private, link-local, multicast) first, then the
// special-purpose blocks. Built once, read only afterwards.
const std::vector<Range>& blocked() {
  static const std::vector<Range> table = {
      // standard classes
      range("0.0.0.0", 32), range("::", 128),                                   // unspecified
      range("127.0.0.0", 8), range("::1", 128),                                 // loopback
      range("10.0.0.0", 8), range("172.16.0.0", 12), range("192.168.0.0", 16),  // private
      range("fc00::", 7),                                                       // unique local
      range("169.254.0.0", 16), range("fe80::", 10),                            // link-local unicast
      range("224.0.0.0", 4), range("ff00::", 8),                                // multicast of every scope
      // special-purpose blocks
      range("0.0.0.0", 8),        // this network
      range("100.64.0.0", 10),    // shared address space (carrier-grade NAT)
      range("192.0.0.0", 24),     // IETF protocol assignments
      range("192.0.2.0", 24),     // TEST-NET-1
      range("198.18.0.0", 15),    // benchmarking
      range("198.51.100.0", 24),  // TEST-NET-2
      range("203.0.113.0", 24),   // TEST-NET-3
      range("240.0.0.0", 4),      // reserved (and the broadcast address)
      range("2001:db8::", 32),    // IPv6 documentation
      range("64:ff9b::", 96),     // NAT64, well-known prefix
      range("64:ff9b:1::", 48),   // NAT64, local-use prefix
  };
  return table;
}

// The IPv4 address a NAT64 address may carry. The well-known prefix holds it
// in the last four bytes; a local-use prefix may be any length from /48 up,
// and the address then holds it at the place its length dictates (skipping
// the reserved byte 8), so every such place is a candidate.
std::vector<IP> embeddedIPv4(const IP& ip) {
  static const Range kNat64WellKnown = range("64:ff9b::", 96);
  static const Range kNat64Local = range("64:ff9b:1::", 48);
  std::vector<IP> out;
  auto take = [&](std::initializer_list<std::size_t> at) {
    IP v4;
    std::size_t i = 0;
    for (std::size_t pos : at) v4.bytes[i++] = ip.bytes[pos];
    out.push_back(v4);
  };
  if (contains(kNat64WellKnown, ip)) {
    take({12, 13, 14, 15});
  } else if (contains(kNat64Local, ip)) {
    take({6, 7, 9, 10});     // a /48 prefix
    take({7, 9, 10, 11});    // /56
    take({9, 10, 11, 12});   // /64
    take({12, 13, 14, 15});  // /96
  }
  return out;
}

core::Error parseError() { return core::Error("地址格式不正确"); }

// The scheme at the start of `text` ("http" of "http://..."), lower-cased,
// or nullopt when the text does not begin with one.
std::optional<std::string> schemeOf(std::string_view text) {
  if (text.empty() || !std::isalpha(static_cast<unsigned char>(text[0]))) return std::nullopt;
  for (std::size_t i = 1; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == ':') return core::ToLower(text.substr(0, i));
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

std::optional<IP> internal::FromSockaddr(const sockaddr* sa) {
  IP ip;
  if (sa->sa_family == AF_INET) {
    std::memcpy(ip.bytes.data(), &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, 4);
    return ip;
  }
  if (sa->sa_family != AF_INET6) return std::nullopt;
  char buf[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, buf, sizeof buf);
  return ParseIP(buf);
}

std::string IP::String() const {
  char buf[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(v6 ? AF_INET6 : AF_INET, bytes.data(), buf, sizeof buf);
  return buf;
}

std::optional<IP> ParseIP(std::string_view text) {
  if (auto zone = text.find('%'); zone != std::string_view::npos) text = text.substr(0, zone);
  const std::string s(text);
  IP ip;
  if (::inet_pton(AF_INET, s.c_str(), ip.bytes.data()) == 1) return ip;
  if (::inet_pton(AF_INET6, s.c_str(), ip.bytes.data()) != 1) return std::nullopt;
  static constexpr std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(ip.bytes.data(), kMapped, sizeof kMapped) == 0) {
    std::memmove(ip.bytes.data(), ip.bytes.data() + 12, 4);
    std::fill(ip.bytes.begin() + 4, ip.bytes.end(), 0);
    return ip;
  }
  ip.v6 = true;
  return ip;
}

bool IsPublic(const IP& ip) {
  for (const Range& r : blocked()) {
    if (contains(r, ip)) return false;
  }
  return true;
}

bool IsPublic(std::string_view text) {
  auto ip = ParseIP(text);
  return ip && IsPublic(*ip);
}

bool IsLinkLocalOrMetadata(const IP& ip) {
  static const Range kRefused[] = {
      range("169.254.0.0", 16), range("fe80::", 10),  // link-local, 169.254.169.254 included
      range("fd00:ec2::254", 128),                    // the IPv6 metadata address of AWS
      range("100.100.100.200", 32),                   // Alibaba Cloud's metadata address
  };
  auto refused = [](const IP& candidate) {
    return std::any_of(std::begin(kRefused), std::end(kRefused),
                       [&candidate](const Range& r) { return contains(r, candidate); });
  };
  if (refused(ip)) return true;
  const std::vector<IP> inside = embeddedIPv4(ip);
  return std::any_of(inside.begin(), inside.end(), refused);
}

core::Result<URL> ParseURL(std::string_view raw) {
  const std::string_view text = core::TrimSpace(raw);
  // Control characters never belong in a URL; a parser that skips them
  // would check one address and use another.
  if (std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }))
    return core::Fail(parseError());
  if (!text.empty() && text.front() == ':') return core::Fail(parseError());

  const std::optional<std::string> scheme = schemeOf(text);
  if (!scheme || (*scheme != "http" && *scheme != "https")) {
    return core::Fail(core::Error("地址只支持 http:// 或 https://"));
  }
  // The authority exactly as written. curl tolerates "http:/host" and
  // "http:///host"; here they name no host, as the address says literally.
  std::string_view rest = text.substr(scheme->size() + 1);
  if (!rest.starts_with("//")) return core::Fail(core::Error("地址缺少主机名"));
  rest.remove_prefix(2);
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#\\"));

  const std::string owned(text);
  const curl::Url u(owned);
  switch (u.Code()) {
    case CURLUE_OK:
      break;
    case CURLUE_NO_HOST:
      return core::Fail(core::Error("地址缺少主机名"));
    default:
      return core::Fail(parseError());
  }

  if (authority.find('@') != std::string_view::npos || u.User() || u.Password()) {
    return core::Fail(core::Error("地址不能包含用户名或密码"));
  }

  URL out;
  out.scheme = *scheme;
  std::string host = u.Host().value_or("");
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (authority.empty() || host.empty()) return core::Fail(core::Error("地址缺少主机名"));
  if (auto ip = ParseIP(host)) host = ip->String();
  out.host = std::move(host);
  const std::optional<std::string> port = u.Port();
  auto portNumber = port ? core::ParseInt(*port) : std::nullopt;
  if (!portNumber || *portNumber <= 0 || *portNumber > 65535) return core::Fail(parseError());
  out.port = static_cast<int>(*portNumber);
  out.text = u.Text().value_or(owned);
  return out;
}

core::Result<URL> Validate(std::string_view text) {
  auto url = ParseURL(text);
  if (!url) return url;
  if (auto ip = ParseIP(url->host); ip && !IsPublic(*ip)) return core::Fail(ErrNotPublic);
  return url;
}

core::Result<std::vector<IP>> SystemResolve(const core::Context& ctx, const std::string& host) {
  // getaddrinfo cannot be interrupted, so it runs on its own thread and the
  // caller stops waiting when its context ends; the thread finishes on its
  // own within the resolver's timeouts.
  struct Lookup {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    int rc = 0;
    std::vector<IP> ips;
  };
  auto lookup = std::make_shared<Lookup>();
  std::thread([lookup, host] {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
    std::vector<IP> ips;
    for (addrinfo* ai = res; rc == 0 && ai != nullptr; ai = ai->ai_next) {
      const std::optional<IP> ip = internal::FromSockaddr(ai->ai_addr);
      if (!ip) continue;
      if (std::find(ips.begin(), ips.end(), *ip) == ips.end()) ips.push_back(*ip);
    }
    if (res != nullptr) ::freeaddrinfo(res);
    std::lock_guard lock(lookup->mu);
    lookup->rc = rc;
    lookup->ips = std::move(ips);
    lookup->done = true;
    lookup->cv.notify_all();
  }).detach();

  std::unique_lock lock(lookup->mu);
  while (!lookup->done) {
    if (ctx.Done()) return core::Fail(ctx.ErrOrCanceled());
    lookup->cv.wait_for(lock, std::chrono::milliseconds(50));
  }
  if (lookup->rc != 0) return core::Fail(core::Error(::gai_strerror(lookup->rc)));
  return lookup->ips;
}

}  // namespace pelora::netguard
