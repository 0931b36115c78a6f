/*
 * Runs the health check against small local servers and compares its exit status and message. The
 * status is 0 for an HTTP 200 answer, 1 when the service fails to give one and 2 when the listen
 * address cannot be turned into a URL. A stub server records the requests, which shows the path
 * and host asked for and that redirects are not followed. Raw sockets stand in for a closed port
 * and for a service that hangs. One test goes through Start to cover the way from the environment
 * to the check.
 */
#include "app/healthcheck.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "app/startup.h"
#include "http_stub.h"

namespace pelora::app {
namespace {

// Answers every request with one fixed status (and extra header lines),
// remembering each request's head.
class Responder {
 public:
  // The lambda keeps its own copies because it answers requests long after the constructor's
  // arguments are gone.
  explicit Responder(int status, std::string extraHeaders = "")
      : stub_([status, extraHeaders](const testutil::HttpRequest&, testutil::HttpConn& c) {
          // The 2 is the length of "ok". The body is skipped if the head could not be written.
          c.Head(status, 2, extraHeaders) && c.Write("ok");
        }) {}
  int port() const { return stub_.Port(); }
  std::vector<std::string> requests() const {
    std::vector<std::string> heads;
    for (const auto& r : stub_.Requests()) heads.push_back(r.head);
    return heads;
  }

 private:
  testutil::HttpStub stub_;
};

int check(const std::string& listen, std::string* err) {
  std::ostringstream out;
  // The check writes its messages to the stream it is given, so `out` holds error text here.
  int status = healthcheck(listen, out);
  *err = out.str();
  return status;
}

TEST(Healthcheck, ExitStatusFollowsTheAnswer) {
  // Only 200 counts as healthy: 204 fails although it is a success code in HTTP. The redirect
  // points back at the same server, so following it would show up as a second request below.
  const struct {
    int status;
    const char* extraHeaders;
    int want;
    const char* err;
  } cases[] = {
      {200, "", 0, ""},
      {503, "", 1, "健康检查返回 HTTP 503\n"},
      {204, "", 1, "健康检查返回 HTTP 204\n"},
      {302, "Location: /elsewhere\r\n", 1, "健康检查返回 HTTP 302\n"},
  };
  for (const auto& c : cases) {
    // A new server for each case starts the request list empty.
    Responder server(c.status, c.extraHeaders);
    std::string err;
    EXPECT_EQ(check("127.0.0.1:" + std::to_string(server.port()), &err), c.want) << c.status;
    EXPECT_EQ(err, c.err);
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_TRUE(server.requests()[0].starts_with("GET /healthz HTTP/1.1\r\n")) << server.requests()[0];
  }
}

TEST(Healthcheck, WildcardHostsAskThisMachine) {
  Responder server(200);
  const std::string port = std::to_string(server.port());
  for (const std::string& listen : {"0.0.0.0:" + port, ":" + port, "[::]:" + port}) {
    std::string err;
    EXPECT_EQ(check(listen, &err), 0) << listen << ": " << err;
  }
  for (const std::string& head : server.requests()) {
    EXPECT_NE(head.find("\r\nHost: 127.0.0.1:" + port + "\r\n"), std::string::npos) << head;
  }
}

TEST(Healthcheck, StartRunsItWithTheResolvedListenAddress) {
  Responder server(200);
  std::vector<std::string> args = {"pelora-backup", "-healthcheck"};
  // The stub's port is given only here. The request can arrive only if Start resolves the listen
  // address from the environment before running the check.
  auto env = [&](const std::string& name) {
    return name == "QB_BACKUP_LISTEN" ? "0.0.0.0:" + std::to_string(server.port()) : std::string();
  };
  std::ostringstream out, err;
  auto r = Start(args, env, out, err);
  // An int means the program is to exit with that status; otherwise the variant holds the settings
  // for a running service.
  ASSERT_TRUE(std::holds_alternative<int>(r));
  EXPECT_EQ(std::get<int>(r), 0) << err.str();
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST(Healthcheck, RefusedConnectionFails) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The zeroed port asks the kernel to choose one, and getsockname then reads which it was.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), len), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  ::close(fd);  // the port is free now: nobody listens there
  const std::string port = std::to_string(ntohs(addr.sin_port));
  std::string err;
  EXPECT_EQ(check("127.0.0.1:" + port, &err), 1);
  EXPECT_TRUE(err.starts_with("健康检查失败: Get \"http://127.0.0.1:" + port + "/healthz\": ")) << err;
  EXPECT_TRUE(err.ends_with("\n"));
}

TEST(Healthcheck, SilentServerFailsAfterFiveSeconds) {
  // The kernel completes the handshake for the listening socket; nobody ever
  // reads the request or answers, as with a hung service.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), len), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string port = std::to_string(ntohs(addr.sin_port));

  std::string err;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(check("127.0.0.1:" + port, &err), 1);
  const auto took = std::chrono::steady_clock::now() - start;
  ::close(fd);
  // The lower bound leaves 100 ms for timer tolerance. The upper one would catch a limit applied
  // twice, which would take ten seconds.
  EXPECT_GE(took, std::chrono::milliseconds(4900));
  EXPECT_LT(took, std::chrono::seconds(7));
  EXPECT_TRUE(err.starts_with("健康检查失败: Get \"http://127.0.0.1:" + port + "/healthz\": ")) << err;
  EXPECT_NE(err.find("timed out"), std::string::npos) << err;
}

TEST(Healthcheck, UnusableAddressesExitTwo) {
  // No port separator, nothing at all, an empty port, IPv6 without brackets, brackets without a
  // port, text between bracket and colon, and unpaired brackets. These get 2, so a bad setting can
  // be told from a failed check.
  for (const char* listen : {"8899", "", "127.0.0.1:", "::1:80", "[::1]", "[::1]x:80", "a]:80", "[a:80"}) {
    std::string err;
    EXPECT_EQ(check(listen, &err), 2) << listen;
    EXPECT_EQ(err, "监听地址无效，无法做健康检查\n");
  }
}

TEST(HealthcheckURL, RewritesWildcardsAndBracketsIPv6) {
  // Only wildcard hosts are replaced. "[::1]" is a real address and keeps its brackets, without
  // which its colons could not be told from the one before the port. std::nullopt means that no
  // URL can be built.
  const struct {
    const char* listen;
    std::optional<std::string> want;
  } cases[] = {
      {"0.0.0.0:8899", "http://127.0.0.1:8899/healthz"},
      {":8899", "http://127.0.0.1:8899/healthz"},
      {"[::]:8899", "http://127.0.0.1:8899/healthz"},
      {"[::1]:9000", "http://[::1]:9000/healthz"},
      {"localhost:80", "http://localhost:80/healthz"},
      {"192.168.1.5:8899", "http://192.168.1.5:8899/healthz"},
      {"8899", std::nullopt},
      {"host:", std::nullopt},
      {"::1:80", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(healthcheckURL(c.listen), c.want) << c.listen;
}

}  // namespace
}  // namespace pelora::app
