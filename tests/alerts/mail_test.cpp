// E-mail: the SMTP settings' checks, RFC 2047 subjects (read back by
// Python's e-mail parser, and checked word by word for split characters),
// whole messages, header injection, and delivery through the SMTP peer
// (tests/peers/smtp.sh) with the curl program.
#include "alerts/mail.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "alerts/message.h"
#include "core/encoding.h"
#include "core/json.h"
#include "core/strings.h"
#include "testutil.h"
#include "zone.h"

namespace pelora::alerts {
namespace {

// Follows e-mail from its settings to the mailbox of a server. The settings and address tests work
// on plain values. The message tests build mail for the fixed time below, check its raw lines, and
// hand it to Python through temporary files, so the code that reads a message shares nothing with
// the code that built it. The last two tests send built messages with curl and then search the
// server's mail folder for their Message-ID; they start with a guard on the peer's port variable.
constexpr std::int64_t kAt = 1741547130;  // Mon, 10 Mar 2025 03:05:30 +0800

// ---- the settings ----

MailSettings goodSettings() {
  MailSettings s;
  s.Host = " smtp.example.com ";
  s.Security = "STARTTLS";
  s.Username = "backup@example.com";
  s.Password = " pass word ";
  s.From = "backup@example.com";
  // Blank entries are dropped and the others trimmed: four go in, two come out.
  s.To = {" ops@example.com", "", "  ", "boss@example.org "};
  s.Events = "problems";
  return s;
}

TEST(MailSettings, Cleaned) {
  auto s = ValidateMailSettings(goodSettings());
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(s->Host, "smtp.example.com");
  EXPECT_EQ(s->Security, "starttls");
  // No port was given, so 587 follows from starttls.
  EXPECT_EQ(s->Port, 587);
  EXPECT_EQ(s->Password, " pass word ") << "a password is kept as typed";
  EXPECT_EQ(s->To, (std::vector<std::string>{"ops@example.com", "boss@example.org"}));
  EXPECT_EQ(s->Events, "problems");

  const struct {
    const char* security;
    // Port 0 asks for the usual port of the security mode, and an empty mode gives the same port
    // as starttls. A port that was given stays, as 2465 does.
    int port, want;
  } ports[] = {{"", 0, 587}, {"tls", 0, 465}, {"none", 0, 25}, {"tls", 2465, 2465}};
  for (const auto& p : ports) {
    MailSettings in = goodSettings();
    in.Security = p.security;
    in.Port = p.port;
    // A password without encryption is refused, so it has to go before the port can be checked.
    // The user name may stay.
    if (std::string_view(p.security) == "none") in.Password.clear();
    auto out = ValidateMailSettings(in);
    ASSERT_TRUE(out) << p.security << ": " << out.error().Text();
    EXPECT_EQ(out->Port, p.want) << p.security;
  }

  MailSettings off;
  // A user name alone does not count as a wish to send mail, so the missing host is no error here.
  off.Username = "left over";
  auto cleared = ValidateMailSettings(off);
  ASSERT_TRUE(cleared) << "no host, sender or recipient: e-mail is off";
  EXPECT_EQ(cleared->Events, "all");
}

TEST(MailSettings, Refused) {
  const std::string secret = "s3cret-PW";
  const struct {
    const char* name;
    // A lambda that captures nothing converts to a plain function pointer, which lets a row carry
    // its own edit of the settings.
    void (*change)(MailSettings&);
    const char* want;
  } cases[] = {
      {"no host", [](MailSettings& s) { s.Host = ""; }, "SMTP 服务器地址无效：只填主机名或 IP 地址"},
      {"a URL for a host", [](MailSettings& s) { s.Host = "smtp://mail.example.com"; },
       "SMTP 服务器地址无效：只填主机名或 IP 地址"},
      {"a host with a port", [](MailSettings& s) { s.Host = "mail.example.com:25"; },
       "SMTP 服务器地址无效：只填主机名或 IP 地址"},
      {"port too high", [](MailSettings& s) { s.Port = 65536; }, "SMTP 端口必须在 1 到 65535 之间"},
      {"negative port", [](MailSettings& s) { s.Port = -25; }, "SMTP 端口必须在 1 到 65535 之间"},
      {"unknown security", [](MailSettings& s) { s.Security = "ssl"; }, "加密方式只能是 starttls、tls 或 none"},
      {"password without user", [](MailSettings& s) { s.Username = " "; }, "填写了密码时必须填写用户名"},
      {"line break in the password", [](MailSettings& s) { s.Password += "\r\n"; }, "用户名和密码不能包含换行符"},
      {"line break in the user", [](MailSettings& s) { s.Username = "a\nb"; }, "用户名和密码不能包含换行符"},
      {"password in clear", [](MailSettings& s) { s.Security = "none"; },
       "不加密的连接不能用密码登录，请选择 starttls 或 tls"},
      {"bad sender", [](MailSettings& s) { s.From = "备份 <backup@example.com>"; },
       "发件人地址无效：\"备份 <backup@example.com>\""},
      {"no recipient", [](MailSettings& s) { s.To = {" "}; }, "请至少填写一个收件人"},
      {"injected recipient", [](MailSettings& s) { s.To = {"ops@example.com\r\nBcc: x@evil.example"}; },
       "收件人地址无效：\"ops@example.com\\r\\nBcc: x@evil.example\""},
      {"bad events", [](MailSettings& s) { s.Events = "some"; },
       "通知范围只能是 all（每次运行结束都通知）或 problems（只通知问题）"},
  };
  for (const auto& c : cases) {
    MailSettings s = goodSettings();
    // Set before the row's edit, because one row appends a line break to the password. The search
    // for the secret below would mean little if the settings did not hold it.
    s.Password = secret;
    c.change(s);
    auto r = ValidateMailSettings(s);
    ASSERT_FALSE(r) << c.name;
    // The texts are compared in full. A refused address is quoted with its line breaks written as
    // \r\n, so it cannot split the error into several lines.
    EXPECT_EQ(r.error().Text(), c.want) << c.name;
    EXPECT_TRUE(r.error().Is(core::ErrInvalid)) << c.name;
    EXPECT_EQ(r.error().Text().find(secret), std::string::npos) << c.name;
  }
}

TEST(MailAddress, Table) {
  for (const char* ok : {"a@b", "ops.team+alerts@example.com", "root@localhost", "x@[127.0.0.1]"}) {
    // Brackets are refused: a domain literal is no use to an alert.
    EXPECT_EQ(validMailAddress(ok), std::string_view(ok).find('[') == std::string_view::npos) << ok;
  }
  for (const char* bad :
       {"", "@example.com", "ops@", "ops", "a@b@c", "ops @example.com", "ops@example.com.", "ops@.example.com",
        "运维@example.com", "<ops@example.com>", "ops@example.com,x@y", "ops@example.com\n", "\"o\"@example.com"}) {
    // Quoted for the failure output, since one address is empty and another ends in a line break.
    EXPECT_FALSE(validMailAddress(bad)) << core::Quote(bad);
  }
}

// ---- reading messages back ----

struct Parsed {
  std::string subject, from, to, body, date, contentType, charset, cte, messageID;
  std::vector<std::string> defects;
};

// Python's e-mail package, as an independent reader of what we built; one
// interpreter for all the messages, since it takes a while to start.
std::vector<Parsed> parseWithPython(const std::vector<std::string>& messages) {
  testutil::TempDir dir;
  std::string args;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const std::string name = (dir / ("msg" + std::to_string(i) + ".eml")).string();
    testutil::WriteFile(name, messages[i]);
    args += " " + name;
  }
  // Prints one JSON array. A defect found in a header gets the header's name in front. This is a
  // raw string, so \r\n reaches Python as an escape and not as a line break, and the script must
  // not contain a closing parenthesis directly followed by a double quote, which would end the
  // string.
  testutil::WriteFile(dir / "read.py", R"(import email, email.policy, json, sys
out = []
for path in sys.argv[1:]:
    msg = email.message_from_bytes(open(path, "rb").read(), policy=email.policy.default)
    defects = [type(d).__name__ for d in msg.defects]
    for name in msg.keys():
        defects += [name + ":" + type(d).__name__ for d in msg[name].defects]
    out.append({
        "subject": str(msg["subject"]), "from": str(msg["from"]), "to": str(msg["to"]),
        "date": msg["date"].datetime.isoformat() if msg["date"] else "",
        "messageId": str(msg["message-id"]),
        "contentType": msg.get_content_type(), "charset": msg.get_content_charset() or "",
        "cte": str(msg["content-transfer-encoding"]),
        "body": msg.get_content().replace("\r\n", "\n"), "defects": defects})
print(json.dumps(out))
)");
  auto r = testutil::RunShell("python3 " + (dir / "read.py").string() + args);
  // EXPECT and ADD_FAILURE are used because the ASSERT macros return without a value, which does
  // not compile in a function that has to return one.
  EXPECT_EQ(r.status, 0) << r.out;
  auto j = core::ParseJson(r.out);
  // The size is checked too: with a result missing, the rest would be compared with the wrong
  // messages.
  if (!j || !j->is_array() || j->size() != messages.size()) {
    ADD_FAILURE() << "python said: " << r.out;
    return std::vector<Parsed>(messages.size());
  }
  std::vector<Parsed> parsed;
  for (const core::Json& m : *j) {
    Parsed p;
    p.subject = m["subject"];
    p.from = m["from"];
    p.to = m["to"];
    p.body = m["body"];
    p.date = m["date"];
    p.messageID = m["messageId"];
    p.contentType = m["contentType"];
    p.charset = m["charset"];
    p.cte = m["cte"];
    p.defects = m["defects"].get<std::vector<std::string>>();
    parsed.push_back(std::move(p));
  }
  return parsed;
}

// Starts an interpreter for a single message. A test with many messages should collect them and
// call the overload above once.
Parsed parseWithPython(const std::string& message) {
  return parseWithPython(std::vector<std::string>{message}).front();
}

// Steps through the text by the length of each decoded character and stops at the first negative
// rune. A three-byte character cut after two bytes fails; empty text passes.
bool validUtf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto [rune, n] = core::DecodeRune(s, i);
    if (rune < 0) return false;
    i += n;
  }
  return true;
}

// Every line ends in CRLF and is at most 76 characters; every encoded-word
// is at most 75 characters and holds whole UTF-8 characters.
void expectWellFormed(const std::string& message) {
  ASSERT_TRUE(core::HasSuffix(message, "\r\n"));
  std::size_t start = 0;
  while (start < message.size()) {
    const std::size_t end = message.find("\r\n", start);
    ASSERT_NE(end, std::string::npos);
    const std::string_view line(message.data() + start, end - start);
    // The line was cut at the first CRLF, so a CR or LF still inside it stands alone.
    EXPECT_EQ(line.find_first_of("\r\n"), std::string_view::npos) << "bare line break in " << core::Quote(line);
    EXPECT_LE(line.size(), 76u) << core::Quote(line);
    for (std::size_t w = line.find("=?"); w != std::string_view::npos; w = line.find("=?", w + 2)) {
      // The opening =?UTF-8?B? is 10 characters long, so the closing mark is searched for behind
      // it. If the line is too short for that, find() returns npos and the check below reports it.
      const std::size_t close = line.find("?=", w + 10);
      ASSERT_NE(close, std::string_view::npos) << core::Quote(line);
      const std::string_view word = line.substr(w, close + 2 - w);
      EXPECT_LE(word.size(), 75u) << word;
      ASSERT_TRUE(core::HasPrefix(word, "=?UTF-8?B?")) << word;
      // Drops the 10 opening and 2 closing characters and decodes this word by itself, because a
      // reader may do the same. A word of 75 characters leaves 63 for Base64, of which 60 form
      // whole groups: 45 bytes, or 15 three-byte characters.
      auto bytes = core::Base64Decode(word.substr(10, word.size() - 12), core::Base64Kind::kStd);
      ASSERT_TRUE(bytes) << word;
      EXPECT_TRUE(validUtf8(*bytes)) << "a character split between words: " << word;
      // The search goes on behind this closing mark, so the word's own content is not taken for
      // the start of another.
      w = close;
    }
    start = end + 2;
  }
}

// Valid as it stands, so a test that changes one field knows which field caused a refusal. The
// fixed date and Message-ID keep time and chance out of the result.
MailMessage message(std::string subject) {
  MailMessage m;
  m.From = "backup@example.com";
  m.To = {"ops@example.com"};
  m.Subject = std::move(subject);
  m.Body = "第一行\n第二行";
  m.Date = kAt;
  m.MessageID = "test.1@example.com";
  return m;
}

// n counts copies, not bytes: repeat("备份", 40) is 80 characters and 240 bytes, far more than one
// encoded word can hold.
std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(MailSubject, EncodedWordsReadBack) {
  // Cutting by bytes alone would show up here: of the first 45 bytes of "a" and its three-byte
  // characters, 44 belong to the latter, which is 14 whole characters and two bytes of the next.
  // The last subject contains something that looks like an encoded word and has to come back as
  // the same text, not decoded.
  const std::string subjects[] = {
      "",
      "Hi",
      "【沛洛备份】备份失败：网站",
      repeat("备份", 40),
      "a" + repeat("备", 40),  // three-byte characters against every alignment
      "ab" + repeat("备", 40),
      repeat("📦", 30) + "x",  // four-byte characters
      repeat("ascii only, but long enough to need folding. ", 6),
      "tab\tand \"quotes\" =?UTF-8?B?notaword?=",
  };
  std::vector<std::string> built;
  for (const std::string& subject : subjects) {
    // The helper's failures do not mention the subject, so the trace adds it.
    SCOPED_TRACE(core::Quote(subject));
    auto mail = buildMail(message(subject));
    ASSERT_TRUE(mail) << mail.error().Text();
    expectWellFormed(*mail);
    built.push_back(*mail);
  }
  const std::vector<Parsed> parsed = parseWithPython(built);
  for (std::size_t i = 0; i < parsed.size(); ++i) {
    // A failed build ends the test before this loop, so both lists have the same length and order.
    EXPECT_EQ(parsed[i].subject, subjects[i]);
    EXPECT_TRUE(parsed[i].defects.empty()) << core::Quote(subjects[i]) << ": " << core::Join(parsed[i].defects, ", ");
  }
}

TEST(MailMessage, WholeMessage) {
  Alert a;
  a.Kind = Kind::kJobOverdue;
  a.At = kAt;
  a.JobID = 7;
  a.JobName = "网站";
  a.OverdueSince = kAt - 3600;
  MailMessage m;
  m.From = "backup@example.com";
  m.To = {"ops@example.com", "boss@example.org", "third.person@example.net"};
  m.Subject = mailSubject(a);
  // The repeated character alone is 600 bytes, or 800 in Base64, so the body has to be wrapped
  // over more than ten lines.
  m.Body = alertText(a) + "\n" + repeat("长", 200);  // several base64 lines
  m.Date = kAt;
  m.MessageID = "1741547130.abc@example.com";
  auto built = buildMail(m);
  ASSERT_TRUE(built) << built.error().Text();
  expectWellFormed(*built);
  // FromName was not set, so the encoded name in From is the one buildMail supplies. Recipients
  // after the first stand on lines that begin with a space, which marks them as a continuation of
  // the To header.
  EXPECT_TRUE(core::HasPrefix(*built,
                              "From: =?UTF-8?B?5rKb5rSb5aSH5Lu9?= <backup@example.com>\r\n"
                              "To: ops@example.com,\r\n boss@example.org,\r\n third.person@example.net\r\n"
                              "Subject: =?UTF-8?B?"))
      << *built;
  // Every entry starts with the line break before it, so the header must begin its line. The last
  // one ends in an empty line, which makes it the final header before the body.
  for (const char* line :
       {"\r\nDate: Mon, 10 Mar 2025 03:05:30 +0800\r\n", "\r\nMessage-ID: <1741547130.abc@example.com>\r\n",
        "\r\nMIME-Version: 1.0\r\n", "\r\nContent-Type: text/plain; charset=UTF-8\r\n",
        "\r\nContent-Transfer-Encoding: base64\r\n\r\n"}) {
    EXPECT_NE(built->find(line), std::string::npos) << core::Quote(line);
  }
  const Parsed p = parseWithPython(*built);
  EXPECT_EQ(p.subject, "【沛洛备份】备份逾期：网站");
  EXPECT_EQ(p.from, "沛洛备份 <backup@example.com>");
  EXPECT_EQ(p.to, "ops@example.com, boss@example.org, third.person@example.net");
  EXPECT_EQ(p.date, "2025-03-10T03:05:30+08:00");
  EXPECT_EQ(p.messageID, "<1741547130.abc@example.com>");
  EXPECT_EQ(p.contentType, "text/plain");
  EXPECT_EQ(p.charset, "utf-8");
  EXPECT_EQ(p.cte, "base64");
  // The body is sent with CRLF, but the script turns that back into \n, so it can be compared with
  // the text that went in.
  EXPECT_EQ(p.body, m.Body);
  EXPECT_TRUE(p.defects.empty()) << core::Join(p.defects, ", ");
}

TEST(MailMessage, LineEndsOfTheBody) {
  // Whatever the caller's line ends, the text goes out with CRLF.
  for (const char* body : {"a\nb\n", "a\r\nb\r\n", "a\rb\r"}) {
    MailMessage m = message("x");
    m.Body = body;
    auto built = buildMail(m);
    ASSERT_TRUE(built);
    // The headers end at the first empty line; the 4 skips its \r\n\r\n.
    const std::string encoded = built->substr(built->find("\r\n\r\n") + 4);
    // Six bytes make 8 Base64 characters on a single line, so trimming the end is enough before
    // decoding. A body of several lines would need its inner line breaks removed too.
    EXPECT_EQ(core::Base64Decode(core::TrimSpace(encoded), core::Base64Kind::kStd), "a\r\nb\r\n") << core::Quote(body);
  }
}

TEST(MailMessage, GeneratedMessageID) {
  MailMessage m = message("x");
  // An empty ID asks buildMail to make one: the message's date in seconds, a part that varies, and
  // the domain of the sender.
  m.MessageID.clear();
  auto one = buildMail(m);
  auto two = buildMail(m);
  ASSERT_TRUE(one && two);
  const Parsed p = parseWithPython(*one);
  EXPECT_TRUE(core::HasPrefix(p.messageID, "<1741547130.")) << p.messageID;
  EXPECT_TRUE(core::HasSuffix(p.messageID, "@example.com>")) << p.messageID;
  // Both come from the same m with the same Date, so the varying part has to make the difference.
  EXPECT_NE(*one, *two) << "two messages of the same second have different IDs";
}

TEST(MailMessage, HeaderInjectionRefused) {
  // A line break that got through in one of these fields could start a header of its own, such as
  // a Bcc line that adds a recipient. The row that appends a second recipient shows that the check
  // goes beyond the first address.
  const struct {
    const char* name;
    void (*change)(MailMessage&);
    const char* want;
  } cases[] = {
      {"CRLF in the subject", [](MailMessage& m) { m.Subject = "备份失败\r\nBcc: x@evil.example"; },
       "邮件标题不能包含换行符"},
      {"LF in the subject", [](MailMessage& m) { m.Subject = "a\nb"; }, "邮件标题不能包含换行符"},
      {"CR in the subject", [](MailMessage& m) { m.Subject = "a\rb"; }, "邮件标题不能包含换行符"},
      {"LF in the sender's name", [](MailMessage& m) { m.FromName = "沛洛\nBcc: x@evil.example"; },
       "发件人名称不能包含换行符"},
      {"CRLF in the sender", [](MailMessage& m) { m.From = "a@example.com\r\nBcc: x@evil.example"; },
       "发件人地址无效：\"a@example.com\\r\\nBcc: x@evil.example\""},
      {"LF in a recipient", [](MailMessage& m) { m.To.push_back("b@example.com\nBcc: x@evil.example"); },
       "收件人地址无效：\"b@example.com\\nBcc: x@evil.example\""},
      {"a display name as recipient", [](MailMessage& m) { m.To = {"Ops <ops@example.com>"}; },
       "收件人地址无效：\"Ops <ops@example.com>\""},
      {"no recipient", [](MailMessage& m) { m.To.clear(); }, "没有收件人"},
      {"CRLF in the Message-ID", [](MailMessage& m) { m.MessageID = "x@y\r\nBcc: x@evil.example"; }, "Message-ID 无效"},
  };
  for (const auto& c : cases) {
    MailMessage m = message("x");
    c.change(m);
    auto r = buildMail(m);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Text(), c.want) << c.name;
    EXPECT_TRUE(r.error().Is(core::ErrInvalid)) << c.name;
  }
}

TEST(MailDate, LocalOffset) {
  // The call takes seconds and nothing about a zone, so the +0800 comes from the zone the test
  // runs in. The day of the month has two digits, as in "01 Jan" below.
  EXPECT_EQ(mailDate(kAt), "Mon, 10 Mar 2025 03:05:30 +0800");
  EXPECT_EQ(mailDate(0), "Thu, 01 Jan 1970 08:00:00 +0800");
}

// ---- through a real SMTP server ----

struct Peer {
  std::string port, user, password, maildir, cafile;
};

// Reads five variables without checking that they are set, so PELORA_REQUIRE_PEER has to come
// first in a test. That guard names the port alone; the other four must be set along with it.
Peer peer() {
  return {*testutil::PeerEnv("PELORA_TEST_SMTP_PORT"), *testutil::PeerEnv("PELORA_TEST_SMTP_USER"),
          *testutil::PeerEnv("PELORA_TEST_SMTP_PASSWORD"), *testutil::PeerEnv("PELORA_TEST_SMTP_MAILDIR"),
          *testutil::PeerEnv("PELORA_TEST_SMTP_CAFILE")};
}

// The saved message that holds `marker`, or empty.
std::string savedWith(const std::string& maildir, const std::string& marker) {
  for (const auto& entry : std::filesystem::directory_iterator(maildir)) {
    std::string text = testutil::ReadFile(entry.path());
    if (text.find(marker) != std::string::npos) return text;
  }
  return "";
}

// curl sends the file; the login comes from a netrc file, never the command
// line. An empty password: no login.
testutil::ShellResult curlSend(const Peer& p, const testutil::TempDir& dir, const std::string& mailFile,
                               const std::string& password) {
  // --ssl-reqd makes curl give up if the connection cannot be encrypted, so the login is not sent
  // in clear. --cacert names the authority that the server's certificate is checked against.
  std::string cmd = "curl -sS --max-time 20 --ssl-reqd --cacert " + p.cafile;
  if (!password.empty()) {
    // curl picks the login by host name, so the machine here must match the host in the URL below.
    // Mode 0600 keeps the password from other users.
    testutil::WriteFile(dir / "netrc", "machine 127.0.0.1 login " + p.user + " password " + password + "\n", 0600);
    cmd += " --netrc-file " + (dir / "netrc").string();
  }
  // These are the envelope addresses, and the server delivers by them. They are fixed, whatever
  // the To header of the file says.
  cmd += " --mail-from backup@example.com --mail-rcpt ops@example.com --mail-rcpt boss@example.org";
  cmd += " -T " + mailFile + " smtp://127.0.0.1:" + p.port + " 2>&1";
  return testutil::RunShell(cmd);
}

TEST(MailPeer, CurlDeliversABuiltMessage) {
  PELORA_REQUIRE_PEER("PELORA_TEST_SMTP_PORT");
  const Peer p = peer();
  testutil::TempDir dir;
  Alert a;
  a.Kind = Kind::kSizeWarning;
  a.At = kAt;
  a.JobID = 7;
  a.JobName = "网站";
  a.Object = "site/图片站";
  a.Message = "比最近 5 份的中位数小 83%（1.2 MB → 210.0 KB）";
  MailMessage m;
  m.From = "backup@example.com";
  m.To = {"ops@example.com", "boss@example.org"};
  m.Subject = mailSubject(a);
  m.Body = alertText(a);
  m.Date = kAt;
  m.MessageID.clear();  // made fresh: it finds this test's message among others
  auto built = buildMail(m);
  ASSERT_TRUE(built) << built.error().Text();
  // Cuts out the ID between "Message-ID: <", which is 13 characters long, and the next ">" that is
  // followed by the MIME-Version line. This relies on buildMail writing the two headers one after
  // the other.
  const std::string id =
      built->substr(built->find("Message-ID: <") + 13, built->find(">\r\nMIME") - built->find("Message-ID: <") - 13);
  testutil::WriteFile(dir / "msg.eml", *built);

  auto sent = curlSend(p, dir, (dir / "msg.eml").string(), p.password);
  ASSERT_EQ(sent.status, 0) << sent.out;
  // The folder is read once without waiting, so the server must have saved the message by the time
  // curl returns.
  const std::string saved = savedWith(p.maildir, id);
  ASSERT_FALSE(saved.empty()) << "no saved message holds " << id;
  EXPECT_EQ(saved, *built) << "the server received the message byte for byte";
  const Parsed got = parseWithPython(saved);
  EXPECT_EQ(got.subject, "【沛洛备份】备份大小异常：网站");
  EXPECT_EQ(got.body, alertText(a));
}

TEST(MailPeer, ALoginIsRequired) {
  PELORA_REQUIRE_PEER("PELORA_TEST_SMTP_PORT");
  const Peer p = peer();
  testutil::TempDir dir;
  MailMessage m = message("no login");
  // The process number and the time set this ID apart from those of earlier runs whose mail may
  // still lie in the folder.
  m.MessageID = "nologin." + std::to_string(::getpid()) + "." + std::to_string(std::time(nullptr)) + "@example.com";
  auto built = buildMail(m);
  ASSERT_TRUE(built);
  testutil::WriteFile(dir / "msg.eml", *built);
  // The empty string sends no login at all, the other a wrong password.
  for (const std::string& password : {std::string(), p.password + "x"}) {
    auto sent = curlSend(p, dir, (dir / "msg.eml").string(), password);
    EXPECT_NE(sent.status, 0) << sent.out;
  }
  // An error from curl does not prove that nothing was stored, so the folder is searched as well.
  EXPECT_EQ(savedWith(p.maildir, m.MessageID), "");
}

}  // namespace
}  // namespace pelora::alerts
