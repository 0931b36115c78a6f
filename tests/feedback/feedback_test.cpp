// Feedback: the submission checks with their exact messages, the report
// and its Markdown body, and delivery to a local receiver (through the
// allow-private sender: loopback is refused by design).
#include "feedback/feedback.h"

#include <gtest/gtest.h>

#include <thread>

#include "http_stub.h"
#include "version/version.h"

namespace pelora::feedback {
namespace {

using namespace std::chrono_literals;

// Counts units, not bytes: 1500 times "字" is 4500 bytes of UTF-8, which is how the table below
// shows that the limits are in characters.
std::string repeat(std::string_view unit, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += unit;
  return out;
}

// Each limit is tried on both sides: 4 and 5, 1500 and 1501, 100 and 101. The length is taken
// after trimming, so "  abcd \n " counts as 4. A line break is refused only inside the contact; at
// either end it is trimmed away first.
TEST(Normalize, Table) {
  const std::string tooShort = "反馈内容需要 5-1500 个字";
  const struct {
    const char* name;
    Submission in;
    std::string error;  // empty: accepted
  } cases[] = {
      {"no kind", {"", "hello world", "", false}, "请选择反馈类型"},
      {"unknown kind", {"Bug", "hello world", "", false}, "请选择反馈类型"},
      {"4 characters", {"bug", "四个汉字", "", false}, tooShort},
      {"4 after trimming", {"bug", "  abcd \n ", "", false}, tooShort},
      {"5 characters", {"idea", "五个汉字呀", "", false}, ""},
      {"5 emoji", {"idea", "😀😀😀😀😀", "", false}, ""},
      {"1500 characters", {"question", repeat("字", 1500), "", false}, ""},
      {"1501 characters", {"question", repeat("字", 1501), "", false}, tooShort},
      {"contact of 100", {"other", "hello world", repeat("联", 100), false}, ""},
      {"contact of 101", {"other", "hello world", repeat("联", 101), false}, "联系方式最长 100 个字"},
      {"contact with a line break", {"other", "hello world", "a\nb", false}, "联系方式不能换行"},
      {"contact trimmed", {"other", "hello world", " \n me@example.com \n", false}, ""},
  };
  // Taken by value because Normalize writes the trimmed text back into its argument, and the table
  // is const.
  for (auto c : cases) {
    auto ok = Normalize(c.in);
    if (c.error.empty()) {
      EXPECT_TRUE(ok) << c.name << ": " << ok.error().Text();
    } else {
      ASSERT_FALSE(ok) << c.name;
      EXPECT_EQ(ok.error().Text(), c.error) << c.name;
    }
  }
  // The caller's own submission is changed, so whoever goes on to build a report from it gets the
  // trimmed fields.
  Submission s{"bug", "  内容内容内容  ", "  me@example.com \n", false};
  ASSERT_TRUE(Normalize(s));
  EXPECT_EQ(s.Content, "内容内容内容");
  EXPECT_EQ(s.Contact, "me@example.com");
}

TEST(Report, Title) {
  // Only the first line counts, and it is cut to 40 characters: 45 become 40 and an ellipsis.
  // Exactly 40, as in the next check, stay whole without one.
  EXPECT_EQ(title("bug", repeat("长", 45) + "\n第二行"), "[问题反馈] " + repeat("长", 40) + "…");
  EXPECT_EQ(title("idea", repeat("a", 40)), "[功能建议] " + repeat("a", 40));
  // Blanks around the first line go, and so does the carriage return of a Windows line ending.
  EXPECT_EQ(title("question", "  first line  \r\nsecond"), "[使用疑问] first line");
  // A kind without a label is shown as it is, so building a title does not depend on Normalize
  // having run.
  EXPECT_EQ(title("mystery", "x"), "[mystery] x");
}

TEST(Report, BodyAndDocument) {
  // The quarter second tells the two time formats apart: the body stops at the minute, 09:05,
  // while the JSON keeps 09:05:30.25.
  const auto at = std::chrono::system_clock::from_time_t(1797239130) + 250ms;  // 2026-12-14 09:05:30.25 UTC
  // Filled by position: 3 servers, 4 jobs, 2 parallel transfers, integrity check on. The three
  // numbers differ so that a mix-up of fields shows in the body.
  Diagnostics d{"3.3.4 (linux/amd64)", "deb", "linux/amd64, g++ 12", "2 小时 5 分钟", 3, 4, 2, true};
  const std::string app = "pelora-backup/" + std::string(version::kVersion) + " (" + version::Target() + ")";

  Submission s{"bug", "备份失败了\n详细情况", "me@example.com", true};
  const Report r = Build(s, at, d);
  EXPECT_EQ(r.Title, "[问题反馈] 备份失败了");
  EXPECT_EQ(
      r.Body,
      "### 类型\n\n问题反馈\n\n### 内容\n\n备份失败了\n详细情况\n\n### 联系方式\n\nme@example.com\n\n---\n\n沛洛备份 " +
          app +
          " · 2026-12-14 09:05 UTC\n\n### 诊断信息\n\n- 版本：3.3.4 (linux/amd64)\n- 安装方式：deb\n"
          "- 运行环境：linux/amd64, g++ 12\n- 已运行：2 小时 5 分钟\n- 服务器数：3\n- 任务数：4\n"
          "- 同时传输数量：2\n- 完整性校验：开启\n");
  // The order of the keys is part of the check, hence the ordered JSON and a vector instead of a
  // set. A field added to the report must be added here in its place.
  std::vector<std::string> keys;
  const core::OrderedJson j = r.ToJson();
  for (const auto& [k, _] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"kind", "content", "contact", "diagnostics", "app", "at", "title", "body"}));
  EXPECT_EQ(j["at"], "2026-12-14T09:05:30.25Z");
  EXPECT_EQ(j["diagnostics"]["maxParallel"], 2);

  // No contact, and diagnostics supplied but not asked for: both left out.
  Submission plain{"idea", "加一个功能吧", "", false};
  const Report p = Build(plain, at, d);
  EXPECT_EQ(p.Body,
            "### 类型\n\n功能建议\n\n### 内容\n\n加一个功能吧\n\n---\n\n沛洛备份 " + app + " · 2026-12-14 09:05 UTC\n");
  EXPECT_FALSE(p.ToJson().contains("contact"));
  EXPECT_FALSE(p.ToJson().contains("diagnostics"));
}

// A non-empty "message" wins, then "error". A value that is not a string, text that is not JSON
// and JSON that is not an object all give an empty message instead of a failure.
TEST(Reply, Message) {
  const struct {
    const char* reply;
    const char* message;
  } cases[] = {
      {R"({"message":"收到","error":"x"})", "收到"},
      {R"({"message":"","error":"已记录"})", "已记录"},
      {R"({"error":"only error"})", "only error"},
      {R"({"message":5})", ""},
      {"not json", ""},
      {"[1]", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(replyMessage(c.reply), c.message) << c.reply;
}

// The smallest report that can be sent: no contact, no diagnostics. Its content is also its title,
// which the posted request is checked against.
Report sample() {
  Submission s{"bug", "hello world", "", false};
  return Build(s, std::chrono::system_clock::now(), std::nullopt);
}

// Runs a receiver on loopback for each test. Deliveries go through the allow-private sender, as
// the normal one would refuse 127.0.0.1.
class DeliverTest : public ::testing::Test {
 protected:
  testutil::HttpStub stub;
  std::string at(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(stub.Port()) + path; }
  core::Result<DeliverResult> deliver(const std::string& path,
                                      const core::Context& ctx = core::Context::Background()) const {
    return NewAllowPrivate(at(path)).value().Deliver(ctx, sample());
  }
  static core::Result<Sender> NewAllowPrivate(const std::string& address) { return Sender::NewAllowPrivate(address); }
};

TEST_F(DeliverTest, Replies) {
  stub.OnReply("/ok", 200, R"({"message":"谢谢"})");
  stub.OnReply("/created", 201, R"({"error":"已收到，但附件被丢弃"})");
  stub.OnReply("/empty", 204, "");
  stub.OnReply("/html", 200, "<html>thanks</html>");
  stub.OnReply("/broken", 500, R"({"message":"boom"})");
  // Holds the reply back for up to 100 × 20 ms = 2 s, well past the 300 ms deadline used below.
  // The Stopping check lets the stub shut down without sitting out the rest.
  stub.On("/slow", [this](const testutil::HttpRequest&, testutil::HttpConn& c) {
    for (int i = 0; i < 100 && !stub.Stopping(); ++i) std::this_thread::sleep_for(20ms);
    c.Reply(200, "{}");
  });

  const struct {
    const char* path;
    bool ok;
    std::string text;  // the message, or the error
  } cases[] = {
      {"/ok", true, "谢谢"}, {"/created", true, "已收到，但附件被丢弃"},    {"/empty", true, ""},
      {"/html", true, ""},   {"/broken", false, "反馈接收端返回 HTTP 500"},
  };
  // Any 2xx seen here is a success, even when its body is empty or HTML. For the 500 the error
  // names only the status; the receiver's "boom" is not passed on.
  for (const auto& c : cases) {
    auto res = deliver(c.path);
    ASSERT_EQ(res.has_value(), c.ok) << c.path;
    EXPECT_EQ(c.ok ? res->Message : res.error().Text(), c.text) << c.path;
  }
  auto slow = deliver("/slow", core::Context::Background().WithTimeout(300ms));
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().Text(), "发送反馈失败: 请求超时");

  // The first request is the one for /ok. It shows what goes over the wire: a JSON POST that
  // carries the program's name and version.
  const auto first = stub.Requests().front();
  EXPECT_EQ(first.method, "POST");
  EXPECT_EQ(first.Header("content-type"), "application/json");
  EXPECT_EQ(first.Header("user-agent"), std::string("pelora-backup/") + version::kVersion);
  auto posted = core::ParseJson(first.body);
  ASSERT_TRUE(posted);
  EXPECT_EQ((*posted)["kind"], "bug");
  EXPECT_EQ((*posted)["title"], "[问题反馈] hello world");
}

TEST_F(DeliverTest, RedirectsAreLimited) {
  // Redirect targets must pass the address check, so they name the
  // receiver by a host name that only this resolver knows.
  SenderOptions o;
  o.resolve = [](const core::Context&, const std::string&) -> core::Result<std::vector<netguard::IP>> {
    return std::vector<netguard::IP>{*netguard::ParseIP("127.0.0.1")};
  };
  const std::string named = "http://receiver.test:" + std::to_string(stub.Port());
  // Three redirects lead from /hop1 to /hop4. The last one would answer 200, so the delivery can
  // only fail because the sender gives up on the way.
  for (int i = 1; i <= 3; ++i) {
    const std::string next = named + "/hop" + std::to_string(i + 1);
    // The target is captured by value: the handler runs after this turn of the loop has ended.
    stub.On("/hop" + std::to_string(i), [next](const testutil::HttpRequest&, testutil::HttpConn& c) {
      // With a 307 the client must repeat the POST with its body, not turn it into a GET.
      c.Head(307, 0, "Location: " + next + "\r\n");
    });
  }
  stub.OnReply("/hop4", 200, "{}");
  auto sender = Sender::NewAllowPrivate(named + "/hop1", o);
  ASSERT_TRUE(sender);
  auto res = sender->Deliver(core::Context::Background(), sample());
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().Text(), "发送反馈失败: 反馈接收端重定向次数过多");
}

// These addresses are refused when the sender is made, before anything is sent. Allowing private
// targets lifts only that one rule: the scheme must still be right and the host present.
TEST(Sender, Addresses) {
  EXPECT_EQ(Sender::NewAllowPrivate("ftp://127.0.0.1/fb").error().Text(), "反馈接收端地址无效");
  EXPECT_EQ(Sender::NewAllowPrivate("http:///fb").error().Text(), "反馈接收端地址无效");
  EXPECT_EQ(Sender::New("http://10.0.0.5/fb").error().Text(), "目标地址不是公网地址，已拒绝连接");
  EXPECT_EQ(Sender::New("https://u:p@feedback.example.com/").error().Text(), "地址不能包含用户名或密码");

  // A public-looking name that resolves to a private address passes the
  // address check and fails every delivery.
  SenderOptions o;
  o.resolve = [](const core::Context&, const std::string&) -> core::Result<std::vector<netguard::IP>> {
    return std::vector<netguard::IP>{*netguard::ParseIP("10.0.0.5")};
  };
  auto sender = Sender::New(" https://feedback.example.com/api/feedback.php ", o);
  ASSERT_TRUE(sender);
  // The blanks around the address are gone from the stored endpoint.
  EXPECT_EQ(sender->Endpoint(), "https://feedback.example.com/api/feedback.php");
  EXPECT_TRUE(sender->Config().EndpointConfigured);
  EXPECT_TRUE(sender->Config().Receiver);
  auto res = sender->Deliver(core::Context::Background(), sample());
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().Text(), "发送反馈失败: 目标地址不是公网地址，已拒绝连接");
}

TEST(Sender, WithoutAReceiverNothingIsPosted) {
  if (!BuiltinReceiverURL().empty()) GTEST_SKIP() << "this build has a built-in receiver";
  // A blank address is not an error: the sender is made, its config says there is no receiver, and
  // only Deliver fails.
  auto sender = Sender::New("  ");
  ASSERT_TRUE(sender);
  EXPECT_FALSE(sender->Config().EndpointConfigured);
  EXPECT_FALSE(sender->Config().Receiver);
  auto res = sender->Deliver(core::Context::Background(), sample());
  ASSERT_FALSE(res);
  // Compared by value, not by text, so that callers can tell this case from a failed delivery.
  EXPECT_TRUE(res.error().Is(ErrNoReceiver));

  std::vector<std::string> keys;
  // The JSON needs a name of its own: items() only refers to it, and a temporary could be gone
  // before the loop body runs.
  const core::OrderedJson config = sender->Config().ToJson();
  for (const auto& [k, _] : config.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"mode", "endpointConfigured", "site", "downloads", "authorName",
                                            "authorURL", "authorSiteLabel", "receiver"}));
}

}  // namespace
}  // namespace pelora::feedback
