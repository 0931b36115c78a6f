// The process log: one line per message on standard error.

#include "core/log.h"

#include <unistd.h>

#include <ctime>
#include <mutex>

namespace pelora::core {
namespace {
std::mutex g_log_mu;
std::function<void(std::string_view)> g_sink;  // guarded by g_log_mu
}  // namespace

std::string LogPrefix(std::int64_t unix_seconds) {
  std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  localtime_r(&t, &tm);
  return fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min, tm.tm_sec);
}

void LogLine(std::string_view message) {
  std::string line = LogPrefix(std::time(nullptr));
  line.append(message);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  std::lock_guard lock(g_log_mu);
  if (g_sink) {
    g_sink(line);
    return;
  }
  // One write per line so lines of concurrent threads never interleave.
  std::string_view rest = line;
  while (!rest.empty()) {
    ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (n <= 0) break;
    rest.remove_prefix(static_cast<size_t>(n));
  }
}

void SetLogSink(std::function<void(std::string_view)> sink) {
  std::lock_guard lock(g_log_mu);
  g_sink = std::move(sink);
}

}  // namespace pelora::core
