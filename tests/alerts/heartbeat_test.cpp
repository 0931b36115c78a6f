// Heartbeat ping addresses: the suffix goes at the end of the path, before
// any query; slashes and fragments; what is refused.
#include "alerts/heartbeat.h"

#include <gtest/gtest.h>

#include <string>

namespace pelora::alerts {
namespace {

// Each row gives one configured address and the exact URL expected for each kind of ping.
// Surrounding whitespace and a fragment are dropped for all three, while the letter case of scheme
// and path is kept.
TEST(HeartbeatUrl, Table) {
  const struct {
    const char* address;
    const char* start;
    // The success ping adds no suffix, so trailing slashes stay: "/ping/abc//?x=1&y=2" comes back
    // unchanged, whereas start strips both slashes, appends "/start" and puts the query back
    // behind it.
    const char* success;
    const char* fail;
  } cases[] = {
      {"https://hc/ping/abc", "https://hc/ping/abc/start", "https://hc/ping/abc", "https://hc/ping/abc/fail"},
      {"https://hc/ping/abc/", "https://hc/ping/abc/start", "https://hc/ping/abc/", "https://hc/ping/abc/fail"},
      {"https://hc/ping/abc?x=1", "https://hc/ping/abc/start?x=1", "https://hc/ping/abc?x=1",
       "https://hc/ping/abc/fail?x=1"},
      {"https://hc/ping/abc//?x=1&y=2", "https://hc/ping/abc/start?x=1&y=2", "https://hc/ping/abc//?x=1&y=2",
       "https://hc/ping/abc/fail?x=1&y=2"},
      // A slash inside the query is the query's own.
      {"https://hc/p/abc?next=/x/", "https://hc/p/abc/start?next=/x/", "https://hc/p/abc?next=/x/",
       "https://hc/p/abc/fail?next=/x/"},
      {"https://hc/ping/abc#top", "https://hc/ping/abc/start", "https://hc/ping/abc", "https://hc/ping/abc/fail"},
      {"https://hc", "https://hc/start", "https://hc", "https://hc/fail"},
      {"https://hc/", "https://hc/start", "https://hc/", "https://hc/fail"},
      {"http://kuma:3001?token=t", "http://kuma:3001/start?token=t", "http://kuma:3001?token=t",
       "http://kuma:3001/fail?token=t"},
      {"  HTTPS://hc/Ping/ABC\n", "HTTPS://hc/Ping/ABC/start", "HTTPS://hc/Ping/ABC", "HTTPS://hc/Ping/ABC/fail"},
      {"http://user:pw@[::1]:8000/p", "http://user:pw@[::1]:8000/p/start", "http://user:pw@[::1]:8000/p",
       "http://user:pw@[::1]:8000/p/fail"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(heartbeatUrl(c.address, Ping::kStart), c.start) << c.address;
    EXPECT_EQ(heartbeatUrl(c.address, Ping::kSuccess), c.success) << c.address;
    EXPECT_EQ(heartbeatUrl(c.address, Ping::kFail), c.fail) << c.address;
  }
}

// Whitespace is refused only inside an address: the "\r\n" before "X: y" fails here, while the
// trailing "\n" in the table above is trimmed.
TEST(HeartbeatUrl, Refused) {
  const struct {
    const char* address;
    const char* want;
  } cases[] = {
      {"ftp://hc/ping/abc", "心跳地址必须以 http:// 或 https:// 开头"},
      {"hc/ping/abc", "心跳地址必须以 http:// 或 https:// 开头"},
      {"javascript:alert(1)", "心跳地址必须以 http:// 或 https:// 开头"},
      {"https://", "心跳地址缺少主机名"},
      {"https:///ping/abc", "心跳地址缺少主机名"},
      {"https://user@/ping", "心跳地址缺少主机名"},
      {"https://:443/ping", "心跳地址缺少主机名"},
      {"https://hc/ping/a b", "心跳地址不能包含空格或控制字符"},
      {"https://hc/ping/abc\r\nX: y", "心跳地址不能包含空格或控制字符"},
  };
  for (const auto& c : cases) {
    // The success ping must refuse too, although it appends nothing to the address.
    for (Ping p : {Ping::kStart, Ping::kSuccess, Ping::kFail}) {
      auto r = heartbeatUrl(c.address, p);
      // ASSERT ends the test here, because the lines below read r.error(), which needs a failed
      // result.
      ASSERT_FALSE(r) << c.address;
      EXPECT_EQ(r.error().Text(), c.want) << c.address;
      EXPECT_TRUE(r.error().Is(core::ErrInvalid));
    }
    // Validation must turn down the same addresses as building the URL; only the failure is
    // checked here, not its text.
    EXPECT_FALSE(ValidateHeartbeat(c.address)) << c.address;
  }
  // Blank input is valid and gives an empty string, yet heartbeatUrl fails on an empty address, so
  // a caller has to test for empty before it builds a ping.
  EXPECT_EQ(ValidateHeartbeat("  "), "") << "empty: no heartbeat";
  EXPECT_EQ(ValidateHeartbeat(" https://hc/p "), "https://hc/p");
  EXPECT_FALSE(heartbeatUrl("", Ping::kStart));
}

}  // namespace
}  // namespace pelora::alerts
