// The probe through a real SSH connection to the test sshd on loopback.
#include <gtest/gtest.h>

#include "bt/ssh.h"
#include "probe/probe.h"
#include "testutil.h"

namespace pelora::probe {
namespace {

using namespace std::chrono_literals;

TEST(DetectOverSSH, ProbesTheTestServer) {
  PELORA_REQUIRE_PEER("PELORA_TEST_SSH_PORT");
  bt::SSHTarget target;
  target.Host = *testutil::PeerEnv("PELORA_TEST_SSH_HOST");
  target.Port = std::stoi(*testutil::PeerEnv("PELORA_TEST_SSH_PORT"));
  target.User = *testutil::PeerEnv("PELORA_TEST_SSH_USER");
  target.Password = testutil::PeerEnv("PELORA_TEST_SSH_PASSWORD").value_or("");
  if (auto key = testutil::PeerEnv("PELORA_TEST_SSH_KEY")) target.PrivateKey = testutil::ReadFile(*key);

  auto ctx = core::Context::Background().WithTimeout(60s);
  auto conn = bt::DialSSH(ctx, 10s, target);
  ASSERT_TRUE(conn) << conn.error().Text();
  auto host = Detect(ctx, **conn);
  ASSERT_TRUE(host) << host.error().Text();

  // The server is this Debian machine, reached as the test login.
  EXPECT_EQ(host->OS.ID, "debian");
  EXPECT_EQ(host->OS.Family, "debian");
  EXPECT_FALSE(host->OS.Arch.empty());
  EXPECT_TRUE(host->Tools.GNUTar);
  EXPECT_TRUE(host->Tools.Nice);
  EXPECT_NE(std::find(host->WebRoots.begin(), host->WebRoots.end(), "/home"), host->WebRoots.end());
  // The test login's home has no public_html, and no panel is installed here.
  EXPECT_TRUE(host->Panels.empty());
  (void)(*conn)->Close();
}

}  // namespace
}  // namespace pelora::probe
