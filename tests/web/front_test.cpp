// The front over real HTTP: the sign-in gate, security headers, the embedded
// assets and the request log; and its pure helpers.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <atomic>
#include <regex>

#include "front_fixture.h"
#include "web/embedded.h"
#include "web/frame_ancestor.h"

namespace pelora::web {
namespace {

using namespace std::chrono_literals;
using testing::Fetch;
using testing::Front;

// Test routes beside the real table: one gated write, one gated read.
void addGatedRoutes(web::Front& s, engine::Engine&) {
  // The body marks an answer as coming from the handler itself, so a case that finds "reached"
  // knows the request got past the gate. Both routes pass true as the third Route field and answer
  // 401 without a session; the request log test passes false there and is answered unsigned.
  auto reached = [](Request&, Response& res) { writeJSON(res, 200, core::OrderedJson{{"reached", true}}); };
  // ASSERT_TRUE returns from this function alone, which must therefore return void. A failed
  // registration is reported, but the test or suite that called it runs on.
  ASSERT_TRUE(s.Handle(Route{"POST /api/test/write", reached, true, false}));
  ASSERT_TRUE(s.Handle(Route{"GET /api/test/read", reached, true, false}));
}

// One request and the answer it must get. A null marker leaves the header out altogether, which is
// different from sending it empty.
struct GateCase {
  const char* name;
  bool signedIn;
  const char* method;
  const char* path;
  const char* marker;  // X-Requested-With, or null for none
  int status;
  // An empty string fits whatever body arrives, because find("") returns 0 and never npos.
  const char* body;  // a part of the body, or ""
};

// Runs the table against one server and one session, so the engine is opened and the password set
// once instead of for every row. The members are static because SetUpTestSuite runs before the
// first test object exists.
class Gate : public ::testing::TestWithParam<GateCase> {
 protected:
  static void SetUpTestSuite() {
    // The front has to come first: SignIn sets the password and logs in directly on its engine,
    // without an HTTP request.
    front_ = new Front({}, "", addGatedRoutes);
    cookie_ = new std::string(front_->SignIn());
  }
  static void TearDownTestSuite() {
    // Deleting the front shuts the server down, with two seconds allowed, and joins its thread
    // before the engine goes away.
    delete front_;
    delete cookie_;
  }
  static Front* front_;
  static std::string* cookie_;
};
Front* Gate::front_ = nullptr;
std::string* Gate::cookie_ = nullptr;

TEST_P(Gate, Answers) {
  const GateCase& c = GetParam();
  std::vector<std::pair<std::string, std::string>> headers;
  // Another cookie stands ahead of the session, so the server has to find zq_session within the
  // list and not just at its start.
  if (c.signedIn) headers.emplace_back("Cookie", "theme=dark; " + *cookie_);
  if (c.marker) headers.emplace_back("X-Requested-With", c.marker);
  auto r = Fetch(front_->port, c.method, c.path, headers);
  EXPECT_EQ(r.status, c.status) << r.body;
  // find gives npos when the expected part is missing; the whole body is printed then, as the
  // status alone seldom explains a failure.
  EXPECT_NE(r.body.find(c.body), std::string::npos) << r.body;
  if (c.status == 303) {
    EXPECT_EQ(r.Header("Location"), "/login");
  }
  // Refused API calls answer in JSON, which a script can read, while an unsigned page request is
  // redirected to the sign-in page by the check above.
  if (c.status == 401 || c.status == 403) {
    EXPECT_EQ(r.Header("Content-Type"), "application/json; charset=utf-8");
  }
}

// Rows that differ in one field show the order of the checks. An unsigned write without the marker
// gets 401, so the session is looked at before the marker. An unrouted GET gets the application
// page even below /api/, but an unrouted POST gets 405. The health row pins the version text and
// must change with it. The row's name becomes the test's name, so it must be unique and made of
// letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Table, Gate,
    ::testing::Values(
        GateCase{"WriteWithoutMarker", true, "POST", "/api/test/write", nullptr, 403,
                 "{\"error\":\"请求来源校验失败\"}"},
        GateCase{"WriteWithMarker", true, "POST", "/api/test/write", "pelora-backup", 200, "\"reached\":true"},
        GateCase{"WriteWithOtherMarker", true, "POST", "/api/test/write", "XMLHttpRequest", 403, "请求来源校验失败"},
        GateCase{"MarkerIsCaseSensitive", true, "POST", "/api/test/write", "Pelora-Backup", 403, "请求来源校验失败"},
        GateCase{"ReadNeedsNoMarker", true, "GET", "/api/test/read", nullptr, 200, "\"reached\":true"},
        GateCase{"UnsignedApiRead", false, "GET", "/api/test/read", nullptr, 401, "{\"error\":\"未登录或登录已过期\"}"},
        GateCase{"UnsignedWriteIs401Not403", false, "POST", "/api/test/write", nullptr, 401, "未登录或登录已过期"},
        GateCase{"UnsignedPage", false, "GET", "/jobs", nullptr, 303, ""},
        GateCase{"UnsignedRoot", false, "GET", "/", nullptr, 303, ""},
        GateCase{"LoginPageIsOpen", false, "GET", "/login", nullptr, 200, "<!doctype html>"},
        GateCase{"ManifestIsOpen", false, "GET", "/manifest.webmanifest", nullptr, 200, "沛洛备份"},
        GateCase{"HealthIsOpen", false, "GET", "/healthz", nullptr, 200, "{\"ok\":true,\"version\":\"3.3.4\"}"},
        GateCase{"AssetsAreOpen", false, "GET", "/assets/app.css", nullptr, 200, ":root"},
        GateCase{"AuthStatusIsOpen", false, "GET", "/api/auth/status", nullptr, 200, ""},
        GateCase{"SignedPage", true, "GET", "/jobs", nullptr, 200, "<!doctype html>"},
        GateCase{"UnroutedApiGetIsTheApp", true, "GET", "/api/no-such-thing", nullptr, 200, "<!doctype html>"},
        GateCase{"UnroutedApiPostIs405", true, "POST", "/api/no-such-thing", "pelora-backup", 405,
                 "Method Not Allowed"}),
    [](const auto& info) { return std::string(info.param.name); });

// Only the signed-in application page names the overview's first reads for
// preloading; the sign-in page, which cannot read them, does not.
TEST(Gate, SignedInPagePreloadsTheOverviewsReads) {
  Front f;
  const std::string cookie = f.SignIn();
  auto page = Fetch(f.port, "GET", "/", {{"Cookie", cookie}});
  ASSERT_EQ(page.status, 200);
  EXPECT_EQ(page.Header("Link"),
            "</api/overview>; rel=preload; as=fetch; crossorigin, </api/servers>; rel=preload; as=fetch; crossorigin");
  // A 304 has no body but must still carry the Link header, or a browser that has the page cached
  // would lose the preloading.
  auto again = Fetch(f.port, "GET", "/", {{"Cookie", cookie}, {"If-None-Match", page.Header("ETag")}});
  EXPECT_EQ(again.status, 304);
  EXPECT_EQ(again.Header("Link"), page.Header("Link"));
  EXPECT_EQ(Fetch(f.port, "GET", "/login").Header("Link"), "");
  // Without a cookie "/" is the redirect to the sign-in page. Header returns "" for a header that
  // is absent, so this checks that none was sent.
  EXPECT_EQ(Fetch(f.port, "GET", "/").Header("Link"), "");
}

TEST(Gate, UnknownOrStaleCookieIsNotSignedIn) {
  Front f({}, "", addGatedRoutes);
  // The cookie has the right name but a token the engine never issued, and the answer is the same
  // 401 as with no cookie.
  auto r = Fetch(f.port, "GET", "/api/test/read", {{"Cookie", "zq_session=not-a-token"}});
  EXPECT_EQ(r.status, 401);
  // The same route with a real session is the control: it shows that the 401 above came from the
  // token and not from the route.
  EXPECT_EQ(Fetch(f.port, "GET", "/api/test/read", {{"Cookie", f.SignIn()}}).status, 200);
}

TEST(SecurityHeaders, OnEveryAnswerWithoutFraming) {
  Front f;
  // The three paths end in different places: an open answer, a 401 from the gate and a 404 for an
  // unknown asset. The headers must therefore be set whatever the outcome, not by the handlers
  // that succeed.
  for (const char* path : {"/healthz", "/api/jobs", "/assets/missing.js"}) {
    auto r = Fetch(f.port, "GET", path);
    EXPECT_EQ(r.Header("X-Content-Type-Options"), "nosniff") << path;
    EXPECT_EQ(r.Header("Referrer-Policy"), "same-origin") << path;
    EXPECT_EQ(r.Header("Permissions-Policy"), "camera=(), microphone=(), geolocation=()") << path;
    EXPECT_EQ(r.Header("X-Frame-Options"), "DENY") << path;
    // The policy is compared as one string, so a change in the order or spacing of its directives
    // fails here too.
    EXPECT_EQ(r.Header("Content-Security-Policy"),
              "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; script-src 'self'; "
              "connect-src 'self'; frame-ancestors 'none'; base-uri 'none'; form-action 'self'")
        << path;
  }
}

TEST(SecurityHeaders, AllowedFrameAncestorReplacesDeny) {
  // The setting has blanks around it and a slash at its end; the front keeps the bare origin, and
  // that form goes into the policy.
  Front f({}, " http://localhost:8899/ ");
  EXPECT_EQ(f.front->AllowFrameAncestor(), "http://localhost:8899");
  auto r = Fetch(f.port, "GET", "/healthz");
  // X-Frame-Options: DENY would forbid the very framing the setting permits, so the header has to
  // go, and frame-ancestors alone names who may embed the page.
  EXPECT_FALSE(r.Has("X-Frame-Options"));
  EXPECT_EQ(r.Header("Content-Security-Policy"),
            "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; script-src 'self'; "
            "connect-src 'self'; frame-ancestors 'self' http://localhost:8899; base-uri 'none'; form-action 'self'");
}

TEST(FrameAncestor, Table) {
  struct {
    const char* setting;
    const char* origin;  // the result, or null when refused
    const char* error;
  } cases[] = {
      {"", "", ""},
      {"   ", "", ""},
      {"http://localhost:8899", "http://localhost:8899", ""},
      {"https://127.0.0.1:9000/", "https://127.0.0.1:9000", ""},
      {"http://[::1]:8899?x=1#top", "http://[::1]:8899", ""},
      {"HTTP://localhost:1", "http://localhost:1", ""},
      {"http://localhost", nullptr, "允许内嵌的来源必须带端口，例如 http://127.0.0.1:8899"},
      {"http://localhost:", nullptr, "允许内嵌的来源必须带端口，例如 http://127.0.0.1:8899"},
      {"http://localhost:8899/app", nullptr, "允许内嵌的来源不能带路径"},
      {"http://192.168.1.5:8899", nullptr, "允许内嵌的来源必须是本机地址"},
      {"http://127.0.0.2:8899", nullptr, "允许内嵌的来源只接受 localhost、127.0.0.1 或 ::1"},
      {"http://nas.local:8899", nullptr, "允许内嵌的来源只接受 localhost、127.0.0.1 或 ::1"},
      {"ftp://localhost:21", nullptr, "允许内嵌的来源只支持 http:// 或 https://"},
      {"localhost:8899", nullptr, "允许内嵌的来源只支持 http:// 或 https://"},
      {"http://", nullptr, "允许内嵌的来源缺少主机名"},
      {"127.0.0.1:8899", nullptr,
       "允许内嵌的来源格式不正确: parse \"127.0.0.1:8899\": first path segment in URL cannot contain colon"},
      {"http://localhost:88a", nullptr,
       "允许内嵌的来源格式不正确: parse \"http://localhost:88a\": invalid port \":88a\" after host"},
      {"http://[::1:8899", nullptr, "允许内嵌的来源格式不正确: parse \"http://[::1:8899\": missing ']' in host"},
  };
  for (const auto& c : cases) {
    auto got = frameAncestor(c.setting);
    if (c.origin) {
      // ASSERT guards the dereference on the next line, at the price of ending the whole table at
      // the first row that is wrongly refused.
      ASSERT_TRUE(got) << c.setting << ": " << got.error().Text();
      EXPECT_EQ(*got, c.origin) << c.setting;
    } else {
      ASSERT_FALSE(got) << c.setting;
      EXPECT_EQ(got.error().Text(), c.error) << c.setting;
    }
  }
}

TEST(FrameAncestor, RefusedSettingStopsNew) {
  // Calls New directly because the Front fixture expects it to succeed and would report the
  // refusal as a failure. The home is declared before the engine so that it outlives it.
  engine::testing::EngineHome home;
  auto eng = home.open();
  auto s = web::Front::New(*eng, false, false, "http://192.168.1.5:8899");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "允许内嵌的来源必须是本机地址");
}

std::string gunzip(const std::string& gz) {
  z_stream zs{};
  // 31 is 15 + 16: the largest window, 15 bits, plus 16 to make zlib expect a gzip header and
  // trailer instead of its own format.
  EXPECT_EQ(inflateInit2(&zs, 31), Z_OK);
  // Room for 1 MiB (1 << 20 bytes). Since inflate is called once with Z_FINISH, a larger file
  // would not reach Z_STREAM_END and the check below would fail; raise this if an asset grows past
  // it.
  std::string out(1 << 20, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  zs.avail_in = static_cast<uInt>(gz.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(inflate(&zs, Z_FINISH), Z_STREAM_END);
  // Cuts the buffer to the bytes really written; otherwise the zero padding would make every
  // comparison fail.
  out.resize(zs.total_out);
  inflateEnd(&zs);
  return out;
}

std::string embedded(std::string_view key) {
  for (const auto& f : EmbeddedFiles()) {
    if (f.path == key) return std::string(reinterpret_cast<const char*>(f.data), f.size);
  }
  // A function that returns a value cannot use ASSERT, so a missing key is recorded as a failure
  // and the caller goes on with an empty string.
  ADD_FAILURE() << "not embedded: " << key;
  return {};
}

TEST(Assets, GzipWhenAcceptedThenNotModified) {
  Front f;
  // gzip stands in the middle of the list and carries a weight, so the server has to split the
  // header and strip the parameter to recognise it.
  auto r = Fetch(f.port, "GET", "/assets/js/app.js", {{"Accept-Encoding", "deflate, gzip;q=1.0, br"}});
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Content-Type"), "text/javascript; charset=utf-8");
  EXPECT_EQ(r.Header("Content-Encoding"), "gzip");
  // The client does not decompress, so body.size() is the compressed size. An answer sent in
  // chunks would have no Content-Length and fail here.
  EXPECT_EQ(r.Header("Content-Length"), std::to_string(r.body.size()));
  EXPECT_EQ(r.Header("Cache-Control"), "no-cache");
  // Tells caches to keep the compressed and plain answers apart, so that a client which did not
  // ask for gzip is not given it.
  EXPECT_EQ(r.Header("Vary"), "Accept-Encoding");
  EXPECT_EQ(gunzip(r.body), embedded("js/app.js"));
  const std::string etag = r.Header("ETag");
  // 34 characters are 32 hexadecimal digits and two quotes. The search two lines on starts after
  // the opening quote at 0 and must meet its first other character at 33, the closing quote.
  ASSERT_EQ(etag.size(), 34u) << etag;
  EXPECT_EQ(etag.front(), '"');
  EXPECT_EQ(etag.find_first_not_of("0123456789abcdef", 1), 33u) << etag;

  auto again = Fetch(f.port, "GET", "/assets/js/app.js", {{"Accept-Encoding", "gzip"}, {"If-None-Match", etag}});
  EXPECT_EQ(again.status, 304);
  EXPECT_EQ(again.body, "");
  EXPECT_EQ(again.Header("ETag"), etag);
  // Only the exact tag counts: no lists, no weak tags, no "*".
  EXPECT_EQ(Fetch(f.port, "GET", "/assets/js/app.js", {{"If-None-Match", "W/" + etag}}).status, 200);
  EXPECT_EQ(Fetch(f.port, "GET", "/assets/js/app.js", {{"If-None-Match", "*"}}).status, 200);

  auto plain = Fetch(f.port, "GET", "/assets/js/app.js");
  EXPECT_FALSE(plain.Has("Content-Encoding"));
  EXPECT_EQ(plain.body, embedded("js/app.js"));
  // The tag is the first half of the file's SHA-256 digest.
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // The digest is taken over the plain body, yet compared with the tag that came with the gzip
  // answer: the tag names the uncompressed content, whichever encoding is sent.
  ASSERT_EQ(EVP_Digest(plain.body.data(), plain.body.size(), digest, &len, EVP_sha256(), nullptr), 1);
  std::string hex;
  // 16 of the digest's 32 bytes give the 32 digits. The width of two matters: byte 0x0a must
  // become "0a", not "a".
  for (unsigned i = 0; i < 16; ++i) hex += fmt::format("{:02x}", digest[i]);
  EXPECT_EQ(etag, "\"" + hex + "\"");
}

TEST(Assets, HeadSendsLengthAndNoBody) {
  Front f;
  testing::Conn c(f.port);
  // Both requests go out on one connection before anything is read, so the answers arrive back to
  // back and a stray body after the first would be taken for the start of the second.
  ASSERT_TRUE(c.Send(testing::RequestText("HEAD", "/assets/app.css") + testing::RequestText("GET", "/healthz")));
  auto head = c.Read(true);
  EXPECT_EQ(head.status, 200);
  // HEAD reports the length a GET would have. No Accept-Encoding was sent, so that is the size of
  // the plain file.
  EXPECT_EQ(head.Header("Content-Length"), std::to_string(embedded("app.css").size()));
  // Had a body followed, the next answer would not start right here.
  auto next = c.Read();
  EXPECT_EQ(next.status, 200);
  EXPECT_NE(next.body.find("\"ok\":true"), std::string::npos);
}

TEST(Assets, PicturesAreNeverCompressedAndUnknownKeysAre404) {
  Front f;
  auto png = Fetch(f.port, "GET", "/assets/logo.png", {{"Accept-Encoding", "gzip"}});
  EXPECT_EQ(png.status, 200);
  EXPECT_EQ(png.Header("Content-Type"), "image/png");
  EXPECT_FALSE(png.Has("Content-Encoding"));
  EXPECT_EQ(png.body, embedded("logo.png"));
  // An empty gz is how the asset table says that a file has no compressed form; the page beside it
  // shows that the field is filled where compression applies.
  EXPECT_TRUE(f.front->Assets().at("icons/favicon-32.png").gz.empty());
  EXPECT_FALSE(f.front->Assets().at("index.html").gz.empty());

  // "/assets/" leaves an empty key, which must be a 404 like any unknown name and not a listing or
  // the application page.
  for (const char* path : {"/assets/", "/assets/nope.js"}) {
    auto r = Fetch(f.port, "GET", path);
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_EQ(r.body, "404 page not found\n") << path;
  }
  auto manifest = Fetch(f.port, "GET", "/manifest.webmanifest");
  EXPECT_EQ(manifest.Header("Content-Type"), "application/manifest+json; charset=utf-8");
}

TEST(Assets, TypesByExtension) {
  EXPECT_EQ(assetContentType("js/views/jobs.js"), "text/javascript; charset=utf-8");
  // The extension is matched whatever its case. Two lines on, the dot in "dir.v2/file" belongs to
  // a directory, so the file counts as having no extension.
  EXPECT_EQ(assetContentType("fonts/A.WOFF2"), "font/woff2");
  EXPECT_EQ(assetContentType("README"), "application/octet-stream");
  EXPECT_EQ(assetContentType("dir.v2/file"), "application/octet-stream");
  EXPECT_TRUE(assetCompressible("icons/icon.svg"));
  EXPECT_FALSE(assetCompressible("favicon.ico"));
  EXPECT_FALSE(assetCompressible("data.bin"));
}

TEST(AcceptsGzip, Table) {
  struct {
    const char* header;
    bool yes;
  } cases[] = {{"gzip", true},    {"GZIP", true}, {"deflate, gzip;q=0", true}, {" br , gzip ", true},
               {"x-gzip", false}, {"", false},    {"deflate, br", false},      {"gzip2", false}};
  // The name must match as a whole, in any case and with blanks around it: "x-gzip" and "gzip2"
  // contain the word but do not count.
  for (const auto& c : cases) EXPECT_EQ(acceptsGzip(c.header), c.yes) << c.header;
}

TEST(QuietPath, Table) {
  struct {
    const char* method;
    const char* path;
    bool quiet;
  } cases[] = {{"GET", "/api/events", true},        {"POST", "/api/events", true},  {"GET", "/api/runs/5", true},
               {"GET", "/api/runs/5/logs", true},   {"HEAD", "/api/runs/5", false}, {"POST", "/api/runs/clear", false},
               {"GET", "/api/runs/", false},        {"GET", "/api/runs", false},    {"GET", "/api/runs/5/items", false},
               {"GET", "/api/runs/a/b/logs", false}};
  // Quiet are /api/events for both methods tried, and GETs of one run or its logs. "/api/runs/"
  // has no id, "/api/runs/a/b/logs" has one segment too many, and HEAD on a run is not quiet.
  for (const auto& c : cases) EXPECT_EQ(quietPath(c.method, c.path), c.quiet) << c.method << " " << c.path;
}

TEST(RequestLog, LogsWhatMatters) {
  // Handlers run on the server's side while the test reads the count, hence the atomic. It is
  // declared before the front because the slow route holds a reference to it until the server has
  // stopped.
  std::atomic<int> slowCalls{0};
  Front f({}, "", [&](web::Front& s, engine::Engine&) {
    ASSERT_TRUE(s.Handle(Route{"POST /api/test/fail",
                               [](Request&, Response& res) {
                                 // The pause brings the duration into the milliseconds that the
                                 // pattern below looks for.
                                 std::this_thread::sleep_for(10ms);
                                 writeErr(res, 400, "bad");
                               },
                               false, false}));
    ASSERT_TRUE(s.Handle(Route{"GET /api/test/ok",
                               [](Request&, Response& res) {
                                 std::this_thread::sleep_for(10ms);
                                 writeJSON(res, 200, core::OrderedJson{{"ok", true}});
                               },
                               false, false}));
    ASSERT_TRUE(s.Handle(Route{"GET /api/test/slow",
                               [&](Request&, Response& res) {
                                 ++slowCalls;
                                 std::this_thread::sleep_for(2500ms);
                                 writeJSON(res, 200, core::OrderedJson{{"ok", true}});
                               },
                               false, false}));
  });
  // Installed once the server is up, so start-up lines stay out of the text, and destroyed before
  // the front, so the sink is gone when the server shuts down.
  testing::LogCapture log;
  // The marker lets the write through to its handler, so the 400 logged is the handler's own
  // answer.
  EXPECT_EQ(Fetch(f.port, "POST", "/api/test/fail", {{"X-Requested-With", std::string(kRequestMarker)}}).status, 400);
  EXPECT_EQ(Fetch(f.port, "GET", "/api/test/ok?x=1").status, 200);
  EXPECT_EQ(Fetch(f.port, "GET", "/api/test/slow?x=1").status, 200);
  // These three separate the rules: a refused API call is logged, an error outside /api/ is not,
  // and a quiet path stays out of the log even when it ends in 401.
  EXPECT_EQ(Fetch(f.port, "GET", "/api/jobs").status, 401);
  EXPECT_EQ(Fetch(f.port, "POST", "/not-api").status, 405);
  EXPECT_EQ(Fetch(f.port, "GET", "/api/runs/12345").status, 401);
  const std::string text = log.Text();
  EXPECT_TRUE(std::regex_search(text, std::regex(R"(\d\d:\d\d:\d\d POST /api/test/fail -> 400 \(\d+ms\)\n)"))) << text;
  // A quick success leaves no line, while the slow one does. The slow pattern also shows that the
  // query is cut: "?x=1" was sent, but " ->" follows the path directly.
  EXPECT_EQ(text.find("/api/test/ok"), std::string::npos) << text;
  // 2.5 s of sleep plus however late a loaded machine wakes the handler.
  EXPECT_TRUE(std::regex_search(text, std::regex(R"( GET /api/test/slow -> 200 \(2\.[5-9]\d*s\)\n)"))) << text;
  EXPECT_NE(text.find(" GET /api/jobs -> 401 ("), std::string::npos) << text;
  EXPECT_EQ(text.find("/not-api"), std::string::npos) << text;
  EXPECT_EQ(text.find("/api/runs/12345"), std::string::npos) << text;
  EXPECT_EQ(slowCalls, 1);
}

TEST(Addressing, HostOriginAndAllowedNames) {
  const std::vector<std::string> allowed = {"backup.example.com", "nas.local"};
  struct HostCase {
    const char* host;
    bool ok;
  };
  // Addresses pass on any port, because rebinding needs a DNS name and a literal address has none.
  // Names must be localhost, end in .localhost or be listed, compared without case, port or final
  // dot: "BACKUP.example.com.:443" becomes "backup.example.com". The whole name counts, so
  // "127.0.0.1.nip.io" is a name and not an address.
  const std::vector<HostCase> hosts = {
      {"127.0.0.1:8899", true},
      {"192.168.1.10", true},
      {"[::1]:8899", true},
      {"[fe80::1]", true},
      {"localhost:8899", true},
      {"LocalHost", true},
      {"app.localhost:8899", true},
      {"backup.example.com", true},
      {"BACKUP.example.com.:443", true},
      {"nas.local:8899", true},
      {"", true},  // no browser sends no Host
      {"evil.example:8899", false},
      {"example.com", false},
      {"backup.example.com.evil.example", false},
      {"localhost.evil.example", false},
      {"127.0.0.1.nip.io", false},
      {"::1", false},  // IPv6 belongs in brackets
      {"host:port", false},
  };
  for (const auto& c : hosts) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(hostAllowed(c.host, allowed), c.ok);
  }

  struct OriginCase {
    const char* origin;
    const char* host;
    bool ok;
  };
  const std::vector<OriginCase> origins = {
      {"http://127.0.0.1:8899", "127.0.0.1:8899", true},
      {"http://LOCALHOST:8899", "localhost:8899", true},
      {"https://backup.example.com", "127.0.0.1:8899", true},  // a proxy passed on its own Host
      {"https://x.test", "x.test:443", true},
      {"http://x.test", "x.test", true},
      {"http://127.0.0.1:8898", "127.0.0.1:8899", false},
      {"https://127.0.0.1:8899", "127.0.0.1:8899", true},  // TLS ended at a proxy on the same port
      {"http://evil.example", "127.0.0.1:8899", false},
      {"https://x.test", "x.test:80", false},
      {"null", "127.0.0.1:8899", false},
      {"file://", "127.0.0.1:8899", false},
      {"http://127.0.0.1:8899/path", "127.0.0.1:8899", false},
      {"http://127.0.0.1:8899", "", false},
  };
  for (const auto& c : origins) {
    SCOPED_TRACE(std::string(c.origin) + " for " + c.host);
    EXPECT_EQ(originMatches(c.origin, c.host, allowed), c.ok);
  }

  // The list is split at commas; blanks and tabs, the port, the final dot and capitals are
  // removed, so each entry has the form in which hosts are compared.
  auto names = parseAllowedHosts(" Backup.Example.com:443, nas.local.\tother ");
  ASSERT_TRUE(names);
  EXPECT_EQ(*names, (std::vector<std::string>{"backup.example.com", "nas.local", "other"}));
  // An empty setting is valid and means that no extra names are allowed; it is not an error.
  EXPECT_TRUE(parseAllowedHosts("")->empty());
  for (const char* bad : {"http://x.test", "a/b", "x.test:port", "[::1"}) {
    auto r = parseAllowedHosts(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_NE(r.error().Text().find("QB_ALLOWED_HOSTS"), std::string::npos) << r.error().Text();
  }
}

// A page of another site, or one whose DNS name was rebound to this machine,
// tries to claim a fresh install or sign in: every form of it is refused and
// the install stays unclaimed. The application's own request goes through.
TEST(Addressing, CrossSiteSetUpAndRebindingAreRefused) {
  Front f({}, "", nullptr, "backup.example.com");
  // The engine is used directly further down to see whether the install was claimed, so the test
  // cannot go on if it did not open.
  ASSERT_TRUE(f.eng);
  const std::string marker(kRequestMarker);
  const std::string body = R"({"password":"attacker-pass"})";
  const std::string here = "127.0.0.1:" + std::to_string(f.port);
  // A request as a browser sends it: its Host names the address it was
  // sent to, unless the case names another.
  auto send = [&](const std::string& method, const std::string& path,
                  std::vector<std::pair<std::string, std::string>> headers, const std::string& text) {
    // RequestText would otherwise add a Host without a port, unlike a browser on this port. The
    // name is compared exactly here, so cases must spell it "Host".
    if (std::none_of(headers.begin(), headers.end(), [](const auto& h) { return h.first == "Host"; })) {
      headers.emplace_back("Host", here);
    }
    return Fetch(f.port, method, path, headers, text);
  };
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    int status;
    const char* message;  // a part of the answer
  };
  // Each row breaks one rule and keeps the others, except the form post, which lacks both marker
  // and JSON type: its 403 shows that the marker is checked before the type. A form on another
  // site cannot set the marker header, and a script there needs a CORS preflight to send it.
  const std::vector<Case> cases = {
      {"a plain form post", {{"Content-Type", "application/x-www-form-urlencoded"}}, body, 403, "请求来源校验失败"},
      {"text/plain with the marker",
       {{"Content-Type", "text/plain"}, {"X-Requested-With", marker}},
       body,
       415,
       "Content-Type: application/json"},
      {"no type with the marker", {{"X-Requested-With", marker}}, body, 415, "application/json"},
      {"JSON without the marker", {{"Content-Type", "application/json"}}, body, 403, "请求来源校验失败"},
      {"trailing bytes after the JSON",
       {{"Content-Type", "application/json"}, {"X-Requested-With", marker}},
       body + "&x=1",
       400,
       "json: "},
      {"a rebound name",
       {{"Host", "evil.example:8899"}, {"Content-Type", "application/json"}, {"X-Requested-With", marker}},
       body,
       421,
       "QB_ALLOWED_HOSTS"},
      {"another site's origin",
       {{"Origin", "http://evil.example"}, {"Content-Type", "application/json"}, {"X-Requested-With", marker}},
       body,
       403,
       "请求来源与访问地址不符"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Sign-in must refuse exactly as set-up does, although no password exists yet: the answer
    // comes from the checks on the request, not from the account's state.
    for (const char* path : {"/api/auth/setup", "/api/auth/login"}) {
      auto r = send("POST", path, c.headers, c.body);
      EXPECT_EQ(r.status, c.status) << path << ": " << r.body;
      EXPECT_NE(r.body.find(c.message), std::string::npos) << path << ": " << r.body;
    }
  }
  // Asks the engine itself, since a refusing status alone would not prove that no password was
  // stored on the way.
  EXPECT_FALSE(f.eng->Auth().IsConfigured());

  // Reads under a rebound name are refused too, the page included; the
  // health check answers whatever name it is called by.
  EXPECT_EQ(send("GET", "/api/auth/status", {{"Host", "evil.example"}}, "").status, 421);
  auto page = send("GET", "/login", {{"Host", "evil.example:8899"}}, "");
  EXPECT_EQ(page.status, 421);
  EXPECT_NE(page.body.find("QB_ALLOWED_HOSTS"), std::string::npos) << page.body;
  EXPECT_EQ(send("GET", "/healthz", {{"Host", "evil.example"}}, "").status, 200);
  EXPECT_EQ(send("GET", "/api/auth/status", {{"Host", "backup.example.com"}}, "").status, 200);

  // The application's own set-up: JSON, the marker, its own origin.
  auto ok = send("POST", "/api/auth/setup",
                 {{"Content-Type", "application/json; charset=utf-8"},
                  {"X-Requested-With", marker},
                  {"Origin", "http://" + here}},
                 R"({"password":"owner-pass"})");
  EXPECT_EQ(ok.status, 200) << ok.body;
  // Logging in on the engine proves that the accepted request stored this password, and with it
  // that the refusals above had left set-up open.
  EXPECT_TRUE(f.eng->Auth().Login("check", "owner-pass"));
}

}  // namespace
}  // namespace pelora::web
