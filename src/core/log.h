// The process log: one line per message on standard error, prefixed with the
// local time as "YYYY/MM/DD HH:MM:SS ". Safe from any thread. Never log a
// secret: passwords, keys and tokens stay out of every line.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace pelora::core {

void LogLine(std::string_view message);

template <typename... Args>
void Logf(fmt::format_string<Args...> f, Args&&... args) {
  LogLine(fmt::format(f, std::forward<Args>(args)...));
}

// Replaces where finished lines (prefix included, with the line feed) go;
// an empty function restores standard error. For tests.
void SetLogSink(std::function<void(std::string_view)> sink);

// "YYYY/MM/DD HH:MM:SS " for the given Unix time in the local zone.
std::string LogPrefix(std::int64_t unix_seconds);

}  // namespace pelora::core
