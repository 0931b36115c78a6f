// The one-shot health check behind -healthcheck: asks the service on this
// machine for "/healthz" and turns the answer into an exit status, so a
// container runtime can probe the service without any other tool.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <string_view>

namespace pelora::app {

// The address the check asks for a listen address: a wildcard or empty host
// becomes 127.0.0.1, an IPv6 host is put in brackets
// ("0.0.0.0:8899" → "http://127.0.0.1:8899/healthz",
// "[::1]:9000" → "http://[::1]:9000/healthz"). nullopt when the address
// cannot be split into host and port or the port is empty.
std::optional<std::string> healthcheckURL(std::string_view listen);

// Runs the check within 5 seconds and returns the exit status: 0 for HTTP
// 200, 1 for a failed request or any other status, 2 for an unusable
// address. Every message goes to `err` with a line break.
int healthcheck(std::string_view listen, std::ostream& err);

}  // namespace pelora::app
