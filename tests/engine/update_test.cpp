// The engine's update checker against a local feed (read through the
// allow-private seam): the cached status, the check guards under a fake
// clock, the skip and the "update.available" event.
#include <gtest/gtest.h>

#include <atomic>

#include "core/timefmt.h"
#include "engine_fixture.h"
#include "http_stub.h"
#include "version/version.h"

namespace pelora::engine {
namespace {

using testing::EngineHome;

class UpdateCheckTest : public ::testing::Test {
 protected:
  EngineHome home;
  testutil::HttpStub stub;
  std::atomic<std::int64_t> clock{1'800'000'000};
  std::unique_ptr<Engine> eng;
  std::string key;       // this machine's first artifact key
  std::string download;  // the artifact address this machine should get

  void SetUp() override {
    Config c = home.config();
    c.AllowPrivateUpdate = true;
    c.Now = [this] { return clock.load(); };
    eng = home.open(c);
    ASSERT_TRUE(eng);
    const DeviceInfo d = DetectDevice();
    key = update::artifactKeys(update::Machine{d.Platform, d.Package, d.Install, d.Arch}).front();
    download = "https://downloads.example.com/" + key;
    feed("3.4.0");
  }

  void feed(const std::string& version, int status = 200) {
    stub.OnReply("/releases.json", status,
                 R"({"version":")" + version +
                     R"(","notes":"说明","artifacts":{"all":"https://downloads.example.com/all",")" + key + R"(":")" +
                     download + R"(","rpm_x86_64":"http://10.0.0.5/private.rpm"}})");
  }
  void useLocalFeed() {
    ASSERT_TRUE(
        eng->Store().SetSecret("update_feed", "http://127.0.0.1:" + std::to_string(stub.Port()) + "/releases.json"));
  }
  void advance(std::int64_t seconds) { clock += seconds; }
  update::Status status(bool refresh = false) { return eng->UpdateStatus(refresh); }
  std::size_t fetches() const { return stub.Requests().size(); }
};

TEST_F(UpdateCheckTest, FindsANewVersionSkipsItAndFindsTheNextOne) {
  useLocalFeed();
  testing::LogCapture log;
  auto events = eng->Broker().Subscribe();

  update::Status s = status();
  EXPECT_TRUE(s.Available);
  EXPECT_FALSE(s.Skipped);
  EXPECT_EQ(s.Current, version::kVersion);
  EXPECT_EQ(s.Latest, "3.4.0");
  EXPECT_EQ(s.Download, download);
  EXPECT_EQ(s.CheckedAt, core::FormatRFC3339UTC(clock));
  EXPECT_EQ(s.Error, "");
  EXPECT_NE(log.all().find("发现新版本 3.4.0（当前 " + std::string(version::kVersion) + "）"), std::string::npos);
  auto announced = events->TryPop();
  ASSERT_TRUE(announced);
  EXPECT_EQ(announced->Type, "update.available");
  EXPECT_NE(announced->Data->find(R"("available":true)"), std::string::npos);
  EXPECT_FALSE(events->TryPop());  // announced once, not on every read
  status(true);
  EXPECT_FALSE(events->TryPop());

  // Skipping another version leaves this one on offer.
  ASSERT_TRUE(eng->SkipUpdate("3.3.9"));
  EXPECT_TRUE(status().Available);
  EXPECT_FALSE(status().Skipped);
  ASSERT_TRUE(events->TryPop());

  ASSERT_TRUE(eng->SkipUpdate("3.4.0"));
  s = status();
  EXPECT_FALSE(s.Available);
  EXPECT_TRUE(s.Skipped);
  auto skipped = events->TryPop();
  ASSERT_TRUE(skipped);
  EXPECT_NE(skipped->Data->find(R"("skipped":true)"), std::string::npos);

  // The next day's check recomputes both flags from the stored version.
  advance(25 * 3600);
  EngineInternals::checkUpdates(*eng);
  EXPECT_EQ(fetches(), 2u);
  EXPECT_TRUE(status().Skipped);
  EXPECT_FALSE(events->TryPop());

  feed("3.5.0");
  advance(25 * 3600);
  EngineInternals::checkUpdates(*eng);
  s = status();
  EXPECT_TRUE(s.Available);
  EXPECT_FALSE(s.Skipped);
  EXPECT_EQ(s.Latest, "3.5.0");
  ASSERT_TRUE(events->TryPop());
}

TEST_F(UpdateCheckTest, GuardsAgainstCheckingTooOften) {
  useLocalFeed();
  feed("3.4.0", 500);
  update::Status s = status();
  EXPECT_EQ(s.Error, "更新源返回 HTTP 500");
  EXPECT_EQ(s.Latest, "");
  EXPECT_EQ(s.FeedURL, "http://127.0.0.1:" + std::to_string(stub.Port()) + "/releases.json");
  EXPECT_EQ(fetches(), 1u);

  advance(2 * 3600);  // a failure is not retried within 6 hours, refresh or not
  EXPECT_EQ(status(true).Error, "更新源返回 HTTP 500");
  EngineInternals::checkUpdates(*eng);
  EXPECT_EQ(fetches(), 1u);

  feed("3.4.0");
  advance(5 * 3600);
  s = status();
  EXPECT_EQ(fetches(), 2u);
  EXPECT_EQ(s.Error, "");
  EXPECT_EQ(s.Latest, "3.4.0");

  // A success is not repeated within 24 hours, even with refresh asked.
  advance(3600);
  status(true);
  EngineInternals::checkUpdates(*eng);
  EXPECT_EQ(fetches(), 2u);
  advance(23 * 3600 + 1);
  status(true);
  EXPECT_EQ(fetches(), 3u);

  // A later failure keeps the good status and adds the error.
  feed("3.4.0", 404);
  advance(25 * 3600);
  s = status(true);
  EXPECT_EQ(fetches(), 4u);
  EXPECT_EQ(s.Latest, "3.4.0");
  EXPECT_EQ(s.Error, "更新源返回 HTTP 404");
}

TEST_F(UpdateCheckTest, RefusedFeedAddressesAndNoFeedAtAll) {
  if (!update::BuiltinFeedURL().empty()) GTEST_SKIP() << "this build has a built-in feed";
  update::Status s = status(true);
  EXPECT_EQ(s.Error, update::ErrNoFeed.Text());
  EXPECT_EQ(s.FeedURL, "");
  EXPECT_FALSE(s.Available);
  EngineInternals::checkUpdates(*eng);
  EXPECT_EQ(fetches(), 0u);

  ASSERT_TRUE(eng->Store().SetSecret("update_feed", "ftp://updates.example.com/releases.json"));
  EXPECT_EQ(status().Error, "更新源地址无效: 地址只支持 http:// 或 https://");
  EXPECT_EQ(fetches(), 0u);
}

}  // namespace
}  // namespace pelora::engine
