// The helpers every endpoint shares, and the route table.

#include <cerrno>
#include <set>

#include "api_fixture.h"
#include "files/files.h"

namespace pelora::web {
namespace {

using testing::ApiTest;

// Checks the helpers behind the endpoints by calling them directly on hand-made requests, without
// a server: JSON in and out, path ids, client addresses, error statuses and time limits. Tests
// with many inputs walk a table and put the case's name or text in the trace, so a failure tells
// which row broke. readJSON and pathID return either a value or an error, and statusFor turns such
// an error into the HTTP status; RequestErrors checks the two halves together. Only the route
// table test needs the fixture, since the routes are built from an Api.
Request request(std::string body, bool truncated = false) {
  Request req(core::Context::Background());
  req.body = std::move(body);
  req.bodyTruncated = truncated;
  return req;
}

TEST(WriteJSON, EscapesMarkupAndEndsWithLineFeed) {
  Response res;
  // The keys are deliberately not in alphabetical order: "b" has to stay first, which a sorting
  // object type would not keep.
  writeJSON(res, 201, core::OrderedJson{{"b", "<script>&</script>"}, {"a", 1}});
  EXPECT_EQ(res.status, 201);
  EXPECT_EQ(res.Get("Content-Type"), "application/json; charset=utf-8");
  // With <, > and & written as escapes, the text cannot close a script element when placed in a
  // page, while a JSON parser reads the same value back. The line feed is part of the body.
  EXPECT_EQ(res.body, "{\"b\":\"\\u003cscript\\u003e\\u0026\\u003c/script\\u003e\",\"a\":1}\n");

  // Reuses the filled response, so status and body must be replaced and not added to. The Chinese
  // text stays as plain UTF-8.
  writeErr(res, 404, "记录不存在");
  EXPECT_EQ(res.status, 404);
  EXPECT_EQ(res.body, "{\"error\":\"记录不存在\"}\n");
}

// A small decoding target with one string and one number, enough to provoke an error of type,
// range or unknown key.
struct Sample {
  std::string name;
  int count = 0;
};
// Names the keys a Sample accepts. A key not listed here is refused, which the "unknown key" case
// relies on.
void DecodeFields(core::ObjectReader& r, Sample& s) { r.Field("name", s.name).Field("count", s.count); }

TEST(ReadJSON, RefusesBadBodies) {
  struct Case {
    const char* what;
    std::string body;
    // Passed on as bodyTruncated, the mark of a body that was not read to its end.
    bool truncated;
    std::string error;  // a part of the message
  };
  // The text around the value takes 11 bytes, 9 before it and 2 after it, so this body is 11 bytes
  // over the limit.
  const std::string big = "{\"name\":\"" + std::string(Request::kMaxBody, 'x') + "\"}";
  // Several rows break two rules at once and so fix the order of the checks. The cut-off body is
  // also malformed, yet the size is reported. The key with a NUL is also unknown, yet the NUL is
  // reported. The 2000 nested arrays are closed properly and followed by text, yet the depth is
  // reported, so the limit acts during parsing.
  const std::vector<Case> cases = {
      {"malformed", "{\"name\":", false, "json: "},
      {"empty", "", false, "json: "},
      {"unknown key", R"({"name":"a","extra":1})", false, "json: unknown field \"extra\""},
      {"wrong type", R"({"count":"3"})", false, "json: field \"count\": cannot unmarshal string into int"},
      {"number past a double", R"({"count":1e400})", false, "json: number overflow parsing '1e400'"},
      {"not an object", R"([1,2])", false, "json: cannot unmarshal array into object"},
      {"NUL in a value", R"({"name":"a\u0000b"})", false, "请求内容含有 NUL 字符"},
      {"NUL in a key", R"({"na\u0000me":"a"})", false, "请求内容含有 NUL 字符"},
      {"invalid UTF-8", std::string("{\"name\":\"\xff\"}"), false, "json: "},
      {"cut off by the server", big.substr(0, Request::kMaxBody + 1), true, "请求内容超过 1 MiB 上限"},
      {"over 1 MiB", big, false, "请求内容超过 1 MiB 上限"},
      // Nested a million deep: once built, walking it would overflow the
      // stack and end the process, for any caller of an open route.
      {"nested beyond the limit", std::string(Request::kMaxBody, '['), false, "json: exceeded max depth"},
      {"deep value before trailing text", std::string(2000, '[') + std::string(2000, ']') + " x", false,
       "json: exceeded max depth"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Sample s{.name = "kept", .count = 7};
    auto st = readJSON(request(c.body, c.truncated), s);
    // Has to stop the case here, because error() below may only be read from a failed result.
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().Text().find(c.error), std::string::npos) << st.error().Text();
  }
}

TEST(ReadJSON, OneValueAndNothingAfterIt) {
  struct Case {
    const char* what;
    std::string body;
    bool ok;
  };
  // A complete first value is not enough: the rest of the body may hold nothing but white space.
  // Otherwise the form post would pass as the JSON object at its front.
  const std::vector<Case> cases = {
      {"trailing white space", "{\"name\":\"站点\",\"count\":3} \r\n\t", true},
      {"trailing text", R"({"name":"站点","count":3} trailing)", false},
      {"a form post after the value", R"({"name":"a"}&password=x)", false},
      {"a second value", R"({"name":"a"}{"name":"b"})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Sample s;
    auto st = readJSON(request(c.body), s);
    // The text is fetched only on failure, since a successful result has no error to read.
    EXPECT_EQ(static_cast<bool>(st), c.ok) << (st ? "" : st.error().Text());
    if (c.ok) {
      EXPECT_EQ(s.name, "站点");
    }
  }
  // Exactly 1 MiB is allowed.
  Sample s;
  // The same 11 bytes of surrounding text are taken off here, so the body comes to exactly the
  // limit, which is itself allowed. The assertion after it guards this sum if the key is ever
  // renamed.
  std::string exact = "{\"name\":\"" + std::string(Request::kMaxBody - 11, 'y') + "\"}";
  ASSERT_EQ(exact.size(), Request::kMaxBody);
  EXPECT_TRUE(readJSON(request(exact), s));
}

TEST(PathID, ParsesSigned64BitDecimal) {
  struct Case {
    std::string text;
    // nullopt means that the text must be refused.
    std::optional<std::int64_t> want;
  };
  // The whole text must be digits with at most one leading minus. Both ends of the 64-bit range
  // parse, and 9223372036854775808, one past the top, is refused instead of wrapping round. Zero
  // and negative numbers are valid here, so whether such a record exists is left to the caller.
  const std::vector<Case> cases = {
      {"42", 42},
      {"-7", -7},
      {"0", 0},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"99999999999999999999999", std::nullopt},
      {"+5", std::nullopt},
      {"--5", std::nullopt},
      {"5-", std::nullopt},
      {"abc", std::nullopt},
      {"1e3", std::nullopt},
      {" 5", std::nullopt},
      {"0x10", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Request req(core::Context::Background());
    // Set by hand in place of the router; pathID reads the parameter under this name.
    req.params["id"] = c.text;
    auto id = pathID(req);
    if (c.want) {
      ASSERT_TRUE(id);
      EXPECT_EQ(*id, *c.want);
    } else {
      EXPECT_FALSE(id);
    }
  }
}

TEST(ClientKey, ForwardingHeadersOnlyWhenTrusted) {
  struct Case {
    const char* what;
    std::string remote;
    std::vector<Header> headers;
    bool trust;
    // The key is a bare address: "[2001:db8::1]:5000" loses brackets and port. Two connections
    // from one host thus share a key, although their ports differ.
    std::string want;
  };
  // When trusted, X-Real-IP comes first, then the last entry of the last X-Forwarded-For line,
  // then the connection's own address. Entries further left can be written by the client itself;
  // using them would let it choose a new key for each request and so escape a limit counted per
  // client.
  const std::vector<Case> cases = {
      {"plain v4", "192.0.2.1:5000", {}, false, "192.0.2.1"},
      {"plain v6", "[2001:db8::1]:5000", {}, false, "2001:db8::1"},
      {"no port", "192.0.2.1", {}, false, "192.0.2.1"},
      {"headers ignored",
       "192.0.2.1:5000",
       {{"X-Forwarded-For", "10.0.0.1"}, {"X-Real-IP", "10.0.0.2"}},
       false,
       "192.0.2.1"},
      {"last forwarded", "192.0.2.1:5000", {{"X-Forwarded-For", "10.0.0.1, 10.0.0.9 "}}, true, "10.0.0.9"},
      {"bracketed forwarded", "192.0.2.1:5000", {{"X-Forwarded-For", "[2001:db8::5]"}}, true, "2001:db8::5"},
      {"real ip", "192.0.2.1:5000", {{"X-Real-IP", " 10.0.0.2 "}}, true, "10.0.0.2"},
      {"empty last element",
       "192.0.2.1:5000",
       {{"X-Forwarded-For", "10.0.0.1, "}, {"X-Real-IP", "10.0.0.3"}},
       true,
       "10.0.0.3"},
      {"trusted without headers", "192.0.2.1:5000", {}, true, "192.0.2.1"},
      // A client's own X-Forwarded-For line comes first; the proxy appends
      // a line of its own, or an entry to the last one.
      {"client's line before the proxy's",
       "192.0.2.1:5000",
       {{"X-Forwarded-For", "6.6.6.6"}, {"X-Forwarded-For", "6.6.6.7, 10.0.0.4"}},
       true,
       "10.0.0.4"},
      {"real ip wins over forwarded",
       "192.0.2.1:5000",
       {{"X-Forwarded-For", "6.6.6.6, 10.0.0.4"}, {"X-Real-IP", "10.0.0.5"}},
       true,
       "10.0.0.5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Request req(core::Context::Background());
    req.remoteAddr = c.remote;
    req.headers = c.headers;
    EXPECT_EQ(clientKey(req, c.trust), c.want);
  }
}

TEST(StatusFor, KindsAndFixedErrorsThroughWraps) {
  struct Case {
    const char* what;
    core::Error err;
    int want;
    // Differs from want only in the rows without a kind, since the fallback must not override a
    // status that the error itself decides.
    int wantUnkinded404;  // with 404 for an error of no kind
  };
  // Buries the error under three wraps, so the status has to be found through the chain and not on
  // the outermost error.
  auto deep = [](const core::Error& e) { return core::Wrapf(e.Wrap("get run"), "{}（已记录 {}）", "a").Wrap("outer"); };
  // A missing file reported by the system, ENOENT, has no kind and stays a 500 by default; only
  // errors marked as not found, such as the store's, give 404 by themselves.
  const std::vector<Case> cases = {
      {"no kind", core::Error("disk full"), 500, 404},
      {"no kind, wrapped", deep(core::PathError("open", "/x", ENOENT)), 500, 404},
      {"invalid", core::Invalid("请填写任务名称"), 400, 400},
      {"invalid, wrapped", deep(core::Invalid("x")), 400, 400},
      {"tagged later", core::WithKind(core::Error("x").Wrap("y"), core::ErrInvalid), 400, 400},
      {"store record missing", deep(store::ErrNotFound), 404, 404},
      {"not found", core::NotFound("该任务当前没有在运行"), 404, 404},
      {"run already running", deep(engine::ErrAlreadyRunning), 409, 409},
      {"shutting down", engine::ErrStopping.Wrap("x"), 409, 409},
      {"conflict", core::Conflict("没有可以启动的任务"), 409, 409},
      {"upstream", deep(core::Upstream("x")), 502, 502},
      {"browser refusal", files::ErrOutside.Wrap("list"), 400, 400},
      {"browser refusal, not a dir", deep(files::ErrNotDir), 400, 400},
      {"wrong password", auth::ErrWrongPassword, 401, 401},
      {"not set up", auth::ErrNotConfigured.Wrap("x"), 409, 409},
      {"set up already", auth::ErrAlreadyConfigured, 409, 409},
      {"too many attempts", auth::ErrTooManyAttempts, 429, 429},
      {"no feedback receiver", deep(feedback::ErrNoReceiver), 503, 503},
      // A request judged wrong stays wrong whatever it also names.
      {"invalid and not found", core::WithKind(store::ErrNotFound.Wrap("x"), core::ErrInvalid), 400, 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(statusFor(c.err), c.want);
    // The second argument is a fallback: "disk full" turns from 500 into 404, while an invalid
    // request stays 400.
    EXPECT_EQ(statusFor(c.err, 404), c.wantUnkinded404);
    Response res;
    writeError(res, c.err);
    EXPECT_EQ(res.status, c.want);
    // The client receives the full text, wraps included. Building the expected body with DumpJson
    // applies the same escaping to both sides.
    EXPECT_EQ(res.body, core::DumpJson(core::OrderedJson{{"error", c.err.Text()}}) + "\n");
  }
}

TEST(RequestErrors, AreInvalid) {
  Sample s;
  auto bad = readJSON(request("{"), s);
  ASSERT_FALSE(bad);
  // The error brings its own status, so a handler can pass it on without choosing one.
  EXPECT_EQ(statusFor(bad.error()), 400);
  auto unknown = readJSON(request(R"({"x":1})"), s);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(statusFor(unknown.error()), 400);
  // The body is complete and tiny, so only the truncation mark can make this fail.
  auto big = readJSON(request("{}", true), s);
  ASSERT_FALSE(big);
  EXPECT_EQ(statusFor(big.error()), 400);
  Request req(core::Context::Background());
  req.params["id"] = "x";
  auto id = pathID(req);
  ASSERT_FALSE(id);
  EXPECT_EQ(statusFor(id.error()), 400);
}

TEST(CtxTimeout, EndsWithTheRequestOrTheLimit) {
  // A child context, so that cancelling it below ends this request and not the shared background
  // context.
  Request req(core::Context::Background().Child());
  auto ctx = ctxTimeout(req, std::chrono::milliseconds(20));
  // Returns as soon as the 20 ms limit fires; two seconds is only the ceiling for a slow machine.
  // This has to run before the Cancel below, which would end the context for the other reason.
  EXPECT_TRUE(ctx.WaitFor(std::chrono::seconds(2)));
  // An hour cannot pass during the test, so this context can only end through the request's
  // cancellation.
  auto ctx2 = ctxTimeout(req, std::chrono::hours(1));
  req.ctx.Cancel();
  EXPECT_TRUE(ctx2.Done());
}

TEST_F(ApiTest, RouteTableInOrderWithGates) {
  // Compared as a whole and in order, so a route added, removed or moved fails until this list
  // follows.
  const std::vector<std::string> want = {
      "POST /api/auth/login",
      "GET /api/auth/status",
      "POST /api/auth/setup",
      "POST /api/auth/logout",
      "POST /api/auth/password",
      "GET /api/overview",
      "GET /api/stats",
      "GET /api/system",
      "GET /api/servers",
      "POST /api/servers",
      "PUT /api/servers/{id}",
      "DELETE /api/servers/{id}",
      "POST /api/servers/{id}/test",
      "POST /api/servers/{id}/trust-hostkey",
      "GET /api/servers/{id}/remote",
      "GET /api/jobs",
      "POST /api/jobs",
      "POST /api/jobs/run-all",
      "PUT /api/jobs/{id}",
      "DELETE /api/jobs/{id}",
      "POST /api/jobs/{id}/run",
      "POST /api/jobs/{id}/cancel",
      "POST /api/jobs/{id}/drill",
      "POST /api/jobs/{id}/enabled",
      "POST /api/jobs/{id}/clone",
      "GET /api/runs",
      "POST /api/runs/clear",
      "GET /api/runs/{id}",
      "GET /api/runs/{id}/logs",
      "POST /api/runs/{id}/cancel",
      "POST /api/restore",
      "POST /api/restore/preview",
      "GET /api/offsite/targets",
      "POST /api/offsite/targets",
      "PUT /api/offsite/targets/{id}",
      "DELETE /api/offsite/targets/{id}",
      "POST /api/offsite/targets/{id}/test",
      "GET /api/offsite/objects",
      "POST /api/offsite/fetch",
      "GET /api/settings",
      "PUT /api/settings",
      "POST /api/settings/test-webhook",
      "GET /api/files",
      "GET /api/files/download",
      "POST /api/files/verify",
      "DELETE /api/files",
      "GET /api/events",
      "GET /api/feedback/config",
      "POST /api/feedback",
      "GET /api/update",
      "POST /api/update/skip",
      "GET /api/about",
  };
  const auto routes = ApiRoutes(api);
  std::vector<std::string> got;
  for (const auto& r : routes) {
    got.push_back(r.pattern);
    // Just these three work without a session, because they are needed to get one. Sign-out and
    // password change are gated despite sharing their prefix, and a new route left ungated fails
    // here.
    const bool open = r.pattern == "POST /api/auth/login" || r.pattern == "GET /api/auth/status" ||
                      r.pattern == "POST /api/auth/setup";
    EXPECT_EQ(r.gate, !open) << r.pattern;
    // An entry without a handler would still match by name, so it is checked separately.
    EXPECT_TRUE(r.handler) << r.pattern;
  }
  EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace pelora::web
