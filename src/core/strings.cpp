// Text helpers shared by many modules.

#include "core/strings.h"

#include <algorithm>
#include <cctype>
#include <limits>

#include <fmt/format.h>

namespace pelora::core {

// Reads and writes UTF-8 by hand and builds trimming, quoting, counting and cutting of text on
// that, beside byte-level helpers for splitting, integers, durations and network addresses.
// DecodeRune is the shared base: it reports a length of at least 1 even for a bad byte, so loops
// that step by it end. Its caller must pass i < s.size(), because the first byte is read
// unchecked. No function keeps state between calls. TrimSpace and TruncateRunes return views into
// the caller's text, which must outlive them.
std::pair<std::int32_t, std::size_t> DecodeRune(std::string_view s, std::size_t i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return {c, 1};
  std::size_t len = 0;
  std::int32_t r = 0;
  std::int32_t min = 0;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2, r = c & 0x1F, min = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3, r = c & 0x0F, min = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4, r = c & 0x07, min = 0x10000;
  } else {
    return {-1, 1};
  }
  // A sequence cut off by the end of the text costs one byte only; the bytes after it are then
  // decoded on their own.
  if (i + len > s.size()) return {-1, 1};
  for (std::size_t k = 1; k < len; ++k) {
    unsigned char cc = b(i + k);
    if ((cc & 0xC0) != 0x80) return {-1, 1};
    // Each continuation byte adds six bits: E4 B8 AD goes 0x4, 0x138, 0x4E2D.
    r = (r << 6) | (cc & 0x3F);
  }
  // Refuses what the lead byte alone cannot rule out: overlong forms (E0 80 80 gives 0, below
  // 0x800), surrogates (ED A0 80 gives 0xD800) and values past the end of Unicode (F4 90 80 80
  // gives 0x110000).
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return {-1, 1};
  return {r, len};
}

// The inverse of DecodeRune, without its checks: a negative value would land in the one-byte
// branch, so callers sort out the -1 of an invalid byte first, as Quote does.
void AppendRune(std::string& out, std::int32_t r) {
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

namespace {

bool IsUnicodeSpace(std::int32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// Length of the space character ending at s[end-1], or 0.
std::size_t TrailingSpaceLen(std::string_view s) {
  // Tries the last one, two, then three bytes; no character in IsUnicodeSpace needs more. For a
  // final U+3000 (E3 80 80) the first two tries see bare continuation bytes, and the third decodes
  // it.
  for (std::size_t len = 1; len <= 3 && len <= s.size(); ++len) {
    std::size_t start = s.size() - len;
    auto [r, n] = DecodeRune(s, start);
    // The test r >= 0 matters at len 1: an invalid byte also reports length 1 and would end the
    // search before the longer tries.
    if (n == len && r >= 0) return IsUnicodeSpace(r) ? len : 0;
  }
  return 0;
}

}  // namespace

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty()) {
    auto [r, n] = DecodeRune(s, 0);
    if (r < 0 || !IsUnicodeSpace(r)) break;
    s.remove_prefix(n);
  }
  while (!s.empty()) {
    std::size_t n = TrailingSpaceLen(s);
    if (n == 0) break;
    s.remove_suffix(n);
  }
  return s;
}

std::string ToLower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char is required: std::tolower is undefined for negative values other
  // than EOF, which bytes above 0x7F can be.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool HasPrefix(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }
bool HasSuffix(std::string_view s, std::string_view suffix) {
  // The size test must come first, or the unsigned subtraction would wrap.
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Empty pieces are kept: "a,,b" gives "a", "", "b", and an empty text gives one empty piece.
std::vector<std::string> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  // An empty separator would be found at `start` again and again, and the loop below would never
  // end.
  if (sep.empty()) {
    out.emplace_back(s);
    return out;
  }
  std::size_t start = 0;
  for (;;) {
    std::size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, pos - start));
    start = pos + sep.size();
  }
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out.append(sep);
    out.append(parts[i]);
  }
  return out;
}

namespace {
// On success `i` stands at the first character after the digits, which is how ParseInt notices
// trailing text.
std::optional<std::int64_t> ParseDigits(std::string_view s, std::size_t& i) {
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    neg = s[i] == '-';
    ++i;
  }
  std::size_t start = i;
  // Accumulate as a negative number so INT64_MIN is representable.
  std::int64_t v = 0;
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
    int d = s[i] - '0';
    // Checks before multiplying, since signed overflow is undefined. The division rounds toward
    // zero, which makes the bound exact: with v at -922337203685477580, a digit 8 passes and gives
    // INT64_MIN, while a digit 9 has the bound -922337203685477579 and is refused.
    if (v < (kMin + d) / 10) return std::nullopt;
    v = v * 10 - d;
    ++i;
  }
  if (i == start) return std::nullopt;
  if (!neg) {
    // INT64_MIN has no positive counterpart, so 9223372036854775808 without a minus is an
    // overflow.
    if (v == kMin) return std::nullopt;
    v = -v;
  }
  return v;
}
}  // namespace

std::optional<std::int64_t> LeadingInt(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
  return ParseDigits(s, i);
}

std::optional<std::int64_t> ParseInt(std::string_view s) {
  std::size_t i = 0;
  auto v = ParseDigits(s, i);
  // Unlike LeadingInt, "42abc" and " 42" both fail here.
  if (!v || i != s.size()) return std::nullopt;
  return v;
}

namespace {
bool IsPrintableRune(std::int32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r >= 0x80 && r <= 0x9F) return false;
  switch (r) {
    case 0xAD: case 0x2028: case 0x2029: case 0xFEFF: case 0xFFFE: case 0xFFFF:
      return false;
    default:
      break;
  }
  if (r >= 0x200B && r <= 0x200F) return false;
  if (r >= 0x202A && r <= 0x202E) return false;
  if (r >= 0x2060 && r <= 0x206F) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;  // private use
  return true;
}
}  // namespace

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    auto [r, n] = DecodeRune(s, i);
    // Only one byte is escaped, so valid text right after a broken sequence stays readable.
    if (r < 0) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
      i += 1;
      continue;
    }
    // Advances before the switch, because its cases `continue` the outer loop directly.
    i += n;
    switch (r) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\v': out += "\\v"; continue;
      default: break;
    }
    if (IsPrintableRune(r)) {
      AppendRune(out, r);
    } else if (r < 0x20 || r == 0x7F) {
      out += fmt::format("\\x{:02x}", r);
    } else if (r < 0x10000) {
      out += fmt::format("\\u{:04x}", r);
    } else {
      out += fmt::format("\\U{:08x}", r);
    }
  }
  out.push_back('"');
  return out;
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  std::int64_t ns = d.count();
  bool neg = ns < 0;
  // Negates in unsigned arithmetic, so the smallest int64 value has a magnitude too.
  std::uint64_t u = neg ? static_cast<std::uint64_t>(0) - static_cast<std::uint64_t>(ns) : static_cast<std::uint64_t>(ns);
  std::string rev;  // built backwards, reversed at the end
  // Takes the lowest `prec` digits off v and returns the rest. Nothing is written until the first
  // non-zero digit, which drops trailing zeros and, for a zero fraction, the point: 2500000000
  // with prec 9 writes "5." and returns 2.
  auto fmtFrac = [&](std::uint64_t v, int prec) {
    bool print = false;
    for (int i = 0; i < prec; ++i) {
      int digit = static_cast<int>(v % 10);
      print = print || digit != 0;
      if (print) rev.push_back(static_cast<char>('0' + digit));
      v /= 10;
    }
    if (print) rev.push_back('.');
    return v;
  };
  auto fmtInt = [&](std::uint64_t v) {
    if (v == 0) {
      rev.push_back('0');
      return;
    }
    while (v > 0) {
      rev.push_back(static_cast<char>('0' + v % 10));
      v /= 10;
    }
  };
  constexpr std::uint64_t kSecond = 1000000000ULL;
  if (u < kSecond) {
    int prec = 0;
    rev.push_back('s');
    if (u == 0) return "0s";
    if (u < 1000ULL) {
      prec = 0;
      rev.push_back('n');
    } else if (u < 1000000ULL) {
      prec = 3;
      rev.append("\xB5\xC2");  // "µ" reversed
    } else {
      prec = 6;
      rev.push_back('m');
    }
    u = fmtFrac(u, prec);
    fmtInt(u);
  } else {
    rev.push_back('s');
    u = fmtFrac(u, 9);
    fmtInt(u % 60);
    u /= 60;
    // Larger units appear only when needed, but smaller ones are then kept even at zero: 3600 s
    // gives "1h0m0s".
    if (u > 0) {
      rev.push_back('m');
      fmtInt(u % 60);
      u /= 60;
      if (u > 0) {
        rev.push_back('h');
        fmtInt(u);
      }
    }
  }
  if (neg) rev.push_back('-');
  return std::string(rev.rbegin(), rev.rend());
}

std::size_t RuneCount(std::string_view s) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < s.size(); ++count) i += DecodeRune(s, i).second;
  return count;
}

// Cuts at a code point boundary, so "中文" with n = 1 keeps three bytes; a larger n than there are
// code points returns the whole text.
std::string_view TruncateRunes(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t count = 0; i < s.size() && count < n; ++count) i += DecodeRune(s, i).second;
  return s.substr(0, i);
}

Result<HostPort> SplitHostPort(std::string_view hostport) {
  auto fail = [hostport](std::string_view why) { return Fail(Errorf("address {}: {}", hostport, why)); };
  constexpr std::string_view kMissingPort = "missing port in address";
  constexpr std::string_view kTooManyColons = "too many colons in address";

  const std::size_t colon = hostport.rfind(':');
  if (colon == std::string_view::npos) return fail(kMissingPort);
  std::string_view host;
  // Past these positions no '[' resp. ']' may appear.
  std::size_t openFrom = 0, closeFrom = 0;
  // front() is valid here: a colon was found, so the text is not empty.
  if (hostport.front() == '[') {
    // The first ']' must come right before the last ':'.
    const std::size_t end = hostport.find(']');
    if (end == std::string_view::npos) return fail("missing ']' in address");
    if (end + 1 == hostport.size()) return fail(kMissingPort);
    // With "[::1]:80:90" a colon follows the bracket but is not the last one, hence too many
    // colons; "[::1]80" has no port separator after the bracket.
    if (end + 1 != colon) return fail(hostport[end + 1] == ':' ? kTooManyColons : kMissingPort);
    host = hostport.substr(1, end - 1);
    openFrom = 1;
    closeFrom = end + 1;
  } else {
    host = hostport.substr(0, colon);
    // A bare "::1" ends here: its last colon was taken as the separator, and the host part still
    // holds one.
    if (host.find(':') != std::string_view::npos) return fail(kTooManyColons);
  }
  if (hostport.find('[', openFrom) != std::string_view::npos) return fail("unexpected '[' in address");
  if (hostport.find(']', closeFrom) != std::string_view::npos) return fail("unexpected ']' in address");
  return HostPort{std::string(host), std::string(hostport.substr(colon + 1))};
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  std::string out;
  out.reserve(host.size() + port.size() + 3);
  // The host must come without brackets, as SplitHostPort returns it; "[::1]" would get a second
  // pair.
  const bool bracket = host.find(':') != std::string_view::npos;
  if (bracket) out += '[';
  out += host;
  if (bracket) out += ']';
  out += ':';
  out += port;
  return out;
}

}  // namespace pelora::core
