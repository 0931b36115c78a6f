// The address guard: address classes and URL checks as tables, and the
// guarded client against local receivers. Loopback is refused by design, so
// the client reaches the receivers through its allow-private mode and a
// resolver seam that names them; the guarded mode is shown refusing before
// any connection is made.
#include "netguard/netguard.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "http_stub.h"
#include "testutil.h"

namespace pelora::netguard {
namespace {

using namespace std::chrono_literals;

struct AddressCase {
  const char* address;
  bool isPublic;
};

TEST(IsPublic, Table) {
  const AddressCase cases[] = {
      {"8.8.8.8", true},
      {"2606:4700::1", true},
      {"::ffff:8.8.8.8", true},
      {"172.15.255.255", true},
      {"172.32.0.1", true},
      {"100.63.255.255", true},
      {"100.128.0.0", true},
      {"198.17.255.255", true},
      {"198.20.0.0", true},
      {"223.255.255.255", true},
      {"2001:db9::1", true},
      {"100.64.0.1", false},
      {"192.0.2.10", false},
      {"198.19.255.255", false},
      {"240.0.0.1", false},
      {"255.255.255.255", false},
      {"2001:db8::1", false},
      {"::ffff:10.0.0.1", false},
      {"::ffff:127.0.0.1", false},
      {"fe80::1", false},
      {"fe80::1%eth0", false},
      {"ff01::1", false},
      {"ff02::1", false},
      {"ff0e::1", false},
      {"0.1.2.3", false},
      {"0.0.0.0", false},
      {"::", false},
      {"127.0.0.1", false},
      {"127.255.0.1", false},
      {"::1", false},
      {"10.0.0.5", false},
      {"172.16.0.1", false},
      {"172.31.255.255", false},
      {"192.168.1.1", false},
      {"fc00::1", false},
      {"fd12:3456::1", false},
      {"169.254.169.254", false},
      {"224.0.0.1", false},
      {"239.255.255.250", false},
      {"192.0.0.8", false},
      {"198.51.100.7", false},
      {"203.0.113.1", false},
      {"", false},
      {"example.com", false},
      {"1.2.3", false},
      {"01.2.3.4", false},
      {"1.2.3.256", false},
      // NAT64: the IPv4 address inside is reached through the translator.
      {"64:ff9b::8.8.8.8", false},
      {"64:ff9b::a9fe:a9fe", false},
      {"64:ff9b:1::808:808", false},
      {"64:ff9b:1:ffff:ffff::1", false},
      {"64:ff9b::1:0:0:1", true},  // outside the /96
      {"64:ff9b:2::1", true},      // outside the local-use /48
  };
  for (const auto& c : cases) EXPECT_EQ(IsPublic(c.address), c.isPublic) << c.address;
}

// What even the allow-private mode (the webhook receivers) never reaches.
TEST(IsLinkLocalOrMetadata, Table) {
  // In hex 169.254 is a9fe, so a9fe:a9fe is the metadata address. Prefixes shorter than /96 keep
  // byte 8 of the IPv6 address zero and the IPv4 bytes run around it: after the /48 come a9fe,
  // then 00a9, then fe00. The false rows mark the limits: febf::1 is still link-local but fec0::1
  // is not, and fd00:ec2::253 shows that only the exact neighbour is refused.
  const struct {
    const char* address;
    bool refused;
  } cases[] = {
      {"169.254.169.254", true},
      {"169.254.0.1", true},
      {"::ffff:169.254.169.254", true},
      {"fe80::1", true},
      {"fe80::1%eth0", true},
      {"febf::1", true},
      {"fd00:ec2::254", true},
      {"100.100.100.200", true},
      // The metadata addresses inside NAT64, in the well-known prefix and in
      // a local-use prefix of each length.
      {"64:ff9b::169.254.169.254", true},
      {"64:ff9b::100.100.100.200", true},
      {"64:ff9b:1:a9fe:a9:fe00::", true},    // /48
      {"64:ff9b:1:a9:fe:a9fe::", true},      // /56
      {"64:ff9b:1:0:a9:fea9:fe00:0", true},  // /64
      {"64:ff9b:1::a9fe:a9fe", true},        // /96
      // A receiver on this machine or the local network is allowed.
      {"127.0.0.1", false},
      {"::1", false},
      {"10.0.0.5", false},
      {"192.168.1.1", false},
      {"100.64.0.1", false},
      {"fd12:3456::1", false},
      {"fd00:ec2::253", false},
      {"100.100.100.201", false},
      {"fec0::1", false},
      {"8.8.8.8", false},
      {"64:ff9b::8.8.8.8", false},
      {"64:ff9b::10.0.0.5", false},
  };
  for (const auto& c : cases) {
    const auto ip = ParseIP(c.address);
    // Parsing must succeed before the dereference below, also for the address with a zone,
    // "fe80::1%eth0". A failure here ends the whole test, not just the row.
    ASSERT_TRUE(ip) << c.address;
    EXPECT_EQ(IsLinkLocalOrMetadata(*ip), c.refused) << c.address;
  }
}

// The defaults let refused rows give only the URL and its error; host and port are compared only
// for accepted ones.
struct ValidateCase {
  const char* url;
  const char* error;  // empty: accepted
  const char* host = "";
  int port = 0;
};

TEST(Validate, Table) {
  const ValidateCase cases[] = {
      {" https://updates.example.com/releases.json ", "", "updates.example.com", 443},
      {"HTTP://Example.com:8080/x?y#z", "", "Example.com", 8080},
      {"http://8.8.8.8/feed", "", "8.8.8.8", 80},
      {"https://[2606:4700::1]/", "", "2606:4700::1", 443},
      {"https://internal.example.com/", "", "internal.example.com", 443},  // judged when connecting
      {"ftp://example.com/feed", "地址只支持 http:// 或 https://"},
      {"example.com/feed", "地址只支持 http:// 或 https://"},
      {"javascript:alert(1)", "地址只支持 http:// 或 https://"},
      {"", "地址只支持 http:// 或 https://"},
      {"://example.com", "地址格式不正确"},
      {"http://exa mple.com/", "地址格式不正确"},
      {"http://example.com:99999/", "地址格式不正确"},
      {"http://example.com/\nHost: x", "地址格式不正确"},
      {"http://user@example.com/", "地址不能包含用户名或密码"},
      {"http://user:pw@example.com/", "地址不能包含用户名或密码"},
      {"http://:pw@example.com/", "地址不能包含用户名或密码"},
      {"http://@example.com/", "地址不能包含用户名或密码"},
      {"http:///feed", "地址缺少主机名"},
      {"http:/example.com/feed", "地址缺少主机名"},
      {"http:example.com", "地址缺少主机名"},
      {"http://127.0.0.1/", "目标地址不是公网地址，已拒绝连接"},
      {"http://[::1]:8080/", "目标地址不是公网地址，已拒绝连接"},
      {"http://[::ffff:192.168.0.1]/", "目标地址不是公网地址，已拒绝连接"},
      {"http://[fe80::1%25eth0]/", "目标地址不是公网地址，已拒绝连接"},
      {"http://10.0.0.5:8080/feed", "目标地址不是公网地址，已拒绝连接"},
      // Other spellings of loopback that some resolvers accept.
      {"http://2130706433/", "目标地址不是公网地址，已拒绝连接"},
      {"http://0x7f.1/", "目标地址不是公网地址，已拒绝连接"},
      {"http://127.1/", "目标地址不是公网地址，已拒绝连接"},
  };
  for (const auto& c : cases) {
    auto url = Validate(c.url);
    // Going through std::string compares the text; comparing the char pointers would not.
    if (std::string(c.error).empty()) {
      ASSERT_TRUE(url) << c.url << ": " << url.error().Text();
      EXPECT_EQ(url->host, c.host) << c.url;
      EXPECT_EQ(url->port, c.port) << c.url;
    } else {
      ASSERT_FALSE(url) << c.url;
      EXPECT_EQ(url.error().Text(), c.error) << c.url;
    }
  }
  // The error also carries an identity, so callers can test for ErrNotPublic without matching the
  // message.
  EXPECT_TRUE(Validate("http://127.0.0.1/").error().Is(ErrNotPublic));
  // Without the public check, a private literal parses.
  EXPECT_TRUE(ParseURL("http://127.0.0.1:1/x"));
}

// ---- the client ----

Resolver fixed(std::map<std::string, std::vector<std::string>> names) {
  // The lambda owns the map, so the resolver can outlive the call that made it. A name listed with
  // no addresses succeeds with an empty list, while an unlisted name fails; the client reports the
  // two differently. Listed addresses must be valid literals, because the parse result is
  // dereferenced directly.
  return [names = std::move(names)](const core::Context&, const std::string& host) -> core::Result<std::vector<IP>> {
    auto it = names.find(host);
    if (it == names.end()) return core::Fail(core::Error("no such host"));
    std::vector<IP> ips;
    for (const auto& a : it->second) ips.push_back(*ParseIP(a));
    return ips;
  };
}

// googletest builds a new fixture for each test, so the stub's request log and connection count
// start afresh and can be compared with exact numbers.
class ClientTest : public ::testing::Test {
 protected:
  testutil::HttpStub stub;
  // "receiver.test" is the stub; the system resolver knows no such name,
  // so reaching the stub proves the connection went to the pinned address.
  std::string at(const std::string& path) const { return "http://receiver.test:" + std::to_string(stub.Port()) + path; }
  // Allows private addresses because the stub is on loopback. Names other than receiver.test fail
  // to resolve. Tests that need one more setting copy Options() from this client and build
  // another.
  Client local(std::chrono::milliseconds timeout = 5s) const {
    ClientOptions o;
    o.timeout = timeout;
    o.allowPrivate = true;
    o.resolve = fixed({{"receiver.test", {"127.0.0.1"}}});
    return Client(o);
  }
  // The target goes into the Location header as given, so it may be absolute or relative. The
  // handler captures copies because it runs later, when a request arrives.
  void redirect(const std::string& from, const std::string& to, int status = 302) {
    stub.On(from, [to, status](const testutil::HttpRequest&, testutil::HttpConn& c) {
      c.Head(status, 0, "Location: " + to + "\r\n");
    });
  }
  // Uses a context that nobody cancels and leaves the other request fields at their defaults;
  // tests that need a method, a body or a cap build the Request themselves.
  static core::Result<Response> get(const Client& c, const std::string& url) {
    Request r;
    r.url = url;
    return c.Do(core::Context::Background(), r);
  }
};

// The chain /r1, /r2, /r3 takes two hops and succeeds. Turning /r3 into a redirect makes /r4 the
// third hop, which is one too many.
TEST_F(ClientTest, FollowsTwoRedirectsAndRefusesTheThird) {
  redirect("/r1", at("/r2"));
  redirect("/r2", "/r3");  // relative to the current address
  stub.OnReply("/r3", 200, "after two");
  auto two = get(local(), at("/r1"));
  ASSERT_TRUE(two) << two.error().Text();
  EXPECT_EQ(two->status, 200);
  EXPECT_EQ(two->body, "after two");

  // Registering /r3 again has to replace its earlier 200 reply, or the second request would
  // succeed as the first did.
  redirect("/r3", at("/r4"));
  stub.OnReply("/r4", 200, "never");
  auto three = get(local(), at("/r1"));
  ASSERT_FALSE(three);
  EXPECT_EQ(three.error().Text(), "重定向次数过多");
  // The log shows that the limit applies before the next request is sent, not after its answer has
  // come back.
  for (const auto& r : stub.Requests()) EXPECT_NE(r.path, "/r4");
}

// The allow-private mode covers a loopback literal in the caller's own URL, but not one in a
// Location header. A redirect to receiver.test does pass, although it resolves to the same
// address: the redirect check looks at the host as written, and resolved addresses are judged
// later under the client's mode.
TEST_F(ClientTest, RedirectTargetsPassTheAddressCheckEvenWhenPrivateIsAllowed) {
  const std::string literal = "http://127.0.0.1:" + std::to_string(stub.Port()) + "/inside";
  stub.OnReply("/inside", 200, "should not be reached");
  const struct {
    const char* target;
    std::string expected;
  } cases[] = {
      {"loopback", "目标地址不是公网地址，已拒绝连接"},
      {"ftp", "地址只支持 http:// 或 https://"},
  };
  redirect("/to-loopback", literal);
  redirect("/to-ftp", "ftp://receiver.test/file");
  for (const auto& c : cases) {
    auto res = get(local(), at(std::string("/to-") + c.target));
    ASSERT_FALSE(res) << c.target;
    EXPECT_EQ(res.error().Text(), c.expected) << c.target;
  }
  for (const auto& r : stub.Requests()) EXPECT_NE(r.path, "/inside");
}

// After a 303 the body and its Content-Type must go together, since a GET without a body has
// nothing for the header to describe. A 307 repeats the method and body unchanged.
TEST_F(ClientTest, SeeOtherTurnsAPostIntoAGetWhileTemporaryKeepsIt) {
  redirect("/see-other", at("/landing"), 303);
  redirect("/temporary", at("/landing"), 307);
  stub.OnReply("/landing", 200, "ok");
  for (const char* path : {"/see-other", "/temporary"}) {
    Request r;
    r.method = "POST";
    r.url = at(path);
    r.headers = {"Content-Type: application/json"};
    r.body = R"({"a":1})";
    ASSERT_TRUE(local().Do(core::Context::Background(), r)) << path;
  }
  const auto reqs = stub.Requests();
  // Each POST causes two requests, so the log reads /see-other, /landing, /temporary, /landing,
  // and indexes 1 and 3 are the landings. The size is asserted first because the lines below index
  // into the list.
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[1].method, "GET");
  EXPECT_EQ(reqs[1].body, "");
  EXPECT_EQ(reqs[1].Header("content-type"), "");
  EXPECT_EQ(reqs[3].method, "POST");
  EXPECT_EQ(reqs[3].body, R"({"a":1})");
}

// The stub sends 307200 bytes against a cap of 262144. Going over the cap is not an error: the
// call succeeds, keeps exactly the cap's worth and sets truncated.
TEST_F(ClientTest, CutsABodyOverTheCap) {
  stub.OnReply("/big", 200, std::string(300 * 1024, 'x'));
  Request r;
  r.url = at("/big");
  r.maxBody = 256 * 1024;
  auto res = local().Do(core::Context::Background(), r);
  ASSERT_TRUE(res) << res.error().Text();
  EXPECT_TRUE(res->truncated);
  EXPECT_EQ(res->body.size(), 256u * 1024);
}

// Covers three separate ways to end a request: the total timeout, the TLS limit and the caller's
// context. The elapsed-time checks show that the client gave up by itself and did not wait for the
// server.
TEST_F(ClientTest, TimeLimits) {
  stub.On("/slow", [this](const testutil::HttpRequest&, testutil::HttpConn& c) {
    // Waits up to 100 * 20 ms = 2 s, longer than the 1500 ms allowed below, so a client that
    // ignored its timeout would fail. The short sleeps let the handler notice a stopping stub
    // early.
    for (int i = 0; i < 100 && !stub.Stopping(); ++i) std::this_thread::sleep_for(20ms);
    c.Reply(200, "late");
  });
  auto start = std::chrono::steady_clock::now();
  auto slow = get(local(300ms), at("/slow"));
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().Text(), "请求超时");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);

  // A server that accepts but never answers the TLS greeting.
  testutil::SilentPort silent;
  // The total timeout stays at 5 s, so the 300 ms TLS limit is the one that runs out first and
  // gives the error its distinct text.
  ClientOptions o = local().Options();
  o.tlsLimit = 300ms;
  start = std::chrono::steady_clock::now();
  auto tls = get(Client(o), "https://receiver.test:" + std::to_string(silent.port()) + "/");
  ASSERT_FALSE(tls);
  EXPECT_EQ(tls.error().Text(), "TLS 握手超时");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2500ms);

  // The caller's context ends the request too.
  core::Context ctx = core::Context::Background();
  // Do blocks this thread, so the cancellation has to come from another one. At 100 ms it falls
  // well before both the 5 s timeout and the handler's late reply.
  std::thread cancel([&] {
    std::this_thread::sleep_for(100ms);
    ctx.Cancel();
  });
  Request r;
  r.url = at("/slow");
  auto canceled = local().Do(ctx, r);
  // Joins before the assertions: a failed ASSERT returns from the test, and destroying a thread
  // that is still joinable terminates the program.
  cancel.join();
  ASSERT_FALSE(canceled);
  EXPECT_TRUE(canceled.error().Is(core::ErrCanceled)) << canceled.error().Text();
}

TEST_F(ClientTest, GuardedModeJudgesEveryResolvedAddressBeforeConnecting) {
  const struct {
    const char* name;
    std::vector<std::string> addresses;
    std::string expected;
  } cases[] = {
      {"private.test", {"10.0.0.5"}, "目标地址不是公网地址，已拒绝连接"},
      {"mixed.test", {"8.8.8.8", "10.0.0.5"}, "目标地址不是公网地址，已拒绝连接"},
      {"mapped.test", {"::ffff:127.0.0.1"}, "目标地址不是公网地址，已拒绝连接"},
      {"local.test", {"127.0.0.1"}, "目标地址不是公网地址，已拒绝连接"},
      {"nat64.test", {"64:ff9b::8.8.8.8"}, "目标地址不是公网地址，已拒绝连接"},
      {"empty.test", {}, "域名没有解析到任何地址"},
      {"unknown.test", {}, "解析域名失败: no such host"},
  };
  std::map<std::string, std::vector<std::string>> names;
  for (const auto& c : cases) {
    // Leaving unknown.test out of the map makes the lookup itself fail, whereas empty.test is
    // listed and resolves to nothing.
    if (std::string(c.name) != "unknown.test") names[c.name] = c.addresses;
  }
  ClientOptions o;
  o.timeout = 5s;
  // allowPrivate is left at its default, which is the guarded mode under test.
  o.resolve = fixed(names);
  const Client guarded(o);
  for (const auto& c : cases) {
    auto res = get(guarded, "http://" + std::string(c.name) + ":" + std::to_string(stub.Port()) + "/");
    ASSERT_FALSE(res) << c.name;
    EXPECT_EQ(res.error().Text(), c.expected) << c.name;
  }
  // A literal is refused as written, without a lookup.
  auto literal = get(guarded, "http://127.0.0.1:" + std::to_string(stub.Port()) + "/");
  ASSERT_FALSE(literal);
  EXPECT_TRUE(literal.error().Is(ErrNotPublic));
  EXPECT_EQ(stub.Connections(), 0);
}

TEST_F(ClientTest, AllowPrivateStillRefusesLinkLocalAndMetadata) {
  const std::string port = std::to_string(stub.Port());
  ClientOptions o = local().Options();
  // In mixed.test the allowed loopback address comes first and the link-local one second, so
  // stopping at the first acceptable address would let the name through.
  o.resolve = fixed({
      {"receiver.test", {"127.0.0.1"}},
      {"metadata.test", {"169.254.169.254"}},
      {"mixed.test", {"127.0.0.1", "fe80::1"}},
      {"aws6.test", {"fd00:ec2::254"}},
      {"nat64.test", {"64:ff9b::a9fe:a9fe"}},
  });
  const Client client(o);
  for (const std::string host : {"169.254.169.254", "[fe80::1]", "[fd00:ec2::254]", "100.100.100.200",
                                 "[64:ff9b::a9fe:a9fe]", "metadata.test", "mixed.test", "aws6.test", "nat64.test"}) {
    auto res = get(client, "http://" + host + ":" + port + "/");
    ASSERT_FALSE(res) << host;
    EXPECT_TRUE(res.error().Is(ErrLinkLocal)) << host << ": " << res.error().Text();
  }
  // This has to come before the requests below, which do connect to the stub.
  EXPECT_EQ(stub.Connections(), 0);
  // Loopback, as written or as a name's address, is still reached.
  stub.OnReply("/", 200, "here");
  for (const std::string host : {"127.0.0.1", "receiver.test"}) {
    auto res = get(client, "http://" + host + ":" + port + "/");
    ASSERT_TRUE(res) << host << ": " << res.error().Text();
    EXPECT_EQ(res->body, "here");
  }
}

TEST_F(ClientTest, ShortErrorsNameTheFailureNotTheAddress) {
  // The handler returns without writing, so the connection closes with no reply at all; the next
  // one answers with bytes that are not an HTTP status line.
  stub.On("/hang-up", [](const testutil::HttpRequest&, testutil::HttpConn&) {});
  stub.On("/not-http", [](const testutil::HttpRequest&, testutil::HttpConn& c) { c.Write("SSH-2.0-OpenSSH\r\n"); });
  // The refused connection depends on nothing listening on this port when the requests are made.
  const int closed = testutil::FreePort();
  ClientOptions o = local().Options();
  o.shortErrors = true;
  const Client client(o);
  const struct {
    std::string url;
    const char* expected;
  } cases[] = {
      {"http://127.0.0.1:" + std::to_string(closed) + "/", "连接被拒绝"},
      {at("/hang-up"), "对方没有回复就断开了连接"},
      {at("/not-http"), "对方的回复不是 HTTP"},
      {"http://unknown.test/", "无法解析主机名"},
  };
  // Exact comparison shows that the short texts contain no host, port or transport detail. The
  // resolver's "no such host" is dropped too, though the guarded client above, without this
  // option, passes it on.
  for (const auto& c : cases) {
    auto res = get(client, c.url);
    ASSERT_FALSE(res) << c.url;
    EXPECT_EQ(res.error().Text(), c.expected) << c.url;
  }
  // Without the option, the transport's own text is kept.
  auto plain = get(local(), "http://127.0.0.1:" + std::to_string(closed) + "/");
  ASSERT_FALSE(plain);
  // Looks only for the port number, since the rest of the wording belongs to the transport.
  EXPECT_NE(plain.error().Text().find(std::to_string(closed)), std::string::npos) << plain.error().Text();
}

// With following turned off, a 302 is a successful result for the caller to interpret. The single
// connection is the one that fetched /moved.
TEST_F(ClientTest, RedirectIsTheAnswerWhenNotFollowed) {
  redirect("/moved", at("/landing"));
  stub.OnReply("/landing", 200, "never");
  ClientOptions o = local().Options();
  o.followRedirects = false;
  auto res = get(Client(o), at("/moved"));
  ASSERT_TRUE(res) << res.error().Text();
  EXPECT_EQ(res->status, 302);
  EXPECT_EQ(stub.Connections(), 1);
}

}  // namespace
}  // namespace pelora::netguard
