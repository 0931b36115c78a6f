// Text helpers shared by many modules.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace pelora::core {

// Unicode white space at both ends removed (ASCII blanks, tabs, line breaks,
// U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
std::string_view TrimSpace(std::string_view s);
std::string ToLower(std::string_view s);  // ASCII letters only
bool HasPrefix(std::string_view s, std::string_view prefix);
bool HasSuffix(std::string_view s, std::string_view suffix);
std::vector<std::string> Split(std::string_view s, std::string_view sep);
std::string Join(const std::vector<std::string>& parts, std::string_view sep);

// A leading decimal integer: white space skipped, an optional sign, digits;
// the rest is ignored. nullopt when no digit follows (or on overflow).
std::optional<std::int64_t> LeadingInt(std::string_view s);
// The whole text as a decimal integer (optional sign), nothing else allowed.
std::optional<std::int64_t> ParseInt(std::string_view s);

// A value in double quotes with escapes, as Go's %q prints it: \" and \\,
// \a \b \f \n \r \t \v, other control characters as \x00, invalid UTF-8
// bytes as \x.., non-printable code points as \u....; printable Unicode
// (Chinese included) kept as it is.
std::string Quote(std::string_view s);

// The short duration form: 850ms, 2.5s, 1m3.2s, 1h0m0s, 0s (Go's layout).
std::string FormatDuration(std::chrono::nanoseconds d);

// Number of Unicode code points (invalid bytes count one each).
std::size_t RuneCount(std::string_view s);
// The first `n` code points of `s` (never splits a character).
std::string_view TruncateRunes(std::string_view s, std::size_t n);

// Decodes one UTF-8 sequence at s[i]; returns the code point and its length,
// or {-1, 1} for an invalid byte.
std::pair<std::int32_t, std::size_t> DecodeRune(std::string_view s, std::size_t i);
void AppendRune(std::string& out, std::int32_t r);

// A network address taken apart: the host without brackets, the port as
// written (a number or a service name; empty after a final ':').
struct HostPort {
  std::string host;
  std::string port;
};

// Splits "host:port", "[v6]:port" or ":port" the way Go's net.SplitHostPort
// does: an IPv6 host must be in brackets, brackets anywhere else are refused,
// and a port separator is required. Callers that accept a bare host check
// for that themselves. Errors read like Go's, e.g.
// "address 8899: missing port in address", "... too many colons in address",
// "... missing ']' in address", "... unexpected '[' in address".
Result<HostPort> SplitHostPort(std::string_view hostport);

// The reverse: "host:port", or "[host]:port" when the host has a colon (an
// IPv6 literal).
std::string JoinHostPort(std::string_view host, std::string_view port);

}  // namespace pelora::core
