// Times as the system shows them: Unix seconds, RFC 3339, short durations.

#include "core/timefmt.h"

#include <ctime>

#include <fmt/format.h>

namespace pelora::core {

// Turns Unix seconds and clock time points into RFC 3339 text and reads such text back. The public
// formatters end in Format, the Nano ones by way of FormatNano, which splits off the fraction
// first. ParseRFC3339 does not depend on the local zone, since the text carries its own offset.
std::int64_t NowUnix() { return static_cast<std::int64_t>(std::time(nullptr)); }

std::tm LocalTime(std::int64_t unix_seconds) {
  std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm;
}

namespace {
std::string Format(std::int64_t unix_seconds, std::string_view fraction, bool utc) {
  std::tm tm{};
  if (utc) {
    const std::time_t t = static_cast<std::time_t>(unix_seconds);
    gmtime_r(&t, &tm);
  } else {
    tm = LocalTime(unix_seconds);
  }
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                tm.tm_hour, tm.tm_min, tm.tm_sec, fraction);
  long off = tm.tm_gmtoff;  // 0 from gmtime_r
  if (off == 0) return out + "Z";
  char sign = off < 0 ? '-' : '+';
  // The sign is taken off first, because division and remainder would both be negative: -12600
  // becomes "-03:30".
  if (off < 0) off = -off;
  return out + fmt::format("{}{:02}:{:02}", sign, off / 3600, (off % 3600) / 60);
}

std::string FormatNano(std::chrono::system_clock::time_point t, bool utc) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  std::int64_t sec = ns / 1000000000;
  std::int64_t frac = ns % 1000000000;
  // Integer division rounds toward zero, so times before 1970 need a borrow: -1.5 s splits into -1
  // and -500000000, then becomes -2 and +500000000.
  if (frac < 0) {
    frac += 1000000000;
    sec -= 1;
  }
  std::string digits;
  if (frac != 0) {
    // Padding to nine digits keeps leading zeros: 5000000 gives ".005". As frac is not zero, the
    // trimming stops at a digit before the point.
    digits = fmt::format(".{:09}", frac);
    while (digits.back() == '0') digits.pop_back();
  }
  return Format(sec, digits, utc);
}
}  // namespace

std::string FormatRFC3339(std::int64_t unix_seconds) { return Format(unix_seconds, "", false); }
std::string FormatRFC3339Nano(std::chrono::system_clock::time_point t) { return FormatNano(t, false); }
std::string FormatRFC3339UTC(std::int64_t unix_seconds) { return Format(unix_seconds, "", true); }
std::string FormatRFC3339NanoUTC(std::chrono::system_clock::time_point t) { return FormatNano(t, true); }

std::optional<std::int64_t> ParseRFC3339(std::string_view s) {
  int y, mo, d, h, mi, sec;
  // The shortest valid form has 20 characters, so the fixed positions below can be read without
  // further checks.
  if (s.size() < 20) return std::nullopt;
  auto num = [&](size_t pos, size_t len, int& out) {
    out = 0;
    for (size_t i = pos; i < pos + len; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      out = out * 10 + (s[i] - '0');
    }
    return true;
  };
  if (!num(0, 4, y) || s[4] != '-' || !num(5, 2, mo) || s[7] != '-' || !num(8, 2, d) ||
      (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || !num(11, 2, h) || s[13] != ':' || !num(14, 2, mi) ||
      s[16] != ':' || !num(17, 2, sec))
    return std::nullopt;
  size_t i = 19;
  // The fraction is checked but dropped: 30.9 s parses as 30.
  if (i < s.size() && s[i] == '.') {
    ++i;
    size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    if (i == start) return std::nullopt;
  }
  long off = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    // The exact length check keeps the offset's reads inside the text.
    ++i;
  } else if (i + 6 == s.size() && (s[i] == '+' || s[i] == '-') && s[i + 3] == ':') {
    int oh, om;
    if (!num(i + 1, 2, oh) || !num(i + 4, 2, om)) return std::nullopt;
    off = (oh * 3600 + om * 60) * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return std::nullopt;
  }
  if (i != s.size() || mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || sec > 60) return std::nullopt;
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = sec;
  // timegm takes the fields as UTC whatever TZ says; subtracting the offset then gives the real
  // time: 09:05:30+08:00 loses 28800 s and becomes 01:05:30 UTC. A leap second 23:59:60 rolls over
  // to the next midnight.
  return static_cast<std::int64_t>(timegm(&tm)) - off;
}

}  // namespace pelora::core
