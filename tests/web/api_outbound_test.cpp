// The update and feedback endpoints over an engine whose outbound clients
// reach local receivers through the allow-private seams (loopback is
// refused by design), and the feedback block of the system information.
#include <gtest/gtest.h>

#include "api_fixture.h"
#include "http_stub.h"
#include "update/update.h"
#include "version/version.h"

namespace pelora::web {
namespace {

using testing::ApiTest;
using testing::Call;

// The API over an engine rebuilt from a config the test shapes.
class OutboundTest : public ApiTest {
 protected:
  // Belongs to the single test, so the request counts checked below start at zero.
  testutil::HttpStub stub;

  // The stub's port is known only at run time, so the addresses have to be put together here and
  // cannot be constants.
  std::string local(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(stub.Port()) + path; }
  // Destroys the current engine before opening the next one on the same home. The `api` member of
  // the base class was built over the engine destroyed here, so tests of this class must not use
  // it after open().
  void open(const engine::Config& c) {
    eng.reset();
    eng = home.open(c);
    ASSERT_TRUE(eng);
  }
  // Hides the base version, which would use that stale `api`. A new Api over the current engine is
  // made for each request.
  Response call(const std::string& pattern, const Call& c = {}) { return callWith(Api{*eng}, pattern, c); }
};

TEST_F(OutboundTest, UpdateStatusOffersThisMachinesDownloadAndSkipping) {
  engine::Config c = home.config();
  c.AllowPrivateUpdate = true;
  open(c);
  const engine::DeviceInfo d = engine::DetectDevice();
  const update::Machine machine{d.Platform, d.Package, d.Install, d.Arch};
  // The feed offers both "all" and this machine's own key, so the download expected below shows
  // that the specific entry wins over the general one. The key is computed because it depends on
  // where the test runs.
  const std::string key = update::artifactKeys(machine).front();
  stub.OnReply("/releases.json", 200,
               R"({"version":"9.0.0","notes":"大版本","url":"https://example.com/notes",)"
               R"("artifacts":{"all":"https://downloads.example.com/all",")" +
                   key + R"(":"https://downloads.example.com/mine"}})");
  // The feed address is read from the stored secrets, so it has to be there before the first
  // status request.
  ASSERT_TRUE(eng->Store().SetSecret("update_feed", local("/releases.json")));

  auto res = call("GET /api/update");
  ASSERT_EQ(res.status, 200) << res.body;
  core::Json j = body(res);
  EXPECT_EQ(j["current"], version::kVersion);
  EXPECT_EQ(j["latest"], "9.0.0");
  EXPECT_EQ(j["available"], true);
  EXPECT_EQ(j["skipped"], false);
  EXPECT_EQ(j["download"], "https://downloads.example.com/mine");
  // Only the label is compared, so any text will do as the address in this one-entry map.
  EXPECT_EQ(j["package"], update::artifactFor(machine, {{key, "x"}})->Label);
  EXPECT_EQ(j["feedUrl"], local("/releases.json"));
  // Written out and parsed again so that both sides are compared as parsed JSON.
  EXPECT_EQ(j["platform"], core::Json::parse(core::DumpJson(d.ToJson())));
  EXPECT_TRUE(res.body.find(R"("feedUrl":)") < res.body.find(R"("platform":)"));

  const struct {
    const char* body;
    int status;
    std::string error;
  } refused[] = {
      {R"({"version":""})", 400, "需要指定要忽略的版本号"},
      {R"({})", 400, "需要指定要忽略的版本号"},
      {R"({"version":9})", 400, ""},
      {R"({"version":"9.0.0","why":"x"})", 400, "json: unknown field \"why\""},
  };
  for (const auto& r : refused) {
    // Every refused body comes before the valid one, so a refusal that still stored a version
    // would not be hidden by it. Empty and missing versions get the same message.
    auto skip = call("POST /api/update/skip", withBody(r.body));
    EXPECT_ANSWER(skip, r.status, r.error);
  }
  EXPECT_ANSWER(call("POST /api/update/skip", withBody(R"({"version":"9.0.0"})")), 200, "");
  j = body(call("GET /api/update", [] {
    Call q;
    q.query = "refresh=1";
    return q;
  }()));
  // The feed still offers 9.0.0, but a skipped version no longer counts as available.
  EXPECT_EQ(j["available"], false);
  EXPECT_EQ(j["skipped"], true);
  EXPECT_EQ(stub.Requests().size(), 1u);  // a refresh within a day reads the cache
}

TEST_F(OutboundTest, FeedbackReachesALocalReceiver) {
  engine::Config c = home.config();
  // Without this the loopback address in FeedbackURL would be refused when the engine starts, as
  // the last test shows for another private address.
  c.AllowPrivateFeedback = true;
  c.FeedbackURL = local("/fb");
  open(c);
  // Gives the diagnostics something to count: the first accepted submission must report one
  // server.
  engine::testing::addPlainServer(*eng);

  auto config = body(call("GET /api/feedback/config"));
  EXPECT_EQ(config["mode"], "endpoint");
  EXPECT_EQ(config["endpointConfigured"], true);
  EXPECT_EQ(config["receiver"], true);
  // Both endpoints have to describe the receiver in the same way, so the whole block is compared.
  EXPECT_EQ(body(call("GET /api/system"))["feedback"], config);

  // Lengths are counted in characters and not in bytes: the four Chinese characters take 12 bytes
  // in UTF-8 and are still below the minimum of 5.
  const struct {
    const char* name;
    std::string body;
    std::string error;
  } invalid[] = {
      {"no kind", R"({"content":"hello world"})", "请选择反馈类型"},
      {"4 characters", R"({"kind":"bug","content":"四个汉字"})", "反馈内容需要 5-1500 个字"},
      {"1501 characters", R"({"kind":"bug","content":")" + std::string(1501, 'a') + "\"}", "反馈内容需要 5-1500 个字"},
      {"contact of 101", R"({"kind":"bug","content":"hello","contact":")" + std::string(101, 'c') + "\"}",
       "联系方式最长 100 个字"},
      {"contact with a line break", R"({"kind":"bug","content":"hello","contact":"a\nb"})", "联系方式不能换行"},
      {"unknown key", R"({"kind":"bug","content":"hello","extra":1})", "json: unknown field \"extra\""},
      {"wrong type", R"({"kind":"bug","content":"hello","diagnostics":"yes"})", ""},
  };
  for (const auto& r : invalid) {
    auto res = call("POST /api/feedback", withBody(r.body));
    EXPECT_EQ(res.status, 400) << r.name << ": " << res.body;
    if (!r.error.empty()) {
      EXPECT_EQ(errorOf(res), r.error) << r.name;
    }
  }
  // Validation comes before sending, so none of the refused bodies may have reached the receiver.
  EXPECT_TRUE(stub.Requests().empty());

  // The longest values that pass, 1500 and 100 characters; one more of either is refused above.
  const std::string atLimits =
      R"({"kind":"idea","content":")" + std::string(1500, 'a') + R"(","contact":")" + std::string(100, 'c') + "\"}";
  // replyStatus and reply are what the receiver says, status and answer what the API makes of it.
  // A 201 or a reply that is not JSON still counts as delivered, only without a message; a 500
  // becomes 502, and the receiver's own text is not passed on.
  const struct {
    const char* name;
    std::string body;
    int replyStatus;
    std::string reply;
    int status;
    std::string answer;  // the whole answer body
  } cases[] = {
      {"with a message", R"({"kind":"bug","content":"  备份失败了  ","diagnostics":true})", 200,
       R"({"message":"谢谢"})", 200, R"({"mode":"endpoint","ok":true,"message":"谢谢"})"},
      {"at every limit, no message", atLimits, 201, "", 200, R"({"mode":"endpoint","ok":true})"},
      {"reply not JSON", R"({"kind":"other","content":"hello"})", 200, "<html>", 200,
       R"({"mode":"endpoint","ok":true})"},
      {"receiver fails", R"({"kind":"other","content":"hello"})", 500, R"({"message":"boom"})", 502,
       R"({"error":"反馈没有发出去，请稍后重试"})"},
  };
  engine::testing::LogCapture log;
  for (const auto& cs : cases) {
    stub.OnReply("/fb", cs.replyStatus, cs.reply);
    auto res = call("POST /api/feedback", withBody(cs.body));
    EXPECT_EQ(res.status, cs.status) << cs.name;
    // Compares the exact bytes, so the key order and the closing line feed are part of the check.
    EXPECT_EQ(res.body, cs.answer + "\n") << cs.name;
  }
  // The caller gets a general message; the receiver's status is found only in the log.
  EXPECT_NE(log.all().find("反馈发送失败: 反馈接收端返回 HTTP 500"), std::string::npos);

  const auto requests = stub.Requests();
  // One request for each case, including the one answered with 500: a failed submission is not
  // sent again.
  ASSERT_EQ(requests.size(), 4u);
  auto first = core::ParseJson(requests[0].body);
  ASSERT_TRUE(first);
  // The spaces around the text were removed before sending, and the title below is built from the
  // trimmed text.
  EXPECT_EQ((*first)["content"], "备份失败了");
  EXPECT_EQ((*first)["diagnostics"]["servers"], 1);
  EXPECT_EQ((*first)["title"], "[问题反馈] 备份失败了");
  auto second = core::ParseJson(requests[1].body);
  EXPECT_FALSE(second->contains("diagnostics"));
  EXPECT_EQ((*second)["contact"], std::string(100, 'c'));
}

TEST_F(OutboundTest, FeedbackThatCannotReachItsReceiver) {
  // A public-looking host name that resolves to a private address: the
  // engine starts, and every submission is refused before connecting.
  engine::Config c = home.config();
  c.FeedbackURL = "https://feedback.example.com/api/feedback.php";
  c.OutboundResolve = [](const core::Context&, const std::string&) -> core::Result<std::vector<netguard::IP>> {
    return std::vector<netguard::IP>{*netguard::ParseIP("10.0.0.5")};
  };
  open(c);
  engine::testing::LogCapture log;
  auto res = call("POST /api/feedback", withBody(R"({"kind":"bug","content":"hello world"})"));
  EXPECT_ANSWER(res, 502, "反馈没有发出去，请稍后重试");
  EXPECT_NE(log.all().find("反馈发送失败: 发送反馈失败: 目标地址不是公网地址，已拒绝连接"), std::string::npos);
}

TEST_F(OutboundTest, ReceiverAddressesAtStart) {
  engine::Config c = home.config();
  c.FeedbackURL = "http://192.168.1.10/fb";
  // Calls New directly because open() asserts success. An address written as a number can be
  // judged at start, whereas the host name in the test above is refused only on sending.
  auto refused = engine::Engine::New(c);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "反馈接收端配置无效: 目标地址不是公网地址，已拒绝连接");
  c.AllowPrivateFeedback = true;
  EXPECT_TRUE(engine::Engine::New(c));

  // A build with a built-in receiver would have somewhere to send feedback, so the checks below
  // hold only without one.
  if (!feedback::BuiltinReceiverURL().empty()) return;
  // This build has no receiver: nothing is posted, and the answer says why.
  open(home.config());
  const auto config = body(call("GET /api/feedback/config"));
  EXPECT_EQ(config["endpointConfigured"], false);
  EXPECT_EQ(config["receiver"], false);
  auto res = call("POST /api/feedback", withBody(R"({"kind":"bug","content":"hello world"})"));
  EXPECT_ANSWER(res, 503, feedback::ErrNoReceiver.Text());
}

}  // namespace
}  // namespace pelora::web
