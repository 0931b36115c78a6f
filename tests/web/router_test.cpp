// The router's own rules, on Request and Response without a socket.
#include "web/router.h"

#include <gtest/gtest.h>

#include <string>

namespace pelora::web {
namespace {

// A router whose handlers answer with their own pattern (and the {id}).
Router tableRouter() {
  // The patterns overlap on purpose: GET / covers every path, and literals, {id} segments and
  // subtrees compete below it. Changing one can alter the expected winner or the Allow list of
  // several rows.
  Router r;
  for (const char* p :
       {"GET /", "GET /healthz", "GET /assets/", "GET /api/runs", "GET /api/runs/{id}", "GET /api/runs/{id}/logs",
        "POST /api/jobs", "POST /api/jobs/run-all", "POST /api/jobs/{id}/run", "PUT /api/jobs/{id}",
        "DELETE /api/jobs/{id}", "GET /api/files/", "DELETE /api/files"}) {
    // Copied into the handler, which outlives this loop.
    std::string pattern = p;
    EXPECT_TRUE(r.Handle(pattern, [pattern](Request& req, Response& res) {
      res.body = pattern;
      // Only routes with an {id} segment fill this parameter, so the suffix also shows which value
      // was captured.
      if (auto it = req.params.find("id"); it != req.params.end()) res.body += " id=" + it->second;
    }));
  }
  return r;
}

// Runs one request through the router and returns what it wrote. The handlers set no status, so
// the 200 expected of them is what an untouched answer carries.
Response serve(const Router& r, std::string method, std::string path, std::string query = "") {
  Request req(core::Context::Background());
  req.method = std::move(method);
  req.path = std::move(path);
  req.rawQuery = std::move(query);
  Response res;
  r.Serve(req, res);
  return res;
}

struct Case {
  const char* name;
  const char* method;
  const char* path;
  int status;
  const char* body;   // the handler that answered, or the router's text
  // Its meaning follows the status; for a 200 it is not looked at.
  const char* allow;  // the Allow header of a 405, or the Location of a redirect
};

class RouterRules : public ::testing::TestWithParam<Case> {};

TEST_P(RouterRules, Answers) {
  // Built once, by the first case in the process, and shared by the rest. It is const, and serve
  // takes it as const too.
  static const Router r = tableRouter();
  const Case& c = GetParam();
  // Redirect rows carry a query to prove that it survives: /assets with a=1 must lead to
  // /assets/?a=1.
  Response res = serve(r, c.method, c.path, c.status == 301 ? "a=1" : "");
  EXPECT_EQ(res.status, c.status);
  // Compares only the beginning, because a redirect row gives just the opening of its link.
  EXPECT_EQ(res.body.substr(0, std::string(c.body).size()), c.body) << res.body;
  if (c.status == 405) {
    EXPECT_EQ(res.Get("Allow"), c.allow);
  }
  if (c.status == 301) {
    EXPECT_EQ(res.Get("Location"), c.allow);
  }
}

// The more specific pattern wins whatever the order of registration: /api/runs/7 fits both GET /
// and GET /api/runs/{id}, and the latter answers. An empty segment does not fill {id}, so
// /api/runs/ falls back to GET /. For POST /api/jobs/5 the Allow list joins PUT and DELETE from
// the {id} routes with GET from the root, and GET brings HEAD along.
INSTANTIATE_TEST_SUITE_P(
    Table, RouterRules,
    ::testing::Values(
        Case{"ExactLiteral", "GET", "/healthz", 200, "GET /healthz", ""},
        Case{"RootCoversEveryPath", "GET", "/jobs/edit/3", 200, "GET /", ""},
        Case{"SubtreeBeatsRoot", "GET", "/assets/js/app.js", 200, "GET /assets/", ""},
        Case{"SubtreeFolderItself", "GET", "/assets/", 200, "GET /assets/", ""},
        Case{"LiteralBeatsWildcard", "POST", "/api/jobs/run-all", 200, "POST /api/jobs/run-all", ""},
        Case{"WildcardSegment", "POST", "/api/jobs/42/run", 200, "POST /api/jobs/{id}/run id=42", ""},
        Case{"WildcardBeatsSubtree", "GET", "/api/runs/7", 200, "GET /api/runs/{id} id=7", ""},
        Case{"DeeperLiteralAfterWildcard", "GET", "/api/runs/7/logs", 200, "GET /api/runs/{id}/logs id=7", ""},
        Case{"WildcardNeedsASegment", "GET", "/api/runs/", 200, "GET /", ""},
        Case{"HeadUsesGet", "HEAD", "/healthz", 200, "GET /healthz", ""},
        Case{"UnknownApiGetFallsToRoot", "GET", "/api/nothing", 200, "GET /", ""},
        Case{"OtherMethodOnlyGets405", "POST", "/healthz", 405, "Method Not Allowed\n", "GET, HEAD"},
        Case{"AllowListsEveryMethod", "POST", "/api/jobs/5", 405, "Method Not Allowed\n", "DELETE, GET, HEAD, PUT"},
        Case{"PostToUnroutedPath", "POST", "/api/nothing", 405, "Method Not Allowed\n", "GET, HEAD"},
        Case{"SubtreeWithoutSlashRedirects", "GET", "/assets", 301, "<a href=", "/assets/?a=1"},
        Case{"DotDotIsCleaned", "GET", "/assets/../api/runs", 301, "<a href=", "/api/runs?a=1"},
        Case{"DoubledSlashIsCleaned", "GET", "/api//runs", 301, "<a href=", "/api/runs?a=1"}),
    [](const auto& info) { return std::string(info.param.name); });

// Needs a router without GET /, because that pattern covers every path and a wrong method would
// then give 405 instead.
TEST(Router, NothingMatchesIs404) {
  Router r;
  ASSERT_TRUE(r.Handle("GET /healthz", [](Request&, Response&) {}));
  Response res = serve(r, "GET", "/other");
  EXPECT_EQ(res.status, 404);
  EXPECT_EQ(res.body, "404 page not found\n");
  EXPECT_EQ(res.Get("Content-Type"), "text/plain; charset=utf-8");
}

TEST(Router, RefusesDuplicateAndMalformedPatterns) {
  Router r;
  ASSERT_TRUE(r.Handle("GET /api/runs/{id}", [](Request&, Response&) {}));
  // The wildcard's name does not count: both patterns match the same paths with the same method.
  // The DELETE below is accepted because its method differs.
  EXPECT_FALSE(r.Handle("GET /api/runs/{other}", [](Request&, Response&) {}));
  EXPECT_TRUE(r.Handle("DELETE /api/runs/{id}", [](Request&, Response&) {}));
  // The refused patterns lack, in turn, the leading slash, the method, and the text of a middle
  // segment.
  EXPECT_FALSE(r.Handle("GET api/runs", [](Request&, Response&) {}));
  EXPECT_FALSE(r.Handle("/api/runs", [](Request&, Response&) {}));
  EXPECT_FALSE(r.Handle("GET /a//b", [](Request&, Response&) {}));
}

// The flag given to Handle comes back for the route a request matches. When no handler would run,
// the answer is true, as for the POST at the end.
TEST(Router, InlineFollowsTheMatchedRoute) {
  Router r;
  ASSERT_TRUE(r.Handle(
      "GET /fast", [](Request&, Response&) {}, true));
  ASSERT_TRUE(r.Handle(
      "GET /slow", [](Request&, Response&) {}, false));
  Request req(core::Context::Background());
  req.method = "GET";
  req.path = "/fast";
  EXPECT_TRUE(r.Inline(req));
  req.path = "/slow";
  EXPECT_FALSE(r.Inline(req));
  req.method = "POST";  // the router answers 405 itself
  EXPECT_TRUE(r.Inline(req));
}

// A trailing slash survives, since it separates a subtree from a plain path. Going up stops at the
// root, so "/../../a" gives "/a". In "/a/./b/../c" the dot is dropped and the double dot removes
// b, leaving "/a/c".
TEST(CleanURLPath, Table) {
  struct {
    const char* in;
    const char* out;
  } cases[] = {{"", "/"},          {"/", "/"},          {"/a/b", "/a/b"},
               {"/a/b/", "/a/b/"}, {"//a///b", "/a/b"}, {"/a/./b/../c", "/a/c"},
               {"/../../a", "/a"}, {"a/b", "/a/b"},     {"/a/..", "/"}};
  for (const auto& c : cases) EXPECT_EQ(CleanURLPath(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace pelora::web
