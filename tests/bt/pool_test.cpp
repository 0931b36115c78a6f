#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <vector>

#include "bt/ssh.h"
#include "core/strings.h"
#include "ssh_test_peer.h"
#include "testutil.h"

namespace pelora::bt {
namespace {

using namespace std::chrono_literals;
using testing::PeerTarget;

bool isClosed(SSH& c) {
  auto r = c.Run(core::Context::Background(), "true");
  return !r.status && r.status.error().Text() == "创建 SSH 会话失败: SSH 连接已关闭";
}

bool works(SSH& c) { return c.Run(core::Context::Background(), "echo ok").Output == "ok\n"; }

// Counts dials; an optional hook runs before each real dial.
struct CountingDial {
  std::atomic<int> count{0};
  std::function<void(int)> before;
  Pool::DialFunc Func() {
    return [this](const core::Context& ctx, std::chrono::milliseconds t, const SSHTarget& target) {
      int n = ++count;
      if (before) before(n);
      return DialSSH(ctx, t, target);
    };
  }
};

class PoolTest : public ::testing::Test {
 protected:
  void SetUp() override { PELORA_REQUIRE_PEER("PELORA_TEST_SSH_PORT"); }
  core::Context ctx = core::Context::Background();
  CountingDial dial;
  std::atomic<std::int64_t> nowOffsetMs{0};
  Pool::Clock clock = [this] {
    return std::chrono::steady_clock::time_point(std::chrono::milliseconds(nowOffsetMs.load()));
  };
};

TEST_F(PoolTest, SharesOneConnectionPerServer) {
  Pool pool(dial.Func(), clock);
  auto a = pool.Get(ctx, 1, 20s, PeerTarget());
  ASSERT_TRUE(a) << a.error().Text();
  auto b = pool.Get(ctx, 1, 20s, PeerTarget());
  ASSERT_TRUE(b);
  EXPECT_EQ(a->get(), b->get());
  auto other = pool.Get(ctx, 2, 20s, PeerTarget());
  ASSERT_TRUE(other);
  EXPECT_NE(a->get(), other->get());
  EXPECT_EQ(dial.count, 2);
  pool.Release(*a);
  pool.Release(*b);
  pool.Release(*other);
  pool.Release(*other);  // one Release too many changes nothing
  pool.Release(nullptr);
  EXPECT_TRUE(works(**a));

  // A dial error comes back unchanged and leaves the pool as it was.
  Pool failing(
      [](const core::Context&, std::chrono::milliseconds, const SSHTarget&) -> core::Result<std::shared_ptr<SSH>> {
        return core::Fail(core::Error("dial broke"));
      },
      clock);
  auto f = failing.Get(ctx, 1, 20s, PeerTarget());
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().Text(), "dial broke");
  EXPECT_EQ(failing.CloseIdle(0ms), 0);
}

TEST_F(PoolTest, ConcurrentGetsBothDialAndTheLaterOneWins) {
  // The first dial waits until the second has finished, so it finishes last.
  std::mutex mu;
  std::condition_variable cv;
  bool secondDone = false;
  dial.before = [&](int n) {
    if (n == 1) {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return secondDone; });
    }
  };
  Pool pool(dial.Func(), clock);
  auto first = std::async(std::launch::async, [&] { return pool.Get(ctx, 7, 20s, PeerTarget()); });
  while (dial.count < 1) std::this_thread::sleep_for(1ms);
  auto second = pool.Get(ctx, 7, 20s, PeerTarget());
  ASSERT_TRUE(second) << second.error().Text();
  {
    std::lock_guard lock(mu);
    secondDone = true;
    cv.notify_all();
  }
  auto winner = first.get();
  ASSERT_TRUE(winner) << winner.error().Text();
  EXPECT_EQ(dial.count, 2);
  ASSERT_NE(winner->get(), second->get());

  // The replaced connection keeps serving its holder until it is released.
  EXPECT_TRUE(works(**second));
  pool.Release(*second);
  EXPECT_TRUE(isClosed(**second));

  auto again = pool.Get(ctx, 7, 20s, PeerTarget());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->get(), winner->get());
  EXPECT_EQ(dial.count, 2);
  pool.Release(*again);
  pool.Release(*winner);
}

TEST_F(PoolTest, DropWhileHeldClosesAtTheLastRelease) {
  Pool pool(dial.Func(), clock);
  auto held = pool.Get(ctx, 3, 20s, PeerTarget());
  ASSERT_TRUE(held);
  pool.Drop(3);
  EXPECT_TRUE(works(**held));
  pool.Release(*held);
  EXPECT_TRUE(isClosed(**held));

  auto fresh = pool.Get(ctx, 3, 20s, PeerTarget());
  ASSERT_TRUE(fresh);
  EXPECT_NE(fresh->get(), held->get());
  EXPECT_EQ(dial.count, 2);
  pool.Release(*fresh);
  pool.Drop(3);  // unheld: closed at once
  EXPECT_TRUE(isClosed(**fresh));
}

TEST_F(PoolTest, CloseIdleClosesOnlyUnheldEntriesPastTheLimit) {
  Pool pool(dial.Func(), clock);
  auto held = pool.Get(ctx, 1, 20s, PeerTarget());
  auto idle = pool.Get(ctx, 2, 20s, PeerTarget());
  ASSERT_TRUE(held && idle);
  pool.Release(*idle);

  nowOffsetMs = 10 * 60 * 1000;
  EXPECT_EQ(pool.CloseIdle(10min), 0);  // strictly more than the limit
  nowOffsetMs = 11 * 60 * 1000;
  EXPECT_EQ(pool.CloseIdle(10min), 1);
  EXPECT_TRUE(isClosed(**idle));
  EXPECT_TRUE(works(**held));

  pool.Release(*held);
  EXPECT_EQ(pool.CloseIdle(10min), 1);
  EXPECT_TRUE(isClosed(**held));
}

TEST_F(PoolTest, CloseAllClosesHeldConnectionsToo) {
  Pool pool(dial.Func(), clock);
  auto held = pool.Get(ctx, 1, 20s, PeerTarget());
  ASSERT_TRUE(held);
  pool.CloseAll();
  EXPECT_TRUE(isClosed(**held));
  pool.Release(*held);
  auto fresh = pool.Get(ctx, 1, 20s, PeerTarget());
  ASSERT_TRUE(fresh);
  EXPECT_TRUE(works(**fresh));
  pool.Release(*fresh);
}

TEST_F(PoolTest, RedialsAfterTheServerRestarted) {
  testing::PrivateSSHD sshd;
  ASSERT_GT(sshd.port, 0);
  Pool pool(dial.Func(), clock);
  auto before = pool.Get(ctx, 5, 20s, sshd.Target());
  ASSERT_TRUE(before) << before.error().Text();
  pool.Release(*before);

  ASSERT_TRUE(sshd.Restart(false));  // drops every open connection
  auto start = std::chrono::steady_clock::now();
  auto after = pool.Get(ctx, 5, 20s, sshd.Target());
  ASSERT_TRUE(after) << after.error().Text();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_NE(after->get(), before->get());
  EXPECT_EQ(dial.count, 2);
  EXPECT_TRUE(works(**after));
  pool.Release(*after);
}

// Notes when each write arrives.
class TimedWriter : public core::Writer {
 public:
  core::Status Write(std::string_view d) override {
    std::lock_guard lock(mu_);
    bytes_ += d.size();
    times_.push_back(std::chrono::steady_clock::now());
    cv_.notify_all();
    return {};
  }
  bool WaitForBytes(std::size_t n, std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return bytes_ >= n; });
  }
  // The longest time between `from`, the writes in between and `to`.
  std::chrono::steady_clock::duration LongestGap(std::chrono::steady_clock::time_point from,
                                                 std::chrono::steady_clock::time_point to) {
    std::lock_guard lock(mu_);
    std::chrono::steady_clock::duration longest{};
    auto last = from;
    for (auto t : times_) {
      if (t <= from || t >= to) continue;
      longest = std::max(longest, t - last);
      last = t;
    }
    return std::max(longest, to - last);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::size_t bytes_ = 0;
  std::vector<std::chrono::steady_clock::time_point> times_;
};

TEST_F(PoolTest, ProbeAwaitingItsReplyLeavesOtherChannelsFlowing) {
  testing::HoldingProxy proxy(PeerTarget().Port);
  ASSERT_GT(proxy.port, 0);
  SSHTarget viaProxy = PeerTarget();
  viaProxy.Port = proxy.port;
  Pool pool(dial.Func(), clock);
  auto conn = pool.Get(ctx, 4, 20s, viaProxy);
  ASSERT_TRUE(conn) << conn.error().Text();

  // A line every 50 ms for about 3 seconds.
  TimedWriter w;
  auto stream = std::async(std::launch::async, [&] {
    return (*conn)->StreamDetail(ctx, "for i in $(seq 60); do echo tick; sleep 0.05; done", w, std::nullopt);
  });
  ASSERT_TRUE(w.WaitForBytes(15, 5s));

  // The keepalive reaches the server 1.5 s late, so the probe waits that long
  // for its reply; meanwhile the stream's lines keep arriving.
  proxy.HoldUpstream(1500ms);
  auto start = std::chrono::steady_clock::now();
  auto again = pool.Get(ctx, 4, 20s, viaProxy);
  auto end = std::chrono::steady_clock::now();
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(again->get(), conn->get()) << "a late reply within the limit still means alive";
  EXPECT_GE(end - start, 1400ms);
  EXPECT_LT(end - start, 3s);
  EXPECT_LT(w.LongestGap(start, end), 500ms);

  auto s = stream.get();
  ASSERT_TRUE(s.status) << s.status.error().Text();
  EXPECT_EQ(s.Bytes, 60 * 5);
  pool.Release(*again);
  pool.Release(*conn);
}

TEST_F(PoolTest, SilentServerFailsTheProbeWithinItsLimit) {
  Pool pool(dial.Func(), clock);
  auto first = pool.Get(ctx, 9, 20s, PeerTarget());
  ASSERT_TRUE(first);
  // The sshd process that serves this connection.
  auto pid = core::ParseInt(core::TrimSpace((*first)->Run(ctx, "echo $PPID").Output));
  ASSERT_TRUE(pid);
  pool.Release(*first);

  auto other = pool.Get(ctx, 10, 20s, PeerTarget());
  ASSERT_TRUE(other);

  ASSERT_EQ(kill(static_cast<pid_t>(*pid), SIGSTOP), 0);
  auto start = std::chrono::steady_clock::now();
  auto second = std::async(std::launch::async, [&] { return pool.Get(ctx, 9, 20s, PeerTarget()); });
  // Another server's connection serves at its usual pace meanwhile.
  std::chrono::steady_clock::duration slowest{};
  for (int i = 0; i < 10; i++) {
    auto t = std::chrono::steady_clock::now();
    EXPECT_TRUE(works(**other));
    slowest = std::max(slowest, std::chrono::steady_clock::now() - t);
    std::this_thread::sleep_for(100ms);
  }
  auto fresh = second.get();
  auto took = std::chrono::steady_clock::now() - start;
  kill(static_cast<pid_t>(*pid), SIGKILL);
  ASSERT_TRUE(fresh) << fresh.error().Text();
  EXPECT_NE(fresh->get(), first->get());
  EXPECT_LT(slowest, 1s);
  // The probe gives up after its 3 seconds; the fresh dial is quick on loopback.
  EXPECT_GE(took, 2900ms);
  EXPECT_LT(took, 5s);
  EXPECT_TRUE(works(**fresh));
  pool.Release(*fresh);
  pool.Release(*other);
}

}  // namespace
}  // namespace pelora::bt
