// Reading the address the service listens on ("-listen"): "host:port",
// ":port" for every interface, "[v6]:port". Kept apart from the transport
// so the text rules can be checked without opening a socket.
//
// Errors read the way the service has always worded them (Go's net.Listen
// messages): "listen tcp: address 8899: missing port in address",
// "listen tcp: lookup tcp/nope: unknown port", "listen tcp: lookup x: …".
// Every function is safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"

namespace pelora::web {

struct ListenAddress {
  std::string host;            // without brackets; empty for every interface
  bool everyInterface = false;  // host empty, "0.0.0.0" or "::": IPv4 and IPv6 together
  std::uint16_t port = 0;       // 0 lets the system choose (also for an empty port)
  // A port that is not a number from 0 to 65535, to be looked up by name
  // with LookupServicePort; port is 0 then.
  std::string service;
};

// Splits and checks the address without any lookup.
core::Result<ListenAddress> ParseListenAddress(std::string_view address);

// The TCP port of a service name from the system's services database.
core::Result<std::uint16_t> LookupServicePort(const std::string& service);

// The address to bind for a host name: its first IPv4 address, else its
// first address of any family, as text ("192.0.2.7", "2001:db8::1").
core::Result<std::string> LookupListenHost(const std::string& host);

}  // namespace pelora::web
