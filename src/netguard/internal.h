// Helpers shared by the files of this module only.
#pragma once

#include <sys/socket.h>

#include <optional>

#include "netguard/netguard.h"

namespace pelora::netguard::internal {

// The address of an AF_INET or AF_INET6 socket address (an IPv4-mapped IPv6
// address as IPv4); nullopt for any other family.
std::optional<IP> FromSockaddr(const sockaddr* sa);

}  // namespace pelora::netguard::internal
