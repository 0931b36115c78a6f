// Times as the system shows them: whole Unix seconds in the database, RFC 3339
// text with the local offset in JSON. Local time comes from the C library
// (TZ is honoured); tests that depend on the zone set TZ themselves.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pelora::core {

std::int64_t NowUnix();

// "2026-12-14T09:05:30+08:00" ("Z" when the local offset is zero).
std::string FormatRFC3339(std::int64_t unix_seconds);
// The same with up to nine fractional digits, trailing zeros dropped.
std::string FormatRFC3339Nano(std::chrono::system_clock::time_point t);
// Both in UTC whatever the local zone: "2026-12-14T01:05:30Z", for texts
// read on other machines (the update status, feedback reports).
std::string FormatRFC3339UTC(std::int64_t unix_seconds);
std::string FormatRFC3339NanoUTC(std::chrono::system_clock::time_point t);
// Parses RFC 3339 (with "Z" or an offset, optional fraction) to Unix seconds.
std::optional<std::int64_t> ParseRFC3339(std::string_view s);

// Local calendar fields for a Unix time.
std::tm LocalTime(std::int64_t unix_seconds);

}  // namespace pelora::core
