// E-mail settings and the RFC 5322 message of an alert.

#include "alerts/mail.h"

#include <fmt/format.h>

#include <ctime>
#include <random>

#include "alerts/kinds.h"
#include "core/encoding.h"
#include "core/strings.h"
#include "core/timefmt.h"

namespace pelora::alerts {

namespace {

constexpr std::size_t kMaxLine = 76;  // RFC 2047's limit for a line with encoded-words; base64 body lines too
constexpr std::string_view kWordStart = "=?UTF-8?B?";
constexpr std::string_view kWordEnd = "?=";

bool hasLineBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

// Bytes of text that fit in one encoded-word on a line with `used`
// characters taken: whole base64 groups of three bytes. At least one group,
// so a long header name still makes progress.
std::size_t wordCapacity(std::size_t used) {
  const std::size_t overhead = used + kWordStart.size() + kWordEnd.size();
  const std::size_t chars = overhead < kMaxLine ? kMaxLine - overhead : 0;
  return std::max<std::size_t>(3, chars / 4 * 3);
}

std::string encodedWord(std::string_view bytes) {
  return fmt::format("{}{}{}", kWordStart, core::Base64Encode(bytes), kWordEnd);
}

std::string lowerTrimmed(std::string_view s) { return core::ToLower(core::TrimSpace(s)); }

bool validHost(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  if (host.front() == '[') {  // an IPv6 literal
    if (host.back() != ']' || host.size() < 4) return false;
    return host.substr(1, host.size() - 2).find_first_not_of("0123456789abcdefABCDEF:.") == std::string_view::npos;
  }
  if (host.front() == '.' || host.front() == '-' || host.back() == '.') return false;
  for (const char c : host) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
    if (!ok) return false;
  }
  return true;
}

int defaultPort(std::string_view security) {
  if (security == kSecurityTLS) return 465;
  if (security == kSecurityNone) return 25;
  return 587;
}

std::string randomHex(std::size_t bytes) {
  std::random_device rd;
  std::string out;
  for (std::size_t i = 0; i < bytes; ++i) out += fmt::format("{:02x}", rd() & 0xffu);
  return out;
}

}  // namespace

bool validMailAddress(std::string_view address) {
  const std::size_t at = address.find('@');
  if (at == std::string_view::npos || at == 0 || address.find('@', at + 1) != std::string_view::npos) return false;
  const std::string_view domain = address.substr(at + 1);
  if (domain.empty() || domain.front() == '.' || domain.back() == '.') return false;
  for (const char c : address) {
    const auto b = static_cast<unsigned char>(c);
    if (b <= 0x20 || b >= 0x7f) return false;
    if (std::string_view("<>()[],;:\\\"").find(c) != std::string_view::npos) return false;
  }
  return true;
}

core::Result<MailSettings> ValidateMailSettings(const MailSettings& in) {
  MailSettings s;
  s.Host = std::string(core::TrimSpace(in.Host));
  s.Port = in.Port;
  s.Security = lowerTrimmed(in.Security);
  s.Username = std::string(core::TrimSpace(in.Username));
  s.Password = in.Password;  // as typed: spaces may belong to it
  s.From = std::string(core::TrimSpace(in.From));
  for (const std::string& to : in.To) {
    if (std::string_view t = core::TrimSpace(to); !t.empty()) s.To.emplace_back(t);
  }
  auto events = ValidateEvents(in.Events);
  if (!events) return core::Fail(events.error());
  s.Events = *events;
  if (s.Security.empty()) s.Security = std::string(kSecurityStartTLS);
  if (s.Host.empty() && s.From.empty() && s.To.empty()) return s;  // e-mail off

  if (!validHost(s.Host)) return core::Fail(core::Invalid("SMTP 服务器地址无效：只填主机名或 IP 地址"));
  if (s.Security != kSecurityStartTLS && s.Security != kSecurityTLS && s.Security != kSecurityNone) {
    return core::Fail(core::Invalid("加密方式只能是 starttls、tls 或 none"));
  }
  if (s.Port == 0) s.Port = defaultPort(s.Security);
  if (s.Port < 1 || s.Port > 65535) return core::Fail(core::Invalid("SMTP 端口必须在 1 到 65535 之间"));
  if (hasLineBreak(s.Username) || hasLineBreak(s.Password)) {
    return core::Fail(core::Invalid("用户名和密码不能包含换行符"));
  }
  if (!s.Password.empty() && s.Username.empty()) return core::Fail(core::Invalid("填写了密码时必须填写用户名"));
  // A password sent in clear text can be read by anyone on the way; a relay
  // that needs no encryption is one on a trusted network, without a login.
  if (!s.Password.empty() && s.Security == kSecurityNone) {
    return core::Fail(core::Invalid("不加密的连接不能用密码登录，请选择 starttls 或 tls"));
  }
  if (!validMailAddress(s.From)) return core::Fail(core::Invalid("发件人地址无效：" + core::Quote(s.From)));
  if (s.To.empty()) return core::Fail(core::Invalid("请至少填写一个收件人"));
  for (const std::string& to : s.To) {
    if (!validMailAddress(to)) return core::Fail(core::Invalid("收件人地址无效：" + core::Quote(to)));
  }
  return s;
}

std::string encodeHeaderWords(std::string_view text, std::size_t used) {
  std::string out;
  std::size_t capacity = wordCapacity(used);
  std::size_t i = 0;
  while (i < text.size()) {
    // Whole characters only: a word that ends inside a UTF-8 sequence is
    // shown as garbage by most readers.
    std::size_t end = i;
    while (end < text.size()) {
      const std::size_t n = core::DecodeRune(text, end).second;
      if (end + n - i > capacity && end > i) break;
      end += n;
    }
    if (!out.empty()) out += "\r\n ";
    out += encodedWord(text.substr(i, end - i));
    i = end;
    capacity = wordCapacity(1);  // a folded line starts with one space
  }
  return out;
}

std::string mailDate(std::int64_t unixSeconds) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::tm tm = core::LocalTime(unixSeconds);
  const long offset = tm.tm_gmtoff / 60;
  const long absOffset = offset < 0 ? -offset : offset;
  // Names from tables, not strftime: the locale must not turn them Chinese.
  return fmt::format("{}, {:02d} {} {} {:02d}:{:02d}:{:02d} {}{:02d}{:02d}", kDays[tm.tm_wday], tm.tm_mday,
                     kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec, offset < 0 ? '-' : '+',
                     absOffset / 60, absOffset % 60);
}

core::Result<std::string> buildMail(const MailMessage& m) {
  if (hasLineBreak(m.Subject)) return core::Fail(core::Invalid("邮件标题不能包含换行符"));
  if (hasLineBreak(m.FromName)) return core::Fail(core::Invalid("发件人名称不能包含换行符"));
  if (!validMailAddress(m.From)) return core::Fail(core::Invalid("发件人地址无效：" + core::Quote(m.From)));
  if (m.To.empty()) return core::Fail(core::Invalid("没有收件人"));
  for (const std::string& to : m.To) {
    if (!validMailAddress(to)) return core::Fail(core::Invalid("收件人地址无效：" + core::Quote(to)));
  }
  std::string id = m.MessageID;
  if (id.empty()) {
    id = fmt::format("{}.{}@{}", m.Date, randomHex(12), m.From.substr(m.From.find('@') + 1));
  } else if (!validMailAddress(id)) {
    return core::Fail(core::Invalid("Message-ID 无效"));
  }

  std::string out;
  if (m.FromName.empty()) {
    out += fmt::format("From: {}\r\n", m.From);
  } else {
    out += fmt::format("From: {} <{}>\r\n", encodeHeaderWords(m.FromName, 6), m.From);
  }
  out += "To: " + core::Join(m.To, ",\r\n ") + "\r\n";
  out += "Subject: " + encodeHeaderWords(m.Subject, 9) + "\r\n";
  out += "Date: " + mailDate(m.Date) + "\r\n";
  out += "Message-ID: <" + id + ">\r\n";
  out += "MIME-Version: 1.0\r\n";
  out += "Content-Type: text/plain; charset=UTF-8\r\n";
  out += "Content-Transfer-Encoding: base64\r\n";
  out += "\r\n";

  // Text in canonical form before it is encoded: CRLF line ends, whatever
  // the caller used.
  std::string canonical;
  canonical.reserve(m.Body.size() + m.Body.size() / 16);
  for (std::size_t i = 0; i < m.Body.size(); ++i) {
    const char c = m.Body[i];
    if (c == '\r' && i + 1 < m.Body.size() && m.Body[i + 1] == '\n') continue;  // the \n below adds it back
    if (c == '\n' || c == '\r') {
      canonical += "\r\n";
    } else {
      canonical += c;
    }
  }
  const std::string encoded = core::Base64Encode(canonical);
  for (std::size_t i = 0; i < encoded.size(); i += kMaxLine) {
    out += encoded.substr(i, kMaxLine);
    out += "\r\n";
  }
  return out;
}

}  // namespace pelora::alerts
