// Reading the -listen address and resolving its host and port.

#include "web/listen.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <memory>

#include "core/strings.h"

namespace pelora::web {

// Turns the listen setting into something that can be bound, in up to three steps.
// ParseListenAddress only reads text; a port it cannot take as a number is left in service for
// LookupServicePort, and a host name can go to LookupListenHost. The two lookups ask the system
// and may block.
core::Result<ListenAddress> ParseListenAddress(std::string_view address) {
  auto split = core::SplitHostPort(address);
  if (!split) return core::Fail(split.error().Wrap("listen tcp"));
  ListenAddress out;
  out.host = std::move(split->host);
  out.everyInterface = out.host.empty() || out.host == "0.0.0.0" || out.host == "::";
  const std::string& port = split->port;
  if (port.empty()) return out;
  // "8899" becomes the port; "http", but also "70000" or "-1", goes to service and is settled by
  // the lookup.
  if (auto n = core::ParseInt(port); n && *n >= 0 && *n <= 65535) {
    out.port = static_cast<std::uint16_t>(*n);
  } else {
    out.service = port;
  }
  return out;
}

core::Result<std::uint16_t> LookupServicePort(const std::string& service) {
  // getservbyname_r: the listener may be opened while another thread reads
  // the services database for its own reasons.
  servent entry{};
  servent* found = nullptr;
  char buf[1024];
  // A return of 0 with found still null means that no entry matched, so both are checked.
  if (::getservbyname_r(service.c_str(), "tcp", &entry, buf, sizeof buf, &found) != 0 || !found) {
    return core::Fail(core::Errorf("listen tcp: lookup tcp/{}: unknown port", service));
  }
  // s_port is in network byte order.
  return ntohs(static_cast<std::uint16_t>(found->s_port));
}

core::Result<std::string> LookupListenHost(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type, getaddrinfo may list the same address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res); rc != 0) {
    return core::Fail(core::Errorf("listen tcp: lookup {}: {}", host, ::gai_strerror(rc)));
  }
  // Frees the whole list on every return below, so the addresses are copied out as text.
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owned(res, &::freeaddrinfo);
  std::string v4, any;
  for (addrinfo* p = res; p; p = p->ai_next) {
    char text[INET6_ADDRSTRLEN] = {};
    if (p->ai_family == AF_INET) {
      ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(p->ai_addr)->sin_addr, text, sizeof text);
      if (v4.empty()) v4 = text;
    } else if (p->ai_family == AF_INET6) {
      ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(p->ai_addr)->sin6_addr, text, sizeof text);
    } else {
      continue;
    }
    if (any.empty()) any = text;
  }
  if (any.empty()) return core::Fail(core::Errorf("listen tcp: lookup {}: no such host", host));
  return v4.empty() ? any : v4;
}

}  // namespace pelora::web
