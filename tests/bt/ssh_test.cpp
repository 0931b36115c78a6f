#include "bt/ssh.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <future>
#include <thread>
#include <vector>

#include "bt/ssh_detail.h"
#include "core/encoding.h"
#include "core/strings.h"
#include "ssh_test_peer.h"
#include "testutil.h"

namespace pelora::bt {
namespace {

using namespace std::chrono_literals;
using testing::DiscardWriter;
using testing::Eventually;
using testing::PeerTarget;
using testing::ProcessRunning;
using testing::Shell;
using testing::StringWriter;
using testing::UniqueMarker;

// ---------------------------------------------------------------------------
// Pure pieces

TEST(LastOutputLine, PicksTheLastLineNotSkipped) {
  auto skipNoise = [](std::string_view line) { return core::HasPrefix(line, "noise:"); };
  struct Case {
    const char* name;
    std::string output;
    std::string want;
  };
  const Case cases[] = {
      {"skipped lines passed over", "real problem\nnoise: a\n\n noise: b \n", "real problem"},
      {"lines trimmed", "  \t first \n   second line  \n\n  ", "second line"},
      {"no output", "", "无输出"},
      {"only skipped lines", "\n \nnoise: done\n", "无输出"},
      {"long line cut", std::string(400, 'a'), std::string(300, 'a') + "…"},
      {"300 bytes kept whole", std::string(300, 'b'), std::string(300, 'b')},
      // 150 three-byte characters: the cut falls inside one, so it backs off.
      {"cut never splits a character",
       [] {
         std::string s;
         for (int i = 0; i < 150; i++) s += "错";
         return s;
       }(),
       [] {
         std::string s;
         for (int i = 0; i < 100; i++) s += "错";
         return s + "…";
       }()},
  };
  for (const auto& c : cases) EXPECT_EQ(LastOutputLine(c.output, skipNoise), c.want) << c.name;
  EXPECT_EQ(LastOutputLine("kept\nnoise: x\n"), "noise: x") << "nothing is skipped without a rule";
}

TEST(TailBuffer, KeepsOnlyTheLastBytes) {
  std::string all;
  for (int i = 0; all.size() < 20000; i++) all += std::to_string(i) + ",";
  all.resize(20000);
  struct Case {
    const char* name;
    std::size_t piece;
  };
  for (auto c : {Case{"small pieces", 7}, Case{"pieces around the limit", 8191}, Case{"one big write", 20000}}) {
    detail::TailBuffer tail(detail::kTailLimit);
    for (std::size_t off = 0; off < all.size(); off += c.piece) {
      auto st = tail.Write(std::string_view(all).substr(off, c.piece));
      ASSERT_TRUE(st);
    }
    EXPECT_EQ(tail.Text(), all.substr(20000 - 8192)) << c.name;
  }
  detail::TailBuffer small(8192);
  ASSERT_TRUE(small.Write("short"));
  EXPECT_EQ(small.Text(), "short");
}

TEST(ShellQuote, QuotesForPOSIXShells) {
  EXPECT_EQ(ShellQuote("/var/www/a b"), "'/var/www/a b'");
  EXPECT_EQ(ShellQuote("it's"), "'it'\\''s'");
  EXPECT_EQ(ShellQuote(""), "''");
}

// ---------------------------------------------------------------------------
// Dial

SSHTarget Target(std::string host, int port, std::string password) {
  SSHTarget t;
  t.Host = std::move(host);
  t.Port = port;
  t.Password = std::move(password);
  return t;
}

TEST(DialSSH, RefusesMissingOrBadCredentialsBeforeConnecting) {
  auto ctx = core::Context::Background();
  SSHTarget t = Target("127.0.0.1", 1, "");
  auto r = DialSSH(ctx, 2s, t);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "未提供 SSH 密码或私钥");

  t.PrivateKey = "-----BEGIN OPENSSH PRIVATE KEY-----\nnot a key\n-----END OPENSSH PRIVATE KEY-----\n";
  r = DialSSH(ctx, 2s, t);
  ASSERT_FALSE(r);
  EXPECT_TRUE(core::HasPrefix(r.error().Text(), "解析 SSH 私钥失败: ")) << r.error().Text();
}

// A port on which nothing listens.
int closedPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

TEST(DialSSH, ConnectFailureNamesTheAddress) {
  int port = closedPort();
  struct Case {
    std::string host;
    std::string address;
  };
  for (const auto& c :
       {Case{"127.0.0.1", "127.0.0.1:" + std::to_string(port)}, Case{"::1", "[::1]:" + std::to_string(port)}}) {
    SSHTarget t = Target(c.host, port, "x");
    auto r = DialSSH(core::Context::Background(), 2s, t);
    ASSERT_FALSE(r);
    EXPECT_TRUE(core::HasPrefix(r.error().Text(), "SSH 连接 " + c.address + " 失败: ")) << r.error().Text();
  }
}

// A TCP listener that accepts and never speaks, like a stuck server.
class SilentServer {
 public:
  SilentServer() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd_, 8);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~SilentServer() { close(fd_); }
  int port = 0;

 private:
  int fd_ = -1;
};

TEST(DialSSH, ContextAndTimeoutEndAStuckDial) {
  SilentServer server;
  SSHTarget t = Target("127.0.0.1", server.port, "x");

  auto ctx = core::Context::Background().WithTimeout(300ms);
  auto start = std::chrono::steady_clock::now();
  auto r = DialSSH(ctx, 20s, t);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(core::ErrDeadlineExceeded)) << r.error().Text();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);

  start = std::chrono::steady_clock::now();
  r = DialSSH(core::Context::Background(), 500ms, t);
  ASSERT_FALSE(r);
  EXPECT_TRUE(core::HasPrefix(r.error().Text(), "SSH 连接 127.0.0.1:" + std::to_string(server.port) + " 失败: "))
      << r.error().Text();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

std::size_t openFds() {
  std::size_t n = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/fd")) n++;
  return n;
}

TEST(DialSSH, ClosedAndFailedDialsLeaveNoSocketsBehind) {
  PELORA_REQUIRE_PEER("PELORA_TEST_SSH_PORT");
  SilentServer silent;
  auto before = openFds();
  {
    auto conn = DialSSH(core::Context::Background(), 20s, PeerTarget());
    ASSERT_TRUE(conn) << conn.error().Text();
    EXPECT_TRUE((*conn)->Run(core::Context::Background(), "true").status);
  }
  SSHTarget wrongPassword = PeerTarget(false, false);
  wrongPassword.Password = "wrong";
  SSHTarget mismatch = PeerTarget();
  mismatch.HostKeyFingerprint = "SHA256:" + std::string(43, 'A');
  for (const auto& t : {wrongPassword, mismatch, Target("127.0.0.1", silent.port, "x")}) {
    EXPECT_FALSE(DialSSH(core::Context::Background(), 300ms, t));
    EXPECT_FALSE(DialSSH(core::Context::Background().WithTimeout(100ms), 20s, t));
  }
  // An abandoned dial ends on its own thread shortly after.
  EXPECT_TRUE(Eventually([&] { return openFds() <= before; }, 5s)) << openFds() << " fds, " << before << " before";
  // Fewer would mean a socket closed twice: the second close hits whatever
  // file got its number in the meantime.
  EXPECT_EQ(openFds(), before);
}

TEST(DialSSH, AuthenticatesWithPasswordOrKey) {
  PELORA_REQUIRE_PEER("PELORA_TEST_SSH_PORT");
  auto ctx = core::Context::Background();
  struct Case {
    const char* name;
    SSHTarget target;
  };
  SSHTarget wrongPasswordGoodKey = PeerTarget(false, true);
  wrongPasswordGoodKey.Password = "wrong";
  for (const auto& c : {Case{"password", PeerTarget(true, false)}, Case{"key", PeerTarget(false, true)},
                        Case{"password refused, then the key", wrongPasswordGoodKey}}) {
    auto conn = DialSSH(ctx, 20s, c.target);
    ASSERT_TRUE(conn) << c.name << ": " << conn.error().Text();
    auto out = (*conn)->Run(ctx, "id -un");
    ASSERT_TRUE(out.status) << c.name << ": " << out.status.error().Text();
    EXPECT_EQ(out.Output, "peloratest\n") << c.name;
  }

  SSHTarget bad = PeerTarget(false, false);
  bad.Password = "wrong";
  auto r = DialSSH(ctx, 20s, bad);
  ASSERT_FALSE(r);
  EXPECT_TRUE(core::HasPrefix(r.error().Text(), "SSH 连接 127.0.0.1:" + std::to_string(bad.Port) + " 失败: "))
      << r.error().Text();
}

TEST(DialSSH, HostKeyFingerprintIsCheckedAgainstTheRecordedOne) {
  PELORA_REQUIRE_PEER("PELORA_TEST_SSH_PORT");
  auto ctx = core::Context::Background();
  auto want =
      Shell("ssh-keygen -lf " + *testutil::PeerEnv("PELORA_TEST_SSH_DIR") + "/host_ed25519.pub | cut -d' ' -f2");
  want = std::string(core::TrimSpace(want));
  ASSERT_EQ(want.size(), 50u);

  auto first = DialSSH(ctx, 20s, PeerTarget());
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ((*first)->HostKeyFingerprint(), want);

  SSHTarget same = PeerTarget();
  same.HostKeyFingerprint = want;
  EXPECT_TRUE(DialSSH(ctx, 20s, same));

  SSHTarget other = PeerTarget();
  other.HostKeyFingerprint = "SHA256:" + std::string(43, 'A');
  auto r = DialSSH(ctx, 20s, other);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrHostKeyMismatch));
  EXPECT_EQ(r.error().Text(),
            ErrHostKeyMismatch.Text() + "（已记录 SHA256:AAAAAAAAAAAAAAAAA…，本次 " + want.substr(0, 24) + "…）");
}

TEST(DialSSH, NewHostKeyAfterRestartIsAMismatch) {
  PELORA_REQUIRE_PEER("PELORA_TEST_SSH_PORT");
  testing::PrivateSSHD sshd;
  ASSERT_GT(sshd.port, 0);
  auto ctx = core::Context::Background();
  SSHTarget t = sshd.Target();
  auto first = DialSSH(ctx, 20s, t);
  ASSERT_TRUE(first) << first.error().Text();
  t.HostKeyFingerprint = (*first)->HostKeyFingerprint();
  EXPECT_EQ(t.HostKeyFingerprint, sshd.HostKeyFingerprint());

  ASSERT_TRUE(sshd.Restart(true));
  auto r = DialSSH(ctx, 20s, t);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrHostKeyMismatch)) << r.error().Text();
  EXPECT_NE(r.error().Text().find("（已记录 " + t.HostKeyFingerprint.substr(0, 24) + "…，本次 " +
                                  sshd.HostKeyFingerprint().substr(0, 24) + "…）"),
            std::string::npos)
      << r.error().Text();
}

// ---------------------------------------------------------------------------
// Commands on one shared connection

class SSHTest : public ::testing::Test {
 protected:
  void SetUp() override {
    PELORA_REQUIRE_PEER("PELORA_TEST_SSH_PORT");
    auto r = DialSSH(ctx, 20s, PeerTarget());
    ASSERT_TRUE(r) << r.error().Text();
    conn = *r;
  }
  core::Context ctx = core::Context::Background();
  std::shared_ptr<SSH> conn;
};

TEST_F(SSHTest, RunReportsOutputAndFailures) {
  auto r = conn->Run(ctx, "echo out; sleep 0.05; echo err >&2; sleep 0.05; echo out2");
  ASSERT_TRUE(r.status) << r.status.error().Text();
  EXPECT_EQ(r.Output, "out\nerr\nout2\n");

  struct Case {
    const char* command;
    std::string error;
  };
  for (const auto& c : {Case{"echo hello; echo 'last words' >&2; exit 3", "远程命令失败: 退出码 3 (last words)"},
                        Case{"exit 1", "远程命令失败: 退出码 1 (无输出)"},
                        Case{"kill -KILL $$", "远程命令失败: 远程进程被信号 KILL 终止 (无输出)"}}) {
    auto f = conn->Run(ctx, c.command);
    ASSERT_FALSE(f.status) << c.command;
    EXPECT_EQ(f.status.error().Text(), c.error);
  }
}

TEST_F(SSHTest, CommandsWithoutStdinSeeItsEndAtOnce) {
  // A program that reads its input (a password prompt without a terminal, a
  // "read" in a shell profile) must not wait for input that never comes.
  auto limited = ctx.WithTimeout(5s);
  auto start = std::chrono::steady_clock::now();
  auto r = conn->Run(limited, "cat; echo read-ended");
  ASSERT_TRUE(r.status) << r.status.error().Text();
  EXPECT_EQ(r.Output, "read-ended\n");

  StringWriter w;
  auto s = conn->StreamDetail(limited, "cat; read line || echo no-input", w, std::nullopt);
  ASSERT_TRUE(s.status) << s.status.error().Text();
  EXPECT_EQ(w.data, "no-input\n");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

TEST_F(SSHTest, StreamDetailDeliversStdinOutputAndStderrTail) {
  StringWriter w;
  auto r = conn->StreamDetail(ctx, "cat", w, std::string("secret\n"));
  ASSERT_TRUE(r.status) << r.status.error().Text();
  EXPECT_EQ(w.data, "secret\n");
  EXPECT_EQ(r.Bytes, 7);

  StringWriter empty;  // present but empty stdin still closes the input
  r = conn->StreamDetail(ctx, "cat; echo done", empty, std::string());
  ASSERT_TRUE(r.status) << r.status.error().Text();
  EXPECT_EQ(empty.data, "done\n");

  // 20,000 bytes of standard error leave their last 8192; a failure digests
  // the tail.
  std::string err;
  for (int i = 1; i <= 3000; i++) err += std::to_string(i) + "\n";
  err.resize(19999, 'x');
  err += '\n';
  testutil::TempDir dir;
  std::filesystem::permissions(dir.path(), std::filesystem::perms(0755));
  testutil::WriteFile(dir / "err.txt", err);
  StringWriter out;
  r = conn->StreamDetail(ctx,
                         "echo payload; cat " + ShellQuote((dir / "err.txt").string()) + " >&2; echo final >&2; exit 2",
                         out, std::nullopt);
  ASSERT_FALSE(r.status);
  EXPECT_EQ(out.data, "payload\n");
  EXPECT_EQ(r.StderrTail, (err + "final\n").substr(err.size() + 6 - 8192));
  EXPECT_EQ(r.status.error().Text(), "远程命令失败: 退出码 2 (final)");
}

// A writer that hashes what it gets and pauses now and then, so that the
// channel's queue fills up and back-pressure is exercised.
class HashingSlowWriter : public core::Writer {
 public:
  HashingSlowWriter() { EVP_DigestInit_ex(md_, EVP_sha256(), nullptr); }
  ~HashingSlowWriter() override { EVP_MD_CTX_free(md_); }
  core::Status Write(std::string_view d) override {
    EVP_DigestUpdate(md_, d.data(), d.size());
    n_ += d.size();
    if (n_ / (8u << 20) != (n_ - d.size()) / (8u << 20)) std::this_thread::sleep_for(150ms);
    return {};
  }
  std::string Hex() {
    unsigned char h[32];
    unsigned len = 0;
    EVP_DigestFinal_ex(md_, h, &len);
    return core::HexEncode(std::string_view(reinterpret_cast<char*>(h), len));
  }

 private:
  EVP_MD_CTX* md_ = EVP_MD_CTX_new();
  std::size_t n_ = 0;
};

TEST_F(SSHTest, LargeStreamArrivesWholeAndInOrderDespiteASlowWriter) {
  HashingSlowWriter w;
  auto r = conn->StreamDetail(ctx, "head -c 50000000 /dev/urandom | tee >(sha256sum >&2)", w, std::nullopt);
  ASSERT_TRUE(r.status) << r.status.error().Text();
  EXPECT_EQ(r.Bytes, 50000000);
  EXPECT_EQ(r.StderrTail.substr(0, 64), w.Hex());
}

TEST_F(SSHTest, ConcurrentStreamsBeyondTheSessionLimitAllComplete) {
  constexpr int kStreams = 12;  // sshd allows 10 sessions per connection
  std::vector<std::future<StreamResult>> results;
  std::vector<DiscardWriter> writers(kStreams);
  for (int i = 0; i < kStreams; i++) {
    results.push_back(std::async(std::launch::async, [&, i] {
      return conn->StreamDetail(ctx, "head -c " + std::to_string((i + 1) << 20) + " /dev/zero; sleep 0.3", writers[i],
                                std::nullopt);
    }));
  }
  for (int i = 0; i < kStreams; i++) {
    auto r = results[i].get();
    ASSERT_TRUE(r.status) << i << ": " << r.status.error().Text();
    EXPECT_EQ(r.Bytes, std::int64_t(i + 1) << 20) << i;
  }
  // Every channel was closed on both sides: the connection takes ten more.
  for (int round = 0; round < 2; round++) {
    std::vector<std::future<core::CommandResult>> runs;
    for (int i = 0; i < 10; i++)
      runs.push_back(std::async(std::launch::async, [&] { return conn->Run(ctx, "echo ok"); }));
    for (auto& f : runs) {
      auto r = f.get();
      EXPECT_TRUE(r.status) << r.status.error().Text();
    }
  }
}

TEST_F(SSHTest, ABlockedWriterDoesNotStallOtherCommands) {
  testing::GateWriter blocked;
  auto slow = std::async(std::launch::async,
                         [&] { return conn->StreamDetail(ctx, "head -c 100000000 /dev/zero", blocked, std::nullopt); });
  ASSERT_TRUE(blocked.WaitEntered(10s));

  DiscardWriter fast;
  auto r = conn->StreamDetail(ctx, "head -c 64000000 /dev/zero", fast, std::nullopt);
  ASSERT_TRUE(r.status) << r.status.error().Text();
  EXPECT_EQ(r.Bytes, 64000000);
  auto run = conn->Run(ctx, "echo still here");
  EXPECT_EQ(run.Output, "still here\n");

  blocked.Open();
  auto s = slow.get();
  ASSERT_TRUE(s.status) << s.status.error().Text();
  EXPECT_EQ(s.Bytes, 100000000);
}

TEST_F(SSHTest, CancellationKillsTheRemoteCommandAndReturnsQuickly) {
  // Mid-stream: the writer cancels after the first megabyte.
  std::string marker = UniqueMarker("stream");
  auto streamCtx = ctx.Child();
  DiscardWriter w;
  std::chrono::steady_clock::time_point canceledAt;
  w.onWrite = [&](std::size_t n) {
    if (n >= (1u << 20) && !streamCtx.Done()) {
      canceledAt = std::chrono::steady_clock::now();
      streamCtx.Cancel();
    }
  };
  auto r = conn->StreamDetail(streamCtx, "yes " + marker, w, std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - canceledAt, 1s);
  ASSERT_FALSE(r.status);
  EXPECT_TRUE(r.status.error().Is(core::ErrCanceled));
  EXPECT_GE(r.Bytes, 1 << 20);
  EXPECT_EQ(r.Bytes, static_cast<std::int64_t>(w.n));
  EXPECT_TRUE(Eventually([&] { return !ProcessRunning(marker); }, 3s)) << "remote process still running";

  // A quiet command under a deadline: partial output comes back.
  std::string sleeper = UniqueMarker("run");
  auto start = std::chrono::steady_clock::now();
  auto run = conn->Run(ctx.WithTimeout(500ms), "echo started; exec -a " + sleeper + " sleep 1000");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
  ASSERT_FALSE(run.status);
  EXPECT_TRUE(run.status.error().Is(core::ErrDeadlineExceeded));
  EXPECT_EQ(run.Output, "started\n");
  EXPECT_TRUE(Eventually([&] { return !ProcessRunning(sleeper); }, 3s)) << "remote process still running";

  // The connection goes on serving.
  EXPECT_EQ(conn->Run(ctx, "echo ok").Output, "ok\n");
}

TEST_F(SSHTest, WriterFailureStopsTheStream) {
  class FailingWriter : public core::Writer {
   public:
    core::Status Write(std::string_view) override { return core::Fail(core::Error("disk full")); }
  } w;
  std::string marker = UniqueMarker("fail");
  auto r = conn->StreamDetail(ctx, "yes " + marker, w, std::nullopt);
  ASSERT_FALSE(r.status);
  EXPECT_EQ(r.status.error().Text(), "读取远程数据失败: disk full");
  EXPECT_EQ(r.Bytes, 0);
  EXPECT_TRUE(Eventually([&] { return !ProcessRunning(marker); }, 3s)) << "remote process still running";
}

TEST_F(SSHTest, RunPythonSendsTheScriptOnStdin) {
  auto r = conn->RunPython(ctx, "import sys\nprint('from python', __file__)\nprint('noise', file=sys.stderr)\n");
  ASSERT_TRUE(r.status) << r.status.error().Text();
  ASSERT_TRUE(core::HasPrefix(r.Output, "from python /tmp/pelora-")) << r.Output;
  std::string file(core::TrimSpace(r.Output.substr(std::string("from python ").size())));
  EXPECT_FALSE(std::filesystem::exists(file)) << "temporary script left behind";

  auto f = conn->RunPython(ctx, "import sys\nprint('partial')\nprint('bad input', file=sys.stderr)\nsys.exit(4)\n");
  ASSERT_FALSE(f.status);
  EXPECT_EQ(f.Output, "partial\n");
  EXPECT_EQ(f.status.error().Text(), "远程脚本失败: 退出码 4 (bad input)");
}

// The dialler's ErrorLine sums up every kind of command's failure: Run's
// combined output, a stream's and a script's standard error tail.
TEST_F(SSHTest, FailuresShowTheTargetsErrorLine) {
  SSHTarget t = PeerTarget();
  t.ErrorLine = [](std::string_view output) { return "<" + std::string(output) + ">"; };
  auto dialed = DialSSH(ctx, 20s, t);
  ASSERT_TRUE(dialed) << dialed.error().Text();
  SSH& own = **dialed;

  auto r = own.Run(ctx, "echo out; echo err >&2; exit 3");
  ASSERT_FALSE(r.status);
  EXPECT_EQ(r.status.error().Text(), "远程命令失败: 退出码 3 (<out\nerr\n>)");

  StringWriter w;
  auto s = own.StreamDetail(ctx, "echo payload; echo tail >&2; exit 2", w, std::nullopt);
  ASSERT_FALSE(s.status);
  EXPECT_EQ(s.status.error().Text(), "远程命令失败: 退出码 2 (<tail\n>)");

  auto p = own.RunPython(ctx, "import sys\nprint('out')\nprint('bad', file=sys.stderr)\nsys.exit(4)\n");
  ASSERT_FALSE(p.status);
  EXPECT_EQ(p.status.error().Text(), "远程脚本失败: 退出码 4 (<bad\n>)");
  (void)own.Close();
}

TEST_F(SSHTest, ReadFileQuotesThePath) {
  testutil::TempDir dir;
  std::filesystem::permissions(dir.path(), std::filesystem::perms(0755));
  auto path = dir / "it's here.txt";
  testutil::WriteFile(path, "content\n");
  auto r = conn->ReadFile(ctx, path.string());
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(*r, "content\n");

  auto missing = conn->ReadFile(ctx, (dir / "nope").string());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(core::HasPrefix(missing.error().Text(), "远程命令失败: 退出码 1 (cat: ")) << missing.error().Text();
}

TEST_F(SSHTest, ClosedConnectionRefusesNewCommands) {
  ASSERT_TRUE(conn->Close());
  auto r = conn->Run(ctx, "echo hi");
  ASSERT_FALSE(r.status);
  EXPECT_EQ(r.status.error().Text(), "创建 SSH 会话失败: SSH 连接已关闭");
  EXPECT_TRUE(conn->Close());
}

// ---------------------------------------------------------------------------
// Upload

// A reproducible pseudo-random stream of `size` bytes, handed out in reads of
// uneven sizes, with the SHA-256 of what it gave. `beforeRead`, when set, may
// fail a read (or cancel something) once so many bytes were given.
class PatternReader : public core::Reader {
 public:
  explicit PatternReader(std::int64_t size) : left_(size) { EVP_DigestInit_ex(md_, EVP_sha256(), nullptr); }
  ~PatternReader() override { EVP_MD_CTX_free(md_); }
  core::Result<std::size_t> Read(char* buf, std::size_t n) override {
    if (beforeRead) {
      if (auto st = beforeRead(given.load()); !st) return core::Fail(st.error());
    }
    static constexpr std::size_t kSizes[] = {1u << 20, 7919, 65539};
    n = std::min({n, kSizes[reads_++ % 3], static_cast<std::size_t>(left_)});
    for (std::size_t i = 0; i < n; i++) {
      state_ ^= state_ << 13;
      state_ ^= state_ >> 7;
      state_ ^= state_ << 17;
      buf[i] = static_cast<char>(state_ >> 32);
    }
    EVP_DigestUpdate(md_, buf, n);
    left_ -= static_cast<std::int64_t>(n);
    given += static_cast<std::int64_t>(n);
    return n;
  }
  std::string Hex() {
    unsigned char h[32];
    unsigned len = 0;
    EVP_DigestFinal_ex(md_, h, &len);
    return core::HexEncode(std::string_view(reinterpret_cast<char*>(h), len));
  }
  std::function<core::Status(std::int64_t given)> beforeRead;
  std::atomic<std::int64_t> given{0};

 private:
  EVP_MD_CTX* md_ = EVP_MD_CTX_new();
  std::int64_t left_;
  std::uint64_t state_ = 0x9E3779B97F4A7C15ull;
  std::size_t reads_ = 0;
};

// What the caller may have read ahead of the server: the upload's queue, the
// piece being filled and the one being written.
constexpr std::int64_t kReadAhead = 5 << 20;

TEST_F(SSHTest, UploadSendsTheHeadThenTheWholeInput) {
  constexpr std::int64_t kSize = 64 << 20;
  PatternReader in(kSize);
  std::vector<std::int64_t> progress;
  auto r = conn->Upload(ctx, "IFS= read -r x; echo \"head=$x\" >&2; sha256sum", "pass word\n", in,
                        [&](std::int64_t sent) { progress.push_back(sent); });
  ASSERT_TRUE(r.status) << r.status.error().Text();
  EXPECT_EQ(r.Sent, kSize);
  EXPECT_EQ(r.StderrTail, "head=pass word\n");
  // The head went to `read` alone: the digest is of the input only.
  EXPECT_EQ(r.OutputTail, "head=pass word\n" + in.Hex() + "  -\n");
  ASSERT_FALSE(progress.empty());
  EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
  EXPECT_EQ(progress.back(), kSize);

  struct Case {
    const char* name;
    std::string head;
    const char* command;
    std::string output;
  };
  for (const auto& c : {Case{"no head, no input", "", "cat; echo done", "done\n"},
                        Case{"head, no input", "only line\n", "cat", "only line\n"}}) {
    PatternReader empty(0);
    progress.clear();
    auto e = conn->Upload(ctx, c.command, c.head, empty, [&](std::int64_t sent) { progress.push_back(sent); });
    ASSERT_TRUE(e.status) << c.name << ": " << e.status.error().Text();
    EXPECT_EQ(e.Sent, 0) << c.name;
    EXPECT_EQ(e.OutputTail, c.output) << c.name;
    EXPECT_EQ(progress, std::vector<std::int64_t>{0}) << c.name;
  }
}

TEST_F(SSHTest, UploadToACommandThatEndsEarlyStopsReading) {
  struct Case {
    const char* name;
    const char* command;
    std::string error;
    bool unread;
  };
  for (const auto& c : {
           Case{"failure", "head -c 100 >/dev/null; echo 'not an archive' >&2; exit 3",
                "远程命令失败: 退出码 3 (not an archive)", false},
           Case{"success before the end", "head -c 100 >/dev/null; echo partial", "远程命令未读完输入即结束 (partial)",
                true},
       }) {
    PatternReader in(std::int64_t(1) << 40);
    auto start = std::chrono::steady_clock::now();
    auto r = conn->Upload(ctx, c.command, "", in);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << c.name;
    ASSERT_FALSE(r.status) << c.name;
    EXPECT_EQ(r.status.error().Text(), c.error) << c.name;
    EXPECT_EQ(r.status.error().Is(ErrInputUnread), c.unread) << c.name;
    EXPECT_GE(r.Sent, 100) << c.name;
    EXPECT_LE(in.given.load(), r.Sent + kReadAhead) << c.name << ": read on after the command ended";
  }
}

// The context's end and a failing source stop the upload alike: the remote
// command is killed and the call returns at once.
TEST_F(SSHTest, UploadStopsOnCancelOrSourceFailure) {
  struct Case {
    const char* name;
    bool cancel;
  };
  for (auto c : {Case{"context canceled", true}, Case{"source fails", false}}) {
    std::string marker = UniqueMarker("upload");
    auto uploadCtx = ctx.Child();
    PatternReader in(std::int64_t(1) << 40);
    std::chrono::steady_clock::time_point stopAt;
    in.beforeRead = [&](std::int64_t given) -> core::Status {
      if (given < (16 << 20)) return {};
      if (stopAt == std::chrono::steady_clock::time_point{}) stopAt = std::chrono::steady_clock::now();
      if (!c.cancel) return core::Fail(core::Error("读取备份文件失败: input/output error"));
      uploadCtx.Cancel();
      return {};
    };
    auto r = conn->Upload(uploadCtx, "exec -a " + marker + " cat >/dev/null", "", in);
    EXPECT_LT(std::chrono::steady_clock::now() - stopAt, 1s) << c.name;
    ASSERT_FALSE(r.status) << c.name;
    if (c.cancel) {
      EXPECT_TRUE(r.status.error().Is(core::ErrCanceled)) << c.name << ": " << r.status.error().Text();
    } else {
      EXPECT_EQ(r.status.error().Text(), "读取备份文件失败: input/output error") << c.name;
    }
    EXPECT_GT(r.Sent, 1 << 20) << c.name;
    EXPECT_LE(r.Sent, in.given.load()) << c.name;
    EXPECT_TRUE(Eventually([&] { return !ProcessRunning(marker); }, 3s)) << c.name << ": remote process still running";
  }
  EXPECT_EQ(conn->Run(ctx, "echo ok").Output, "ok\n");
}

// Uploads share the connection with each other and with the other commands;
// one whose command does not read holds up nothing but itself, and its
// source is read no further than the queue allows.
TEST_F(SSHTest, UploadsShareTheConnection) {
  testutil::TempDir dir;
  std::filesystem::permissions(dir.path(), std::filesystem::perms(0755));
  auto gate = dir / "go";
  PatternReader stalledIn(32 << 20);
  auto stalled = std::async(std::launch::async, [&] {
    return conn->Upload(ctx, "until [ -e " + ShellQuote(gate.string()) + " ]; do sleep 0.05; done; exec sha256sum", "",
                        stalledIn);
  });
  constexpr int kUploads = 3;
  std::vector<std::unique_ptr<PatternReader>> ins;
  for (int i = 0; i < kUploads; i++) ins.push_back(std::make_unique<PatternReader>((i + 1) * (8 << 20)));
  std::vector<std::future<UploadResult>> uploads;
  for (int i = 0; i < kUploads; i++) {
    uploads.push_back(std::async(std::launch::async, [&, i] { return conn->Upload(ctx, "sha256sum", "", *ins[i]); }));
  }
  DiscardWriter down;
  auto stream = conn->StreamDetail(ctx, "head -c 32000000 /dev/zero", down, std::nullopt);
  ASSERT_TRUE(stream.status) << stream.status.error().Text();
  EXPECT_EQ(stream.Bytes, 32000000);
  for (int i = 0; i < kUploads; i++) {
    auto r = uploads[i].get();
    ASSERT_TRUE(r.status) << i << ": " << r.status.error().Text();
    EXPECT_EQ(r.OutputTail, ins[i]->Hex() + "  -\n") << i;
  }
  EXPECT_EQ(conn->Run(ctx, "echo ok").Output, "ok\n");
  // The server takes a window's worth (2 MiB with OpenSSH) for the stalled
  // command; the caller queues a few MiB more and then waits.
  EXPECT_LT(stalledIn.given.load(), (4 << 20) + kReadAhead) << "read ahead of a command that does not read";

  testutil::WriteFile(gate, "");
  auto r = stalled.get();
  ASSERT_TRUE(r.status) << r.status.error().Text();
  EXPECT_EQ(r.OutputTail, stalledIn.Hex() + "  -\n");
}

TEST(SSHDrop, ServerDroppingTheConnectionMidStreamIsAnError) {
  PELORA_REQUIRE_PEER("PELORA_TEST_SSH_PORT");
  auto ctx = core::Context::Background();
  auto conn = DialSSH(ctx, 20s, PeerTarget());
  ASSERT_TRUE(conn) << conn.error().Text();
  auto other = std::async(std::launch::async, [&] { return (*conn)->Run(ctx, "sleep 30"); });
  DiscardWriter w;
  // $PPID is the sshd process serving this connection: killing it drops the
  // connection as a crashed server or a broken network would.
  auto start = std::chrono::steady_clock::now();
  auto r = (*conn)->StreamDetail(ctx, "head -c 3000000 /dev/zero; kill -KILL $PPID; sleep 30", w, std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  ASSERT_FALSE(r.status);
  EXPECT_TRUE(core::HasPrefix(r.status.error().Text(), "读取远程数据失败: SSH 连接已断开")) << r.status.error().Text();
  auto o = other.get();
  EXPECT_FALSE(o.status);
  auto after = (*conn)->Run(ctx, "echo hi");
  EXPECT_TRUE(core::HasPrefix(after.status.error().Text(), "创建 SSH 会话失败: SSH 连接已断开"));
}

}  // namespace
}  // namespace pelora::bt
