// The one origin that may show the service in a frame, and its URL check.

#include "web/frame_ancestor.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <optional>

#include "core/strings.h"

namespace pelora::web {

namespace {

// A URL read the way Go's net/url reads it, so the messages name the same
// faults.

struct ParsedURL {
  std::string scheme;
  std::string host;  // host and port as written, brackets kept
  std::string path;  // decoded
};

// The cast is needed: isxdigit is undefined for a negative value, which a byte above 0x7f is where
// char is signed.
bool isHexDigit(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

bool hostCharAllowed(unsigned char c) {
  if (std::isalnum(c)) return true;
  return std::string_view("-_.~!$&'()*+,;=:[]<>\"").find(static_cast<char>(c)) != std::string_view::npos;
}

// Turns each %XX into its byte and copies the rest, so "a%2Fb" gives "a/b"; a "+" stays a plus.
// With `host` set, an unescaped ASCII character must also pass hostCharAllowed.
core::Result<std::string> unescapeURL(std::string_view s, bool host) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '%') {
      // Both digits must lie inside the text: in "a%4" the escape starts at 1 and 1 + 2 reaches
      // the size 3, so it fails and "%4" is quoted.
      if (i + 2 >= s.size() || !isHexDigit(s[i + 1]) || !isHexDigit(s[i + 2])) {
        std::string_view bad = s.substr(i, 3);
        return core::Fail(core::Errorf("invalid URL escape {}", core::Quote(bad)));
      }
      out.push_back(static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
      continue;
    }
    if (host && c < 0x80 && !hostCharAllowed(c)) {
      return core::Fail(core::Errorf("invalid character {} in host name", core::Quote(s.substr(i, 1))));
    }
    out.push_back(static_cast<char>(c));
  }
  return out;
}

// Takes the text from the colon on: "", ":" and ":8899" pass, "8899" and ":80a" do not.
bool validOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port.front() != ':') return false;
  for (char c : port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

core::Status checkHost(std::string_view host) {
  std::string_view colonPort;
  if (host.starts_with('[')) {
    // Colons inside the brackets belong to the IPv6 address, so the port is looked for after the
    // last "]": "[::1]:80" leaves ":80".
    std::size_t close = host.rfind(']');
    if (close == std::string_view::npos) return core::Fail(core::Error("missing ']' in host"));
    colonPort = host.substr(close + 1);
  } else if (std::size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    colonPort = host.substr(colon);
  }
  if (!validOptionalPort(colonPort)) {
    return core::Fail(core::Errorf("invalid port {} after host", core::Quote(colonPort)));
  }
  // Run for its error only; the caller keeps the host as it was written.
  if (auto u = unescapeURL(host, true); !u) return core::Fail(u.error());
  return {};
}

core::Result<ParsedURL> parseURL(std::string_view raw) {
  auto fail = [&](std::string_view url, const core::Error& e) {
    return core::Fail(core::Errorf("parse {}: {}", core::Quote(url), e.Text()));
  };
  std::string_view withoutFragment = raw.substr(0, raw.find('#'));
  for (unsigned char c : withoutFragment) {
    if (c < 0x20 || c == 0x7f) return fail(withoutFragment, core::Error("net/url: invalid control character in URL"));
  }
  ParsedURL u;
  std::string_view rest = withoutFragment;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    if (std::isalpha(static_cast<unsigned char>(c))) continue;
    if (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return fail(withoutFragment, core::Error("missing protocol scheme"));
      u.scheme = core::ToLower(rest.substr(0, i));
      rest = rest.substr(i + 1);
    }
    break;
  }
  if (rest.ends_with('?') && std::count(rest.begin(), rest.end(), '?') == 1) {
    rest.remove_suffix(1);
  } else {
    rest = rest.substr(0, rest.find('?'));
  }
  if (!rest.starts_with('/')) {
    // "localhost:8899" ends here with the scheme "localhost", which frameAncestor then refuses.
    if (!u.scheme.empty()) return u;  // opaque: no host
    std::string_view segment = rest.substr(0, rest.find('/'));
    if (segment.find(':') != std::string_view::npos) {
      return fail(withoutFragment, core::Error("first path segment in URL cannot contain colon"));
    }
  }
  if (rest.starts_with("//") && (!u.scheme.empty() || !rest.starts_with("///"))) {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (std::size_t slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    std::size_t at = authority.rfind('@');
    std::string_view host = at == std::string_view::npos ? authority : authority.substr(at + 1);
    if (auto ok = checkHost(host); !ok) return fail(withoutFragment, ok.error());
    u.host = std::string(host);
  }
  auto path = unescapeURL(rest, false);
  if (!path) return fail(withoutFragment, path.error());
  u.path = std::move(*path);
  // The fragment is not kept, only its escapes are checked.
  if (std::size_t hash = raw.find('#'); hash != std::string_view::npos) {
    if (auto frag = unescapeURL(raw.substr(hash + 1), false); !frag) return fail(raw, frag.error());
  }
  return u;
}

// nullopt when `host` is not an IP address; else whether it is a loopback one.
std::optional<bool> loopbackIP(const std::string& host) {
  unsigned char buf[16];
  if (inet_pton(AF_INET, host.c_str(), buf) == 1) return buf[0] == 127;
  if (inet_pton(AF_INET6, host.c_str(), buf) == 1) {
    static constexpr unsigned char kLoop[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::equal(buf, buf + 16, kLoop)) return true;
    return std::equal(buf, buf + 12, kMapped) && buf[12] == 127;
  }
  return std::nullopt;
}

}  // namespace

core::Result<std::string> frameAncestor(std::string_view setting) {
  std::string_view s = core::TrimSpace(setting);
  if (s.empty()) return std::string();
  auto u = parseURL(s);
  if (!u) return core::Fail(core::Wrap("允许内嵌的来源格式不正确", u.error()));
  if (u->scheme != "http" && u->scheme != "https") {
    return core::Fail(core::Error("允许内嵌的来源只支持 http:// 或 https://"));
  }
  if (u->host.empty()) return core::Fail(core::Error("允许内嵌的来源缺少主机名"));
  // A lone closing slash passes, and the result leaves it out.
  if (!u->path.empty() && u->path != "/") return core::Fail(core::Error("允许内嵌的来源不能带路径"));
  auto hp = core::SplitHostPort(u->host);
  if (!hp || hp->port.empty()) {
    return core::Fail(core::Error("允许内嵌的来源必须带端口，例如 http://127.0.0.1:8899"));
  }
  if (auto loop = loopbackIP(hp->host); loop && !*loop) {
    return core::Fail(core::Error("允许内嵌的来源必须是本机地址"));
  }
  if (hp->host != "localhost" && hp->host != "127.0.0.1" && hp->host != "::1") {
    return core::Fail(core::Error("允许内嵌的来源只接受 localhost、127.0.0.1 或 ::1"));
  }
  // Built from the parsed parts, so no slash, query, fragment or user info gets into the policy
  // header.
  return u->scheme + "://" + u->host;
}

}  // namespace pelora::web
