// The built program as a service: listening, serving, and the orderly stop.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include "front_fixture.h"
#include "store/store.h"

namespace pelora::web {
namespace {

using namespace std::chrono_literals;
using testing::Conn;
using testing::RequestText;
using Clock = std::chrono::steady_clock;

// The program with a bare environment, its standard error on a pipe.
class Program {
 public:
  // The parent closes its copy of the write end after spawning; otherwise the pipe would never
  // report end of file once the program exits. O_CLOEXEC keeps both ends out of other programs
  // started from this process.
  explicit Program(const std::vector<std::string>& args) {
    int err[2];
    if (::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    pid_ = testutil::Spawn(PELORA_BINARY, args, {.stderrFd = err[1]});
    ::close(err[1]);
    err_ = err[0];
  }
  // A failed ASSERT leaves a test early, so a program still running is killed and collected here.
  // After Wait has reaped it the pid may belong to another process and must not be signalled.
  ~Program() {
    if (!reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(err_);
  }

  // Reads standard error until `text` appears or `limit` passes.
  bool WaitFor(std::string_view text, std::chrono::milliseconds limit) {
    // The search covers everything read so far, so text that arrived during an earlier call is
    // found at once. Polling in steps of 50 ms keeps a silent program from holding the call far
    // past its limit.
    auto end = Clock::now() + limit;
    while (log.find(text) == std::string::npos && Clock::now() < end) {
      pollfd p{err_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      char buf[4096];
      ssize_t n = ::read(err_, buf, sizeof buf);
      // End of file or a read error: no more text will come, so the result rests on what the log
      // already holds.
      if (n <= 0) break;
      log.append(buf, static_cast<std::size_t>(n));
    }
    return log.find(text) != std::string::npos;
  }

  // The exit status; -1 on a time-out or a death by signal.
  int Wait(std::chrono::milliseconds limit) {
    // A program blocked on a full pipe could not exit, so reading and checking for the exit take
    // turns. The byte \x01 is not expected in the log, which makes WaitFor read for its full time
    // unless the pipe ends.
    auto end = Clock::now() + limit;
    while (Clock::now() < end) {
      WaitFor("\x01", 20ms);  // keeps the pipe drained
      int status = 0;
      // WNOHANG makes waitpid return 0 while the program is still running.
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        reaped_ = true;
        // The last lines can still sit in the pipe after the exit, and the tests examine the log
        // next.
        WaitFor("\x01", 100ms);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
    }
    return -1;
  }

  void Signal(int sig) { ::kill(pid_, sig); }
  std::string log;

 private:
  pid_t pid_ = -1;
  int err_ = -1;
  bool reaped_ = false;
};

// Gives the first position of the text, so that two results can be compared for order. A missing
// text is reported but does not stop the test.
std::size_t at(const std::string& log, std::string_view text) {
  auto pos = log.find(text);
  EXPECT_NE(pos, std::string::npos) << "missing " << text << " in\n" << log;
  return pos;
}

TEST(Program, PortInUseEndsWithStatus1) {
  pelora::testutil::TempDir tmp;
  // Port 0 lets the system choose, and holder keeps that port bound until the test ends, so the
  // program's own bind has to fail.
  Server holder(web::Service{[](Request&, Response&) {}, nullptr});
  ASSERT_TRUE(holder.Listen("127.0.0.1:0"));
  const std::string addr = "127.0.0.1:" + std::to_string(holder.Port());
  Program p({"-listen", addr, "-data", tmp.str() + "/data"});
  EXPECT_EQ(p.Wait(30s), 1);
  at(p.log, "监听 " + addr + " 失败: listen tcp " + addr + ": bind: address already in use\n");
  EXPECT_EQ(p.log.find("已启动"), std::string::npos) << p.log;
}

TEST(Program, SigtermStopsInOrder) {
  pelora::testutil::TempDir tmp;
  const std::string data = tmp.str() + "/data";
  const int port = pelora::testutil::FreePort();
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  Program p({"-listen", addr, "-data", data});
  // The start message is the signal that requests can be sent; asking earlier could find the port
  // closed.
  ASSERT_TRUE(p.WaitFor("已启动", 30s)) << p.log;
  auto health = [&] {
    Conn c(port);
    c.Send(RequestText("GET", "/healthz"));
    return c.Read();
  };
  auto r = health();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"ok\":true,\"version\":\"3.3.4\"}\n");

  p.Signal(SIGTERM);
  p.Signal(SIGTERM);  // a second signal changes nothing
  EXPECT_EQ(p.Wait(15s), 0) << p.log;
  // The positions of the three messages prove their order, which merely finding them would not.
  const auto started = at(p.log, "沛洛备份 3.3.4 已启动，监听 " + addr + "，备份目录 " + data + "/backups\n");
  const auto stopping = at(p.log, " 正在关闭…\n");
  const auto stopped = at(p.log, " 已关闭\n");
  EXPECT_LT(started, stopping);
  EXPECT_LT(stopping, stopped);
  EXPECT_EQ(p.log.find("关闭 HTTP 服务"), std::string::npos) << p.log;
}

TEST(Program, RunUnderWayAtShutdownIsRecordedCanceled) {
  // The service's data folder, prepared by an engine of this process.
  engine::testing::EngineHome home;
  const std::string data = home.dir.str();
  // An SSH server that accepts the connection and never says a word: the
  // run waits in its handshake until it is cancelled.
  Server silent(web::Service{[](Request&, Response&) {}, nullptr});
  ASSERT_TRUE(silent.Listen("127.0.0.1:0"));

  // Declared outside the block because it is needed twice after the engine is gone: in the run
  // request and in the final look at the database.
  std::int64_t jobID = 0;
  {
    auto eng = home.open();
    ASSERT_TRUE(eng);
    ASSERT_TRUE(eng->Auth().SetPassword("correct horse"));
    store::Server s;
    s.Name = "silent";
    s.Kind = "generic";
    s.Host = "127.0.0.1";
    s.SSHPort = silent.Port();
    s.SSHUser = "backup";
    s.Mode = "ssh";
    engine::Credentials plain;
    plain.SSHPassword = "pw";
    auto sealed = eng->SealSecrets(plain);
    ASSERT_TRUE(sealed);
    // The server record takes the sealed form of the password, not the plain text.
    s.SSHPassEnc = sealed->SSHPassword;
    auto serverID = eng->Store().CreateServer(s);
    ASSERT_TRUE(serverID);
    jobID = engine::testing::addJob(*eng, *serverID, "site", {{"site", "www", "/var/www", ""}});
    // The program opens the same data folder next, so this engine has to finish with it first.
    ASSERT_TRUE(eng->Close());
  }

  const int port = pelora::testutil::FreePort();
  Program p({"-listen", "127.0.0.1:" + std::to_string(port), "-data", data});
  ASSERT_TRUE(p.WaitFor("已启动", 30s)) << p.log;
  Conn login(port);
  login.Send(RequestText("POST", "/api/auth/login",
                         {{"Content-Type", "application/json"}, {"X-Requested-With", std::string(kRequestMarker)}},
                         "{\"password\":\"correct horse\"}"));
  auto signedIn = login.Read();
  ASSERT_EQ(signedIn.status, 200) << signedIn.body;
  std::string cookie = signedIn.Header("Set-Cookie");
  // Keeps only the name=value part: "a=b; Path=/" becomes "a=b", the form a Cookie request header
  // takes.
  cookie = cookie.substr(0, cookie.find(';'));
  Conn run(port);
  run.Send(RequestText("POST", "/api/jobs/" + std::to_string(jobID) + "/run",
                       {{"Cookie", cookie}, {"X-Requested-With", std::string(kRequestMarker)}}));
  auto started = run.Read();
  // 202 means the run was accepted and goes on in the background, so the reply does not wait for
  // the silent server.
  ASSERT_EQ(started.status, 202) << started.body;
  // Gives the run time to connect and get stuck in the handshake before the stop begins.
  std::this_thread::sleep_for(500ms);

  // Taken before the first signal, so the measured time covers the whole stop. The lower bound
  // leaves 100 ms of slack under the 8 s budget and also shows that the SIGINT, 200 ms in, does
  // not cut it short.
  const auto signalled = Clock::now();
  p.Signal(SIGTERM);
  std::this_thread::sleep_for(200ms);
  p.Signal(SIGINT);
  EXPECT_EQ(p.Wait(20s), 0) << p.log;
  // The run had the 8 s budget, then was cancelled and given time to record.
  EXPECT_GE(Clock::now() - signalled, 7900ms);
  EXPECT_LT(Clock::now() - signalled, 13s);
  at(p.log, " 已关闭\n");

  auto db = store::Store::Open(data + "/pelora.db");
  ASSERT_TRUE(db) << db.error().Text();
  auto runs = (*db)->ListRunsFiltered(jobID, {}, 10);
  ASSERT_TRUE(runs);
  // front needs at least one entry, so the size is asserted first; it also shows the run was
  // recorded once.
  ASSERT_EQ(runs->size(), 1u);
  EXPECT_EQ(runs->front().Status, "canceled");
  EXPECT_EQ(runs->front().Message, "应用停止，任务中断");
  EXPECT_TRUE(runs->front().FinishedAt.has_value());
}

}  // namespace
}  // namespace pelora::web
