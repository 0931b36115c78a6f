/*
 * Runs real HTTP transfers against a stub server in the same process and checks both ends: what
 * the client reports and what the server received. A test sets up an Easy through its setters,
 * calls Perform, which blocks until the transfer ends, and then reads status, body, headers and
 * code from the same object. Where a stop on this side is checked for its code, Code stays
 * CURLE_OK and the returned error tells why. Stub counters run on for the life of a stub, so loops
 * that share one compare against running totals.
 */
#include "curl/easy.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

#include "http_stub.h"

namespace pelora::curl {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// The path must bring its own leading slash, as nothing is put between it and the address.
std::string urlOf(const testutil::HttpStub& stub, const std::string& path) {
  return "http://" + stub.Address() + path;
}

// Answers "/" with a head and one chunk of a long body, then nothing more
// until the stub goes away.
void stall(testutil::HttpStub& stub, std::string chunk) {
  // The handler outlives this call, so it holds its own copy of `chunk`. The stub is held by
  // reference and asked for Stopping, without which the handler would loop on while the stub is
  // being torn down.
  stub.On("/", [&stub, chunk](const testutil::HttpRequest&, testutil::HttpConn& c) {
    // Announces 1 MiB, far more than is sent, so the client has to keep waiting for the rest.
    c.Head(200, 1 << 20);
    c.Write(chunk);
    while (!stub.Stopping()) std::this_thread::sleep_for(milliseconds(10));
  });
}

TEST(Easy, BodyCap) {
  const std::string body(1000, 'x');
  // `body` is declared before the stub and so outlives it, which the handler's reference depends
  // on.
  testutil::HttpStub stub([&body](const testutil::HttpRequest&, testutil::HttpConn& c) { c.Reply(200, body); });
  // A body of exactly the cap fits. One byte more either fails the transfer or is cut off,
  // depending on the overflow mode; a cut body counts as success and shows in Truncated.
  const struct {
    const char* name;
    std::size_t cap;
    Overflow overflow;
    const char* err;  // empty: success
    std::size_t kept;
    bool truncated;
  } cases[] = {
      {"fits exactly", 1000, Overflow::kFail, "", 1000, false},
      {"too long fails", 999, Overflow::kFail, "响应内容超过 999 字节的上限", 999, false},
      {"too long truncates", 10, Overflow::kTruncate, "", 10, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Easy easy;
    easy.SetURL(urlOf(stub, "/"));
    easy.CollectBody(c.cap, c.overflow);
    const core::Status done = easy.Perform(core::Context::Background());
    if (*c.err == '\0') {
      ASSERT_TRUE(done) << done.error().Text();
      EXPECT_EQ(easy.Status(), 200);
    } else {
      ASSERT_FALSE(done);
      EXPECT_EQ(done.error().Text(), c.err);
      EXPECT_EQ(easy.Code(), CURLE_OK);  // ended on this side, not by the transport
    }
    // What fitted under the cap stays readable even when the transfer failed: with a cap of 999
    // the first 999 of 1000 bytes are there.
    EXPECT_EQ(easy.Body(), body.substr(0, c.kept));
    EXPECT_EQ(easy.Truncated(), c.truncated);
  }
}

TEST(Easy, ContextEndsTheTransfer) {
  testutil::HttpStub stub;
  stall(stub, "partial");
  {
    const core::Context ctx = core::Context::Background();
    ctx.Cancel();
    Easy easy;
    easy.SetURL(urlOf(stub, "/"));
    const core::Status done = easy.Perform(ctx);
    ASSERT_FALSE(done);
    EXPECT_TRUE(done.error().Is(core::ErrCanceled));
    EXPECT_EQ(stub.Connections(), 0) << "an ended context sends nothing";
  }
  {
    const core::Context ctx = core::Context::Background();
    // Copies of a Context share one state, so cancelling the thread's copy ends the transfer that
    // uses the original. The 200 ms give the first chunk time to arrive, and the jthread joins
    // itself at the end of the block.
    std::jthread canceller([ctx] {
      std::this_thread::sleep_for(milliseconds(200));
      ctx.Cancel();
    });
    Easy easy;
    easy.SetURL(urlOf(stub, "/"));
    const auto start = Clock::now();
    const core::Status done = easy.Perform(ctx);
    ASSERT_FALSE(done);
    EXPECT_TRUE(done.error().Is(core::ErrCanceled)) << done.error().Text();
    // The wait is woken at once, not at the next 1 s tick.
    EXPECT_LT(Clock::now() - start, milliseconds(800));
    // Bytes received before the cancel are kept.
    EXPECT_EQ(easy.Body(), "partial");
  }
}

TEST(Easy, RefusesOtherSchemes) {
  testutil::HttpStub stub;
  // The network addresses point at the stub, so an attempt to connect would show in its count. The
  // file address names something a Linux host normally has, so an empty body there speaks for a
  // refused scheme and not a missing file.
  for (const std::string& url : {std::string("file:///etc/hostname"), "ftp://" + stub.Address() + "/",
                                "gopher://" + stub.Address() + "/", "dict://" + stub.Address() + "/"}) {
    SCOPED_TRACE(url);
    Easy easy;
    easy.SetURL(url);
    const core::Status done = easy.Perform(core::Context::Background());
    ASSERT_FALSE(done);
    EXPECT_EQ(easy.Code(), CURLE_UNSUPPORTED_PROTOCOL);
    EXPECT_TRUE(easy.Body().empty());
  }
  EXPECT_EQ(stub.Connections(), 0);
}

TEST(Easy, RedirectIsTheAnswer) {
  testutil::HttpStub stub;
  stub.On("/from", [](const testutil::HttpRequest&, testutil::HttpConn& c) {
    c.Head(302, 0, "Location: /to\r\n");
  });
  // "/to" has a real answer so that following the redirect would be visible, as status 200 and a
  // second request.
  stub.OnReply("/to", 200, "followed");
  Easy easy;
  easy.SetURL(urlOf(stub, "/from"));
  ASSERT_TRUE(easy.Perform(core::Context::Background()));
  EXPECT_EQ(easy.Status(), 302);
  // The server sent just "/to"; RedirectURL gives it resolved against the address of the request.
  EXPECT_EQ(easy.RedirectURL(), urlOf(stub, "/to"));
  ASSERT_EQ(stub.Requests().size(), 1u);
  EXPECT_EQ(stub.Requests()[0].path, "/from");
}

// Every way this side can end a transfer returns its own error untouched,
// with no transport code.
TEST(Easy, StopsOnThisSideKeepTheirError) {
  testutil::HttpStub stub;
  stall(stub, "chunk");
  const core::Error why("停下");
  const struct {
    const char* name;
    // A plain function pointer is enough, as the setup lambdas capture nothing and get what they
    // need as arguments.
    void (*set)(Easy&, const core::Error&);
    const char* expected;
    int connections;  // how many connections the server saw
  } cases[] = {
      {"connect guard",
       [](Easy& e, const core::Error& err) {
         // The guard is asked before a connection is made, which is why the server sees none in
         // this case.
         e.SetConnectGuard([err](const sockaddr*) -> std::optional<core::Error> { return err; });
       },
       "停下", 0},
      {"body receiver",
       [](Easy& e, const core::Error& err) {
         e.StreamBody([err](std::string_view) -> core::Result<Flow> { return core::Fail(err); });
       },
       "停下", 1},
      {"watch",
       [](Easy& e, const core::Error& err) {
         e.SetWatch(milliseconds(20), [&e, err]() -> std::optional<core::Error> {
           // Waiting for the headers makes the outcome certain: the connection exists by then, so
           // the count of 1 does not depend on timing.
           if (e.HeadersDone()) return err;
           return std::nullopt;
         });
       },
       "停下", 1},
      {"receiver throws",
       [](Easy& e, const core::Error&) {
         // An exception must not unwind through libcurl's C frames, so it has to be caught at the
         // callback and comes back as an error with its text behind a prefix.
         e.StreamBody([](std::string_view) -> core::Result<Flow> { throw std::runtime_error("停下"); });
       },
       "内部错误: 停下", 1},
  };
  // The stub counts connections over all cases, so the expected totals are 0, 1, 2 and 3.
  int seen = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Easy easy;
    easy.SetURL(urlOf(stub, "/"));
    c.set(easy, why);
    const auto start = Clock::now();
    const core::Status done = easy.Perform(core::Context::Background());
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().Text(), c.expected);
    EXPECT_EQ(easy.Code(), CURLE_OK);
    EXPECT_LT(Clock::now() - start, milliseconds(2000));
    seen += c.connections;
    EXPECT_EQ(stub.Connections(), seen);
  }
}

TEST(Easy, HeadCheckAndQuietStops) {
  testutil::HttpStub stub([](const testutil::HttpRequest&, testutil::HttpConn& c) { c.Reply(404, "not here"); });
  Easy easy;
  easy.SetURL(urlOf(stub, "/"));
  std::string streamed;
  easy.StreamBody([&streamed](std::string_view chunk) -> core::Result<Flow> {
    streamed.append(chunk);
    return Flow::kMore;
  });
  // Returning false ends the transfer once the head is in. Perform still reports success, so a
  // caller has to look at Status to tell a refused head from a complete answer.
  easy.SetHeadCheck([](long status) { return status == 200; });
  ASSERT_TRUE(easy.Perform(core::Context::Background()));
  EXPECT_TRUE(easy.HeadersDone());
  EXPECT_EQ(easy.Status(), 404);
  EXPECT_EQ(streamed, "") << "a refused head reads none of the body";
}

TEST(Easy, SendsMethodHeadersAndBody) {
  testutil::HttpStub stub([](const testutil::HttpRequest&, testutil::HttpConn& c) { c.Reply(200, "ok"); });
  const struct {
    const char* method;
    const char* body;
    const char* wantBody;
  } cases[] = {{"POST", "a=1", "a=1"}, {"POST", "", ""}, {"PUT", "x", "x"}, {"GET", "", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    Easy easy;
    easy.SetURL(urlOf(stub, "/m"));
    easy.SetMethod(c.method);
    easy.SetBody(c.body);
    easy.AddHeader("X-Test: 1");
    ASSERT_TRUE(easy.Perform(core::Context::Background()));
    const testutil::HttpRequest req = stub.Requests().back();
    EXPECT_EQ(req.method, c.method);
    EXPECT_EQ(req.body, c.wantBody);
    // Header names are matched without regard to case: sent as "X-Test", found as "x-test".
    EXPECT_EQ(req.Header("x-test"), "1");
    // An absent header reads as an empty string. libcurl can add "Expect: 100-continue" to uploads
    // on its own, and that would make it wait for the server before sending the body.
    EXPECT_EQ(req.Header("expect"), "");
    EXPECT_EQ(easy.Body(), "ok");
  }
}

// A body from a source goes out as it is read, whole, with its length
// announced (never chunked); a source that fails or runs dry ends the
// transfer with its own error and nothing on the server counts it whole.
TEST(Easy, BodySource) {
  testutil::HttpStub stub([](const testutil::HttpRequest&, testutil::HttpConn& c) {
    // The repeated header differs in case and value, to show that the lookup ignores case and
    // returns the first value.
    c.Head(200, 2, "ETag: \"abc\"\r\nX-Twice: 1\r\nx-twice: 2\r\n");
    c.Write("ok");
  });
  std::string body(3 * 1000 * 1000 + 17, '\0');
  // The values repeat every 251 bytes, which does not divide the 40000-byte reads, so a block
  // lost, repeated or swapped changes the content.
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7 % 251);
  const auto length = static_cast<std::int64_t>(body.size());
  const core::Error broken("读取失败");
  const struct {
    const char* name;
    const char* method;
    std::size_t failAt;  // the source fails once this many bytes were given; 0: never
    bool runsDry;        // instead of failing, it ends early
    const char* err;
  } cases[] = {
      {"PUT whole", "PUT", 0, false, ""},
      {"POST whole", "POST", 0, false, ""},
      {"read fails midway", "PUT", 1000000, false, "读取失败"},
      {"read fails at once", "PUT", 1, false, "读取失败"},
      {"source ends early", "PUT", 1000000, true, "请求内容在 1000000 字节处提前结束"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The stub is shared by the cases, so the request count is compared with its value before this
    // one.
    const std::size_t before = stub.Requests().size();
    std::size_t offset = 0;
    Easy easy;
    easy.SetURL(urlOf(stub, "/up"));
    easy.SetMethod(c.method);
    easy.SetBodySource(
        [&](char* buf, std::size_t n) -> core::Result<std::size_t> {
          // Checked before each read. With 40000-byte reads a limit of 1000000 trips after 25 of
          // them, exactly at the figure in the expected message. A limit of 1 still lets the first
          // read through and fails the second.
          if (c.failAt != 0 && offset >= c.failAt) {
            // Zero bytes means the source has ended. The announced length is not reached yet, so
            // the transfer must fail rather than send a short body.
            if (c.runsDry) return 0;
            return core::Fail(broken);
          }
          // Short reads, as a file or pipe gives them.
          const std::size_t k = std::min({n, body.size() - offset, std::size_t{40000}});
          std::copy_n(body.data() + offset, k, buf);
          offset += k;
          return k;
        },
        length);
    const core::Status done = easy.Perform(core::Context::Background());
    if (*c.err == '\0') {
      ASSERT_TRUE(done) << done.error().Text();
      ASSERT_EQ(stub.Requests().size(), before + 1);
      const testutil::HttpRequest req = stub.Requests().back();
      EXPECT_EQ(req.method, c.method);
      // Read from the server's side: the length given to SetBodySource is what was announced.
      EXPECT_EQ(req.Header("content-length"), std::to_string(body.size()));
      EXPECT_EQ(req.Header("transfer-encoding"), "");
      EXPECT_EQ(req.Header("expect"), "");
      EXPECT_TRUE(req.body == body) << "the body arrived changed (" << req.body.size() << " bytes)";
      EXPECT_EQ(easy.Header("etag"), "\"abc\"");
      EXPECT_EQ(easy.Header("X-TWICE"), "1");
      EXPECT_EQ(easy.Header("missing"), "");
    } else {
      ASSERT_FALSE(done);
      EXPECT_EQ(done.error().Text(), c.err);
      EXPECT_EQ(easy.Code(), CURLE_OK);
      // The stub records a request only once its whole body has come.
      EXPECT_EQ(stub.Requests().size(), before);
    }
  }
}

}  // namespace
}  // namespace pelora::curl
