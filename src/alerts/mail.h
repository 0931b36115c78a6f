// E-mail alerts: the settings of the SMTP channel and the message text that
// libcurl's SMTP upload sends (CURLOPT_READFUNCTION / CURLOPT_UPLOAD). Pure
// functions, safe from any thread; nothing here touches the network.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace pelora::alerts {

inline constexpr std::string_view kSecurityStartTLS = "starttls";  // plain connection upgraded by STARTTLS (required)
inline constexpr std::string_view kSecurityTLS = "tls";            // TLS from the first byte (smtps://)
inline constexpr std::string_view kSecurityNone = "none";          // no encryption: a relay on a trusted network

// The e-mail channel's settings as the settings page sends them. The
// password is write-only: the API never shows it, and it never appears in
// an error text or a log line.
struct MailSettings {
  std::string Host;      // host name or IP address, no scheme
  int Port = 0;          // 0: the security's usual port (587, 465, 25)
  std::string Security;  // kSecurity*; empty is starttls
  std::string Username;  // empty: no login
  std::string Password;
  std::string From;             // the sender's bare address
  std::vector<std::string> To;  // bare addresses, at least one
  std::string Events;           // "all" or "problems" (see kinds.h)

  bool operator==(const MailSettings&) const = default;
};

// The settings cleaned (text fields trimmed, security lower-cased and
// defaulted, port defaulted, empty recipients dropped, events defaulted) or
// the first problem found, with ErrInvalid:
//   "SMTP 服务器地址无效：只填主机名或 IP 地址", "SMTP 端口必须在 1 到 65535 之间",
//   "加密方式只能是 starttls、tls 或 none", "填写了密码时必须填写用户名",
//   "用户名和密码不能包含换行符", "不加密的连接不能用密码登录，请选择 starttls 或 tls",
//   "发件人地址无效：\"…\"", "请至少填写一个收件人", "收件人地址无效：\"…\"",
//   and ValidateEvents' message.
// Settings with no host, no sender and no recipient mean e-mail is off and
// are returned cleaned without further checks.
core::Result<MailSettings> ValidateMailSettings(const MailSettings& settings);

// Whether `address` is a bare e-mail address this service sends to or from:
// "local@domain", printable ASCII with none of the characters that would
// change a header's meaning (white space, <>()[],;:\" and control
// characters), a non-empty local part and a domain with a dot-free start
// and end.
bool validMailAddress(std::string_view address);

// One message to build.
struct MailMessage {
  std::string From;                   // bare address
  std::string FromName = "沛洛备份";  // display name; empty: none
  std::vector<std::string> To;        // bare addresses
  std::string Subject;                // UTF-8, one line
  std::string Body;                   // UTF-8 text; its line ends are sent as CRLF
  std::int64_t Date = 0;              // Unix seconds, written in local time with its offset
  // The Message-ID without angle brackets ("id@domain"); empty: made from
  // Date and random bytes, at the sender's domain.
  std::string MessageID;
};

// The RFC 5322 message with CRLF line ends: From, To, Subject, Date,
// Message-ID, MIME-Version, Content-Type (text/plain; charset=UTF-8),
// Content-Transfer-Encoding (base64), a blank line and the body in base64
// lines of 76 characters. The subject and the sender's name are RFC 2047
// encoded-words (UTF-8, base64), split between characters so that no
// encoded-word is longer than 75 characters and no header line longer than
// 76; several recipients are folded one to a line. Errors (ErrInvalid),
// chiefly against header injection: "邮件标题不能包含换行符",
// "发件人名称不能包含换行符", "发件人地址无效：\"…\"", "收件人地址无效：\"…\"",
// "没有收件人", "Message-ID 无效".
core::Result<std::string> buildMail(const MailMessage& message);

// `text` as RFC 2047 encoded-words ("=?UTF-8?B?…?="), folded with CRLF and a
// space between words; the first word fits a line on which `used`
// characters are already taken (the header's name and ": "), every other
// one a line of its own after the folding space. Empty for empty text.
std::string encodeHeaderWords(std::string_view text, std::size_t used);

// "Mon, 10 Mar 2025 03:05:30 +0800": RFC 5322's date form in local time.
std::string mailDate(std::int64_t unixSeconds);

}  // namespace pelora::alerts
