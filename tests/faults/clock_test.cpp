// The wall clock jumps back an hour (a wrong NTP server corrected, a manual
// fix): no scheduled slot runs twice. The engine's clock seam stands in for
// the system's clock, which a test must not touch.

#include <atomic>
#include <ctime>

#include "engine_fixture.h"

namespace pelora::faults {
namespace {

using namespace std::chrono_literals;
using engine::testing::EngineHome;

class ClockJump : public ::testing::Test {
 protected:
  void SetUp() override {
    PELORA_REQUIRE_PEER("PELORA_TEST_SSH_PORT");
    ::setenv("TZ", "UTC0", 1);
    ::tzset();
  }

  // Runs of `job`, counted by the store.
  std::size_t runsOf(std::int64_t job) {
    auto runs = eng->Store().ListRunsFiltered(job, {}, 500);
    EXPECT_TRUE(runs);
    return runs ? runs->size() : 0;
  }
  // One scheduler pass at `t`, then the runs it started are waited for.
  void passAt(std::int64_t t) {
    clock = t;
    engine::EngineInternals::runDueJobs(*eng);
    for (int i = 0; i < 3000 && !eng->RunningJobs().empty(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(eng->RunningJobs().empty());
  }

  EngineHome home;
  std::atomic<std::int64_t> clock{0};
  std::unique_ptr<engine::Engine> eng;
  engine::testing::PublicDir site;
};

TEST_F(ClockJump, BackAnHourStartsNoSlotTwice) {
  engine::Config cfg = home.config();
  cfg.Now = [this] { return clock.load(); };
  eng = home.open(cfg);
  ASSERT_TRUE(eng);
  testutil::WriteFile(site.path() / "index.html", "<h1>hi</h1>", 0644);
  const auto server = engine::testing::addPeerServer(*eng, "generic");

  // Slots a few hours after the jobs were made, so that they count.
  const std::int64_t base = (std::time(nullptr) / 86400 + 1) * 86400;  // tomorrow 00:00 UTC
  auto addJob = [&](const std::string& interval) {
    auto id = engine::testing::addJob(*eng, server, interval, {{"site", "www", site.str(), ""}});
    auto job = eng->Store().GetJob(id);
    EXPECT_TRUE(job);
    job->Interval = interval;
    job->Hour = 3;
    job->Minute = 0;
    EXPECT_TRUE(eng->Store().UpdateJob(*job));
    return id;
  };
  const auto daily = addJob("daily");
  const auto hourly = addJob("hourly");
  const std::int64_t slot = base + 3 * 3600;  // 03:00, a slot of both

  passAt(slot + 20);
  ASSERT_EQ(runsOf(daily), 1u);
  ASSERT_EQ(runsOf(hourly), 1u);
  auto last = eng->Store().ListRunsFiltered(daily, {}, 1);
  ASSERT_EQ(last->front().Status, "success") << last->front().Message;

  // Back an hour, then every 20 seconds up to just before the next hour:
  // 02:00:40 … 03:59:40 holds no slot that has not run.
  for (std::int64_t t = slot + 40 - 3600; t < slot + 3600; t += 20) passAt(t);
  EXPECT_EQ(runsOf(daily), 1u);
  EXPECT_EQ(runsOf(hourly), 1u);

  // The next slots run once each.
  passAt(slot + 3600 + 20);
  EXPECT_EQ(runsOf(hourly), 2u);
  EXPECT_EQ(runsOf(daily), 1u);
  passAt(slot + 86400 + 20);
  EXPECT_EQ(runsOf(daily), 2u);
}

}  // namespace
}  // namespace pelora::faults
