// Requests and responses as every handler sees them.

#include "web/http.h"

#include <unistd.h>

#include "core/strings.h"

namespace pelora::web {

namespace {

// Splits a request target into path and query, and answers lookups of headers, query parameters
// and cookies. Nothing is indexed: each lookup scans the stored text from the front, and the first
// usable match wins. The path is decoded once, while the query stays raw and is decoded pair by
// pair after splitting, so an escaped "&" or "=" is never taken for a separator. Header names go
// through one comparison that folds only ASCII letters, so request lookups and response edits
// agree on what is the same name, whatever the locale.
char lowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Gives 0 to 15, or -1 for any other character, which unescape turns into a refusal of the whole
// string.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding; in a query "+" also means a blank. nullopt for a "%"
// not followed by two hexadecimal digits.
std::optional<std::string> unescape(std::string_view s, bool plusIsSpace) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Both digits must lie inside the string: in "a%4" the "%" is at 1, and 1 + 2 reaches the
      // size 3, so s[i + 2] is never read.
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = hexValue(s[i + 1]);
      int lo = hexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      // "%2F" gives 2 * 16 + 15 = 47, a "/". The i += 2 below skips the digits, and the loop's own
      // step skips the "%".
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plusIsSpace) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

bool HeaderNameEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lowerASCII(a[i]) != lowerASCII(b[i])) return false;
  }
  return true;
}

std::string Request::Header(std::string_view name) const {
  for (const auto& h : headers) {
    if (HeaderNameEquals(h.name, name)) return h.value;
  }
  return {};
}

// Tells a header sent with an empty value from an absent one; Header returns "" for both.
bool Request::HasHeader(std::string_view name) const {
  for (const auto& h : headers) {
    if (HeaderNameEquals(h.name, name)) return true;
  }
  return false;
}

// Unusable pairs are passed over, not treated as the answer: for "a", the query
// "a=1;b&a=%zz&a=x+y" gives "x y" from its third pair.
std::optional<std::string> Request::Query(std::string_view name) const {
  std::string_view rest = rawQuery;
  while (!rest.empty()) {
    std::size_t amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    // A pair with ";" is refused whole, and so is one with a bad escape:
    // neither can be read the same way by every proxy on the way.
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    std::size_t eq = pair.find('=');
    auto key = unescape(pair.substr(0, eq), true);
    if (!key || *key != name) continue;
    // A bare name such as "?full" counts as present with an empty value.
    if (eq == std::string_view::npos) return std::string();
    auto value = unescape(pair.substr(eq + 1), true);
    if (!value) continue;
    return value;
  }
  return std::nullopt;
}

// Names are compared exactly, case included, and values are not percent-decoded. Only the first
// "=" splits a part, so a value may itself contain "=".
std::optional<std::string> Request::Cookie(std::string_view name) const {
  for (const auto& h : headers) {
    if (!HeaderNameEquals(h.name, "Cookie")) continue;
    std::string_view rest = h.value;
    while (!rest.empty()) {
      std::size_t semi = rest.find(';');
      std::string_view part = trimBlanks(rest.substr(0, semi));
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      std::size_t eq = part.find('=');
      if (eq == std::string_view::npos || part.substr(0, eq) != name) continue;
      std::string_view value = part.substr(eq + 1);
      // The size check keeps a lone quote, which is both front and back, from being cut as a pair.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      return std::string(value);
    }
  }
  return std::nullopt;
}

FileBody::~FileBody() {
  if (fd >= 0) ::close(fd);
}

void Response::Set(std::string_view name, std::string value) {
  Del(name);
  headers.push_back({std::string(name), std::move(value)});
}

void Response::Add(std::string_view name, std::string value) {
  headers.push_back({std::string(name), std::move(value)});
}

void Response::Del(std::string_view name) {
  std::erase_if(headers, [&](const web::Header& h) { return HeaderNameEquals(h.name, name); });
}

std::string Response::Get(std::string_view name) const {
  for (const auto& h : headers) {
    if (HeaderNameEquals(h.name, name)) return h.value;
  }
  return {};
}

bool SplitTarget(std::string_view target, std::string& path, std::string& rawQuery) {
  if (!target.starts_with('/')) {
    // The absolute form a proxy may send: scheme "://" authority path.
    std::size_t scheme = target.find("://");
    if (scheme == std::string_view::npos || scheme == 0) return false;
    std::size_t rest = target.find_first_of("/?", scheme + 3);
    target = rest == std::string_view::npos ? std::string_view() : target.substr(rest);
  }
  // The query is cut off before decoding, so "/a%3Fb?c=1" gives the path "/a?b" and the query
  // "c=1".
  std::size_t q = target.find('?');
  std::string_view rawPath = target.substr(0, q);
  auto decoded = unescape(rawPath.empty() ? std::string_view("/") : rawPath, false);
  if (!decoded) return false;
  path = std::move(*decoded);
  rawQuery = q == std::string_view::npos ? std::string() : std::string(target.substr(q + 1));
  return true;
}

}  // namespace pelora::web
