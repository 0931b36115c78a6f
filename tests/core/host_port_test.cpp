// Splitting and joining "host:port": every web caller reads remote
// addresses, Host headers and listen addresses through these two.

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "core/strings.h"

namespace pelora::core {
namespace {

// One row of the split table. The views point at string literals, which live as long as the
// program.
struct SplitCase {
  std::string_view name;
  std::string_view in;
  std::string_view host;  // when ok
  std::string_view port;
  std::string_view error;  // empty when the split succeeds
};

// The port is kept as text, so "http" and an empty port both pass. A host with colons needs
// brackets: "fe80::1:80" could be an address ending in 80 or one followed by port 80, so it is
// refused. Errors quote the whole input before the reason.
const SplitCase kSplitCases[] = {
    {"IPv4", "127.0.0.1:8899", "127.0.0.1", "8899", ""},
    {"Name", "backup.example:443", "backup.example", "443", ""},
    {"EveryInterface", ":8899", "", "8899", ""},
    {"ServiceName", "localhost:http", "localhost", "http", ""},
    {"EmptyPort", "host:", "host", "", ""},
    {"IPv6", "[::1]:8899", "::1", "8899", ""},
    {"IPv6WithZone", "[fe80::1%eth0]:80", "fe80::1%eth0", "80", ""},
    {"IPv6EmptyPort", "[::1]:", "::1", "", ""},
    {"BarePort", "8899", "", "", "address 8899: missing port in address"},
    {"Empty", "", "", "", "address : missing port in address"},
    {"BareIPv6InBrackets", "[::1]", "", "", "address [::1]: missing port in address"},
    {"BracketThenText", "[::1]x", "", "", "address [::1]x: missing port in address"},
    {"BareIPv6", "::1", "", "", "address ::1: too many colons in address"},
    {"IPv6WithoutBrackets", "fe80::1:80", "", "", "address fe80::1:80: too many colons in address"},
    {"TwoPorts", "[::1]:80:90", "", "", "address [::1]:80:90: too many colons in address"},
    {"UnclosedBracket", "[::1:80", "", "", "address [::1:80: missing ']' in address"},
    {"StrayOpen", "a[b:80", "", "", "address a[b:80: unexpected '[' in address"},
    {"OpenInsideBrackets", "[a[b]:80", "", "", "address [a[b]:80: unexpected '[' in address"},
    {"StrayClose", "a]b:80", "", "", "address a]b:80: unexpected ']' in address"},
    {"CloseInPort", "[::1]:8]0", "", "", "address [::1]:8]0: unexpected ']' in address"},
};

// Holds no state; it exists to bind the test body to the table.
class SplitHostPortTest : public ::testing::TestWithParam<SplitCase> {};

TEST_P(SplitHostPortTest, SplitsLikeGo) {
  const SplitCase& c = GetParam();
  auto got = SplitHostPort(c.in);
  if (c.error.empty()) {
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(got->host, c.host);
    EXPECT_EQ(got->port, c.port);
    // Joining gives back the address it came from.
    EXPECT_EQ(JoinHostPort(got->host, got->port), c.in);
  } else {
    // The message is evaluated only when the split succeeded against expectation, so reading host
    // and port here is valid.
    ASSERT_FALSE(got) << got->host << " | " << got->port;
    EXPECT_EQ(got.error().Text(), c.error);
  }
}

// The row name becomes part of the test name, and GoogleTest accepts just letters, digits and
// underscores there. Names must also be unique within the table.
INSTANTIATE_TEST_SUITE_P(Cases, SplitHostPortTest, ::testing::ValuesIn(kSplitCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A colon in the host is what calls for brackets. The separating colon is written even when the
// host or the port is empty, so splitting the result gives the same parts back.
TEST(JoinHostPort, BracketsOnlyHostsWithAColon) {
  EXPECT_EQ(JoinHostPort("127.0.0.1", "80"), "127.0.0.1:80");
  EXPECT_EQ(JoinHostPort("", "80"), ":80");
  EXPECT_EQ(JoinHostPort("2001:db8::1", "443"), "[2001:db8::1]:443");
  EXPECT_EQ(JoinHostPort("localhost", ""), "localhost:");
}

}  // namespace
}  // namespace pelora::core
