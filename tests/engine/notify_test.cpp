// Webhook messages, robot forms and delivery, against a receiver on
// 127.0.0.1. A robot service is recognised by a substring of the address,
// so a loopback address carrying the robot's host name in its query string
// stands in for the real robot.
#include "engine/notify.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/log.h"
#include "core/timefmt.h"
#include "engine_fixture.h"
#include "http_stub.h"
#include "testutil.h"
#include "version/version.h"

namespace pelora::engine {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// The expected texts carry +08:00, so the zone must be set before any test formats a time. Static
// initialisation does that; the bool exists only to have an initialiser.
[[maybe_unused]] const bool kZoneSet = [] {
  ::setenv("TZ", "Asia/Shanghai", 1);
  ::tzset();
  return true;
}();

// A fixed instant, so that whole messages can be compared as text.
constexpr std::int64_t kAt = 1741547130;  // 2025-03-10 03:05:30 +08:00

// The id and the name come back in the expected bodies and in the engine's log line, so a change
// here must be made there too.
store::Job siteJob() {
  store::Job j;
  j.ID = 7;
  j.Name = "网站";
  return j;
}

// One of three items failed. The byte count is a binary one, 1572864, which the text form shows as
// "1.5 MB", and the entry in Failures supplies its "first error" line.
backup::Result partialResult() {
  backup::Result r;
  r.Bytes = 1536 * 1024;  // 1.5 MiB
  r.Succeeded = 2;
  r.Failed = 1;
  r.Failures = {"site 图片站: 连接中断"};
  return r;
}

const std::string kPartialMessage = "成功 2 项，失败 1 项；site 图片站: 连接中断";
// Compared with the raw JSON body, so the line breaks are written as a backslash and an n. It has
// to agree with siteJob, partialResult and kAt. No skipped count appears because that count is
// zero.
const std::string kPartialText =
    "【沛洛备份】部分成功\\n任务：网站\\n结果：成功 2，失败 1\\n大小：1.5 MB\\n说明：成功 2 项，失败 1 项；site "
    "图片站: 连接中断\\n首个错误：site 图片站: 连接中断\\n时间：2025-03-10T03:05:30+08:00";
const std::string kTestText = "【沛洛备份】测试通知\\n如果你看到这条消息，说明 Webhook 已经配置成功。";

std::string partialMessage() { return runMessage(42, siteJob(), "partial", kPartialMessage, partialResult(), kAt); }

// A receiver with a few fixed answers.
struct Receiver {
  testutil::HttpStub stub;
  Receiver() {
    // A robot's way of saying yes: HTTP 200 with errcode 0. The two reject paths also answer 200
    // and put the refusal in the body.
    stub.OnReply("/ok", 200, R"({"errcode":0,"errmsg":"ok"})");
    stub.OnReply("/text", 200, "ok");
    stub.OnReply("/big", 200, std::string(100 * 1024, 'x'));
    stub.OnReply("/reject", 200, R"({"errcode":93000,"errmsg":"invalid webhook url"})");
    stub.OnReply("/reject-feishu", 200, R"({"code":19001,"msg":"param invalid"})");
    stub.OnReply("/missing", 404, "not found");
    // Points at a path that would accept the message, so a client that followed it would report
    // success instead of the 302.
    stub.On("/moved", [](const testutil::HttpRequest&, testutil::HttpConn& c) { c.Head(302, 0, "Location: /ok\r\n"); });
    // Holds the request without answering until the stub is stopping, so a test can end without
    // waiting on this handler. It captures this, so a Receiver must stay where it was built.
    stub.On("/silent", [this](const testutil::HttpRequest&, testutil::HttpConn&) {
      while (!stub.Stopping()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    });
  }
  std::string url(const std::string& pathAndQuery) const { return "http://" + stub.Address() + pathAndQuery; }
  // The newest request's body, or an empty string when nothing has arrived.
  std::string lastBody() const {
    auto reqs = stub.Requests();
    return reqs.empty() ? "" : reqs.back().body;
  }
};

// Sets no deadline or cancel of its own; tests that need either call postWebhook themselves.
core::Status post(const std::string& address, const std::string& body) {
  return postWebhook(core::Context::Background(), address, body);
}

// The body is compared character for character, which pins the alphabetical order of the keys and
// that an empty failure list is sent as null, not as [].
TEST(Notify, GenericReceiverGetsTheRunMessage) {
  Receiver r;
  backup::Result ok;
  ok.Bytes = 2048;
  ok.Succeeded = 2;
  ASSERT_TRUE(post(r.url("/ok"), runMessage(42, siteJob(), "success", "成功 2 项", ok, kAt)));
  const auto reqs = r.stub.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].Header("content-type"), "application/json");
  EXPECT_EQ(reqs[0].Header("user-agent"), std::string("pelora-backup/") + version::kVersion);
  EXPECT_EQ(reqs[0].body,
            R"({"at":"2025-03-10T03:05:30+08:00","bytes":2048,"event":"run.finished","failed":0,"failures":null,)"
            R"("jobId":7,"jobName":"网站","kind":"backup","message":"成功 2 项","runId":42,"skipped":0,"status":"success",)"
            R"("succeeded":2})");
}

TEST(Notify, RobotsGetTheirTextForm) {
  Receiver r;
  // The stub still answers as /ok with a query attached, while the client sees a robot's host name
  // somewhere in the address and switches form.
  ASSERT_TRUE(post(r.url("/ok?key=k&via=qyapi.weixin.qq.com"), partialMessage()));
  EXPECT_EQ(r.lastBody(), R"({"msgtype":"text","text":{"content":")" + kPartialText + R"("}})");

  // Feishu and Lark put the content first.
  ASSERT_TRUE(post(r.url("/ok?via=open.feishu.cn"), partialMessage()));
  EXPECT_EQ(r.lastBody(), R"({"content":{"text":")" + kPartialText + R"("},"msg_type":"text"})");

  // The test action: DingTalk gets the fixed test text, a generic receiver
  // the test message itself. Blanks around the address do not matter.
  ASSERT_TRUE(TestWebhook(core::Context::Background(), "  " + r.url("/ok?via=oapi.dingtalk.com") + "\n"));
  EXPECT_EQ(r.lastBody(), R"({"msgtype":"text","text":{"content":")" + kTestText + R"("}})");
  ASSERT_TRUE(TestWebhook(core::Context::Background(), r.url("/ok")));
  // The time of a test message is the moment of sending, so the body cannot be compared whole:
  // fields are checked one by one, and the time only for being valid RFC 3339.
  auto test = core::ParseJson(r.lastBody());
  ASSERT_TRUE(test);
  // Parsing loses the order of the keys, so the raw text shows that "app" comes first.
  EXPECT_EQ(r.lastBody().substr(0, 8), R"({"app":")");
  EXPECT_EQ((*test)["app"], std::string("pelora-backup/") + version::kVersion);
  EXPECT_EQ((*test)["event"], "test");
  EXPECT_EQ((*test)["message"], "这是一条来自沛洛备份的测试通知");
  EXPECT_TRUE(core::ParseRFC3339((*test)["at"].get<std::string>()));
}

// Calls botEnvelope directly, so real robot addresses can be used without sending anything. An
// empty result means the original body should go out as it is.
TEST(Notify, RobotRecognition) {
  const std::string body = partialMessage();
  struct Case {
    const char* address;
    const char* startsWith;  // nullptr: no robot form
  };
  // Host names match in any case. For work.weixin.qq.com the host is not enough: the webhook path
  // is a robot, the admin page on the same host is not. The opening of the result tells the two
  // forms apart.
  for (const Case& c : {
           Case{"https://qyapi.weixin.qq.com/cgi-bin/webhook/send?key=x", R"({"msgtype")"},
           Case{"https://QYAPI.Weixin.qq.com/cgi-bin/webhook/send?key=x", R"({"msgtype")"},
           Case{"https://work.weixin.qq.com/cgi-bin/webhook/send?key=x", R"({"msgtype")"},
           Case{"https://work.weixin.qq.com/wework_admin/frame", nullptr},
           Case{"https://oapi.dingtalk.com/robot/send?access_token=x", R"({"msgtype")"},
           Case{"https://open.feishu.cn/open-apis/bot/v2/hook/x", R"({"content")"},
           Case{"https://open.larksuite.com/open-apis/bot/v2/hook/x", R"({"content")"},
           Case{"https://hooks.example.com/pelora", nullptr},
       }) {
    SCOPED_TRACE(c.address);
    const auto env = botEnvelope(c.address, body);
    if (c.startsWith == nullptr) {
      EXPECT_FALSE(env);
    } else {
      ASSERT_TRUE(env);
      EXPECT_THAT(*env, StartsWith(c.startsWith));
    }
  }
  // A body that is not a message goes out unchanged.
  EXPECT_FALSE(botEnvelope("https://oapi.dingtalk.com/robot/send", "[1,2]"));
  EXPECT_FALSE(botEnvelope("https://oapi.dingtalk.com/robot/send", "not json"));
  // A JSON object, but with text where a count belongs. It is not read as zero; the whole body is
  // taken as something other than a message.
  EXPECT_FALSE(botEnvelope("https://oapi.dingtalk.com/robot/send", R"({"succeeded":"two"})"));
}

TEST(Notify, TextLeavesOutEmptyParts) {
  // No job name, size, message or time is set, and each of those lines must vanish instead of
  // showing up empty.
  Summary s;
  s.Status = "weird";
  s.Skipped = 3;
  // An unknown status is shown as it stands. The skipped count is added only when it is above
  // zero; the other two counts appear even at zero.
  EXPECT_EQ(botText(s), "【沛洛备份】weird\n结果：成功 0，失败 0，跳过 3");
  s.Status = "canceled";
  s.Skipped = 0;
  s.Message = "已手动停止";
  // A known status gets its own wording, and with nothing skipped that part is gone again.
  EXPECT_EQ(botText(s), "【沛洛备份】已停止\n结果：成功 0，失败 0\n说明：已手动停止");
}

TEST(Notify, ReceiverAnswers) {
  Receiver r;
  struct Case {
    const char* path;
    const char* error;  // nullptr: delivered
  };
  // HTTP 200 alone does not settle it: the body is looked at as well, and a refusal in it is
  // quoted with its code and text. A body that is not JSON, such as plain "ok", counts as
  // delivered.
  for (const Case& c : {
           Case{"/ok", nullptr},
           Case{"/text", nullptr},
           // More than the 8 KiB we read is no failure.
           Case{"/big", nullptr},
           Case{"/reject", "接收端拒绝: errcode 93000: invalid webhook url"},
           Case{"/reject-feishu", "接收端拒绝: code 19001: param invalid"},
           Case{"/missing", "对方返回 HTTP 404"},
           // A redirect is the receiver's answer, not followed.
           Case{"/moved", "对方返回 HTTP 302"},
       }) {
    SCOPED_TRACE(c.path);
    const core::Status st = post(r.url(c.path), partialMessage());
    if (c.error == nullptr) {
      EXPECT_TRUE(st) << st.error().Text();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Text(), c.error);
    }
  }
  // Seven rows with one connection each; following the redirect would have made an eighth.
  EXPECT_EQ(r.stub.Connections(), 7);  // the redirect was not followed
}

TEST(Notify, Rejections) {
  struct Case {
    const char* reply;
    const char* why;
  };
  // An empty string means no refusal was found. The code fields are tried in turn: errcode 0 does
  // not end the search, so a later code 5 still counts, and a null code is passed over. A code
  // given as text, as in "1", is not taken for a number.
  for (const Case& c : {
           Case{R"({"errcode":0,"errmsg":"ok"})", ""},
           Case{R"({"errcode":310000,"errmsg":"keywords not in content"})", "errcode 310000: keywords not in content"},
           Case{R"({"errcode":0,"code":5,"msg":"bad"})", "code 5: bad"},
           Case{R"({"StatusCode":1,"StatusMessage":"fail"})", "StatusCode 1: fail"},
           Case{R"({"code":null,"StatusCode":0})", ""},
           // Not a reply of that form: nothing to judge by.
           Case{R"({"errcode":"1","errmsg":"x"})", ""},
           Case{R"([{"errcode":1}])", ""},
           Case{"", ""},
       }) {
    EXPECT_EQ(botRejection(c.reply), c.why) << c.reply;
  }
}

TEST(Notify, TransportFailures) {
  Receiver r;
  const std::string body = partialMessage();

  // A receiver that never answers is given up at the caller's deadline.
  auto t0 = std::chrono::steady_clock::now();
  // The stub would hold this request for as long as the test runs, so only the 300 ms deadline can
  // end it. The bound of 3 s leaves room for a slow machine.
  core::Status st =
      postWebhook(core::Context::Background().WithTimeout(std::chrono::milliseconds(300)), r.url("/silent"), body);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Text(), StartsWith("发送失败: "));
  // The prefix is added around the cause, which stays recognisable to callers that tell a timeout
  // from other failures.
  EXPECT_TRUE(st.error().Is(core::ErrDeadlineExceeded));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));

  // A cancel reaches a transfer under way.
  const core::Context ctx = core::Context::Background();
  // The thread gets a copy of the context, and cancelling through the copy must reach the transfer
  // that holds the original: copies share one state.
  std::thread canceler([ctx] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ctx.Cancel();
  });
  t0 = std::chrono::steady_clock::now();
  st = postWebhook(ctx, r.url("/silent"), body);
  // Joined before the assertions, because a failed ASSERT returns at once and destroying a thread
  // that is still joinable ends the process.
  canceler.join();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "发送失败: context canceled");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));

  // Ports end at 65535, so this address fails while the request is being built. The file address
  // below gets past that step and fails at sending, hence the two prefixes.
  st = post("http://127.0.0.1:99999/hook", body);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Text(), StartsWith("构建请求失败: "));
  // Only web schemes are spoken.
  st = post("file:///etc/passwd", body);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Text(), StartsWith("发送失败: "));
}

// A receiver may be on this machine or the local network, never at a
// link-local or cloud metadata address: not as written, not as one of the
// addresses its name resolves to. Nothing reaches the receiver for those.
TEST(Notify, ReceiverAddressesTheTestMayReach) {
  Receiver r;
  const std::string port = std::to_string(r.stub.Port());
  // "mixed.test" has one permitted and one link-local address; a single forbidden one is enough to
  // refuse the name.
  const std::map<std::string, std::vector<std::string>> names = {
      {"receiver.test", {"127.0.0.1"}},         {"metadata.test", {"169.254.169.254"}},
      {"mixed.test", {"127.0.0.1", "fe80::1"}}, {"aws6.test", {"fd00:ec2::254"}},
      {"alibaba.test", {"100.100.100.200"}},
  };
  // Stands in for DNS. at() throws for a host that is not in the table, so the rows with a literal
  // address also show that those are judged without a lookup.
  const netguard::Resolver resolve = [&names](const core::Context&,
                                              const std::string& host) -> core::Result<std::vector<netguard::IP>> {
    std::vector<netguard::IP> ips;
    for (const auto& a : names.at(host)) ips.push_back(*netguard::ParseIP(a));
    return ips;
  };
  // In the NAT64 row the last 32 bits carry the IPv4 address: a9 is 169 and fe is 254, so
  // a9fe:a9fe reads 169.254.169.254.
  const struct {
    const char* host;
    bool reached;
  } cases[] = {
      {"127.0.0.1", true},
      {"receiver.test", true},
      {"169.254.169.254", false},
      {"[fe80::1]", false},
      {"[fd00:ec2::254]", false},
      {"100.100.100.200", false},
      {"[64:ff9b::a9fe:a9fe]", false},  // the metadata address through NAT64
      {"metadata.test", false},
      {"mixed.test", false},
      {"aws6.test", false},
      {"alibaba.test", false},
  };
  // Counted from the table, so the connection check at the end stays right when rows are added.
  int reached = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    // Every row uses the stub's real port. For "mixed.test" this matters most: trying its loopback
    // address first would reach the stub and show up in the count.
    const core::Status st =
        TestWebhook(core::Context::Background(), std::string("http://") + c.host + ":" + port + "/ok", resolve);
    if (c.reached) {
      EXPECT_TRUE(st) << st.error().Text();
      ++reached;
    } else {
      ASSERT_FALSE(st);
      // The same words for an address as written and for one found by lookup.
      EXPECT_EQ(st.error().Text(), "发送失败: 目标地址是链路本地地址或云主机元数据地址，已拒绝连接");
      EXPECT_TRUE(st.error().Is(netguard::ErrLinkLocal));
    }
  }
  EXPECT_EQ(r.stub.Connections(), reached);
}

// What the test tells: the status, or a short class of the failure. Never
// the receiver's body, nor the addresses and ports of the transport's text.
TEST(Notify, FailuresTellTheStatusOrTheClassNeverTheReply) {
  // A marker planted in both error bodies, so that any part of a reply leaking into the message
  // would be noticed.
  const std::string secret = "root-password=Hunter2-7f3a9c";
  testutil::HttpStub stub;
  stub.OnReply("/error", 500, "<html><pre>internal error: " + secret + "</pre></html>");
  stub.OnReply("/error-json", 500, R"({"errcode":1,"errmsg":")" + secret + R"("})");
  // Nothing listens on this port, so a connection to it is refused at once.
  const std::string closed = std::to_string(testutil::FreePort());
  const netguard::Resolver unknown = [](const core::Context&,
                                        const std::string&) -> core::Result<std::vector<netguard::IP>> {
    return core::Fail(core::Error("no such host"));
  };
  // The second row's body looks like a robot's refusal, but with HTTP 500 the status decides and
  // its errmsg is not quoted.
  const struct {
    std::string url;
    const char* message;
  } cases[] = {
      {"http://" + stub.Address() + "/error", "对方返回 HTTP 500"},
      {"http://" + stub.Address() + "/error-json", "对方返回 HTTP 500"},
      {"http://127.0.0.1:" + closed + "/hook", "发送失败: 连接被拒绝"},
      {"http://hooks.invalid:" + closed + "/hook", "发送失败: 无法解析主机名"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const core::Status st = TestWebhook(core::Context::Background(), c.url, unknown);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), c.message);
    EXPECT_THAT(st.error().Text(), Not(HasSubstr(secret)));
    // The port is part of the address under test, yet the message names just the kind of failure.
    EXPECT_THAT(st.error().Text(), Not(HasSubstr(closed)));
  }
}

// Units step by 1024. Plain bytes are shown whole, larger units with one decimal, so 1023 stays
// "1023 B" and 1024 becomes "1.0 KB".
TEST(Notify, HumanBytes) {
  const std::int64_t kMiB = 1024 * 1024;
  EXPECT_EQ(humanBytes(0), "0 B");
  EXPECT_EQ(humanBytes(1023), "1023 B");
  EXPECT_EQ(humanBytes(1024), "1.0 KB");
  EXPECT_EQ(humanBytes(kMiB + kMiB / 2), "1.5 MB");
  // One byte short of 1024^5. The unit is chosen before rounding, so the figure rounds up to
  // 1024.0 but stays in TB.
  EXPECT_EQ(humanBytes(kMiB * kMiB * 1024 - 1), "1024.0 TB");  // rounded, still in T
  // 1024^6 is 1024 PiB: no unit beyond P.
  EXPECT_EQ(humanBytes(kMiB * kMiB * kMiB), "1024.0 PB");
  // 2^63 - 1 divided by 2^50 is just under 8192, and it must come out without overflowing on the
  // way.
  EXPECT_EQ(humanBytes(std::numeric_limits<std::int64_t>::max()), "8192.0 PB");
}

TEST(Notify, ValidateWebhook) {
  struct Case {
    const char* in;
    const char* out;  // nullptr: refused
  };
  for (const Case& c : {
           Case{"", ""},
           Case{" \t\u3000", ""},
           Case{"  https://hooks.example.com/x \n", "https://hooks.example.com/x"},
           Case{"http://10.0.0.2:8080/hook", "http://10.0.0.2:8080/hook"},
           Case{"ftp://hooks.example.com/x", nullptr},
           Case{"HTTPS://hooks.example.com/x", nullptr},
           Case{"hooks.example.com/x", nullptr},
       }) {
    SCOPED_TRACE(c.in);
    auto v = ValidateWebhook(c.in);
    if (c.out == nullptr) {
      ASSERT_FALSE(v);
      EXPECT_EQ(v.error().Text(), "webhook 地址必须以 http:// 或 https:// 开头");
    } else {
      ASSERT_TRUE(v);
      EXPECT_EQ(*v, c.out);
    }
  }
  // Saving an empty address is fine, testing one is not: there would be nowhere to send to.
  auto empty = TestWebhook(core::Context::Background(), "  ");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Text(), "请先填写 Webhook 地址");
}

// The engine posts in the background and only logs the outcome.
TEST(Notify, EngineNotifiesInTheBackground) {
  // Lines are added from the engine's background threads while the test reads them, hence the
  // mutex.
  struct Log {
    std::mutex mu;
    std::vector<std::string> lines;
  };
  // Shared with the sink, which holds its own reference, so a line logged late still finds a live
  // object.
  auto log = std::make_shared<Log>();
  core::SetLogSink([log](std::string_view line) {
    // Other engine lines are dropped, so the count at the end covers webhook outcomes alone.
    if (line.find("webhook:") == std::string_view::npos) return;
    std::lock_guard lock(log->mu);
    log->lines.emplace_back(line);
  });
  // Polls for up to 500 × 10 ms, about 5 s. The lock is released before each sleep; held through
  // it, it would keep the sink from adding the very line being waited for.
  auto waitFor = [&log](const std::string& part) {
    for (int i = 0; i < 500; ++i) {
      {
        std::lock_guard lock(log->mu);
        for (const auto& l : log->lines) {
          if (l.find(part) != std::string::npos) return true;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  };

  // Declared before the engine so that it is destroyed after it, and a post still under way keeps
  // its receiver.
  Receiver r;
  testing::EngineHome home;
  auto e = home.open();
  ASSERT_TRUE(e);
  // ASSERT_TRUE leaves only this lambda, so after a failed save the test goes on with the previous
  // address.
  auto setWebhook = [&](const std::string& url) {
    store::Settings s = e->Settings();
    s.WebhookURL = url;
    ASSERT_TRUE(e->SaveSettings(s));
  };

  // No address: nothing is sent and nothing logged.
  EngineInternals::notify(*e, 42, siteJob(), "partial", kPartialMessage, partialResult());
  setWebhook(r.url("/missing"));
  EngineInternals::notify(*e, 42, siteJob(), "partial", kPartialMessage, partialResult());
  // Notify returns before the outcome is known. Waiting here also keeps the first post from
  // overlapping the next change of address, so requests and log lines arrive in a known order.
  EXPECT_TRUE(waitFor("webhook: 发送失败: 对方返回 HTTP 404"));
  setWebhook(r.url("/ok"));
  EngineInternals::notify(*e, 42, siteJob(), "partial", kPartialMessage, partialResult());
  EXPECT_TRUE(waitFor("webhook: 已发送（任务 7，状态 partial）"));
  // A saved address gets the same refusals as the test, told once as a
  // failure to send.
  setWebhook("http://169.254.169.254/latest/meta-data/");
  EngineInternals::notify(*e, 42, siteJob(), "partial", kPartialMessage, partialResult());
  EXPECT_TRUE(waitFor("webhook: 发送失败: 目标地址是链路本地地址或云主机元数据地址，已拒绝连接"));
  core::SetLogSink({});

  {
    std::lock_guard lock(log->mu);
    // One line each for the 404, the delivery and the refused address. The first call, made with
    // no address saved, adds none.
    EXPECT_EQ(log->lines.size(), 3u);
  }
  const auto reqs = r.stub.Requests();
  // Only /missing and /ok were reached; the refused address led to no request here.
  ASSERT_EQ(reqs.size(), 2u);
  // The second request is the one to /ok. Its address names no robot, so the body is the plain run
  // message and its fields can be read directly.
  auto msg = core::ParseJson(reqs[1].body);
  ASSERT_TRUE(msg);
  EXPECT_EQ((*msg)["runId"], 42);
  EXPECT_EQ((*msg)["status"], "partial");
  EXPECT_EQ((*msg)["failures"][0], "site 图片站: 连接中断");
}

}  // namespace
}  // namespace pelora::engine
