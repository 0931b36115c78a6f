// Reading the listen address. Opening the socket (bind errors, a port in
// use) is covered in server_test.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "web/listen.h"

namespace pelora::web {
namespace {

// A row with an error text leaves the remaining expectations unread. The views point at string
// literals, so they stay valid for the whole program.
struct ListenCase {
  std::string_view name;
  std::string_view address;
  std::string_view host;  // when accepted
  bool everyInterface;
  std::uint16_t port;
  std::string_view service;
  std::string_view error;  // empty when accepted
};

const ListenCase kCases[] = {
    {"IPv4", "127.0.0.1:8899", "127.0.0.1", false, 8899, "", ""},
    {"BarePortMeansEveryInterface", ":8899", "", true, 8899, "", ""},
    {"IPv4Wildcard", "0.0.0.0:80", "0.0.0.0", true, 80, "", ""},
    {"IPv6Wildcard", "[::]:80", "::", true, 80, "", ""},
    {"IPv6Loopback", "[::1]:8899", "::1", false, 8899, "", ""},
    {"IPv6WithZone", "[fe80::1%eth0]:8899", "fe80::1%eth0", false, 8899, "", ""},
    {"HostName", "backup.lan:8899", "backup.lan", false, 8899, "", ""},
    {"AnyFreePort", "localhost:0", "localhost", false, 0, "", ""},
    {"EmptyPortIsAnyFreePort", "127.0.0.1:", "127.0.0.1", false, 0, "", ""},
    {"ServiceName", "127.0.0.1:http", "127.0.0.1", false, 0, "http", ""},
    // Past 65535 or signed: only a service of that name could match.
    {"PortTooLarge", ":70000", "", true, 0, "70000", ""},
    {"NegativePort", ":-1", "", true, 0, "-1", ""},
    {"PortAlone", "8899", "", false, 0, "", "listen tcp: address 8899: missing port in address"},
    {"HostAlone", "localhost", "", false, 0, "", "listen tcp: address localhost: missing port in address"},
    {"Empty", "", "", false, 0, "", "listen tcp: address : missing port in address"},
    {"IPv6InBracketsWithoutPort", "[::1]", "", false, 0, "", "listen tcp: address [::1]: missing port in address"},
    {"IPv6WithoutBrackets", "::1:8899", "", false, 0, "", "listen tcp: address ::1:8899: too many colons in address"},
    {"UnclosedBracket", "[::1:8899", "", false, 0, "", "listen tcp: address [::1:8899: missing ']' in address"},
};

class ParseListenAddressTest : public ::testing::TestWithParam<ListenCase> {};

TEST_P(ParseListenAddressTest, Reads) {
  const ListenCase& c = GetParam();
  auto got = ParseListenAddress(c.address);
  if (!c.error.empty()) {
    // Must stop here on an unexpected success, because the error is read next.
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), c.error);
    return;
  }
  // The fields below are reached through got, so a refusal has to end the test first.
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->host, c.host);
  EXPECT_EQ(got->everyInterface, c.everyInterface);
  EXPECT_EQ(got->port, c.port);
  EXPECT_EQ(got->service, c.service);
}

// The row names become part of the test names, so they must be unique and made of letters and
// digits; GoogleTest rejects a duplicate or a space.
INSTANTIATE_TEST_SUITE_P(Cases, ParseListenAddressTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Continues the PortTooLarge row: parsing ":70000" succeeds with the service "70000", and it is
// this lookup that turns it down. The message carries the name exactly as it was given.
TEST(LookupServicePort, UnknownNamesReadLikeGo) {
  EXPECT_EQ(LookupServicePort("no-such-service").error().Text(), "listen tcp: lookup tcp/no-such-service: unknown port");
  EXPECT_EQ(LookupServicePort("70000").error().Text(), "listen tcp: lookup tcp/70000: unknown port");
}

}  // namespace
}  // namespace pelora::web
