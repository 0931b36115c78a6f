// Request and Response helpers: headers, query, cookies, request targets.
#include "web/http.h"

#include <gtest/gtest.h>

namespace pelora::web {
namespace {

Request withQuery(std::string q) {
  Request r(core::Context::Background());
  r.rawQuery = std::move(q);
  return r;
}

// Pairs are split at & before decoding, and the first pair with the name wins: path gives "a/b c"
// and never reaches "second". A name that is present without a value gives an empty string, while
// an absent one gives nullopt, so callers can tell the two apart.
TEST(Request, QueryTakesTheFirstDecodedValue) {
  struct {
    const char* raw;
    const char* name;
    std::optional<std::string> want;
  } cases[] = {
      {"path=a%2Fb%20c&path=second", "path", "a/b c"},
      {"q=a+b", "q", "a b"},
      {"limit=&x=1", "limit", ""},
      {"flag", "flag", ""},
      {"a=1", "b", std::nullopt},
      {"", "a", std::nullopt},
      {"p=%zz&p=ok", "p", "ok"},  // a bad escape drops that pair only
      {"p=1;x=2&p=3", "p", "3"},  // so does a semicolon
      {"%70ath=x", "path", "x"},  // names are decoded too
      {"path=%E6%96%87%E4%BB%B6", "path", "文件"},
  };
  for (const auto& c : cases) EXPECT_EQ(withQuery(c.raw).Query(c.name), c.want) << c.raw;
}

TEST(Request, HeadersAndCookies) {
  Request r(core::Context::Background());
  // The cookie header comes twice and in different case. Cookie looks through both in order, so
  // zq_session is abc123 from the first, while quoted is still found in the second, without its
  // quotes.
  r.headers = {{"X-Requested-With", "pelora-backup"},
               {"cookie", "theme=dark; zq_session=abc123"},
               {"Cookie", "zq_session=later; quoted=\"v\""}};
  EXPECT_EQ(r.Header("x-requested-with"), "pelora-backup");
  EXPECT_TRUE(r.HasHeader("COOKIE"));
  // An absent header reads as an empty string, so only HasHeader tells it from one sent empty.
  EXPECT_EQ(r.Header("Accept"), "");
  EXPECT_FALSE(r.HasHeader("Accept"));
  EXPECT_EQ(r.Cookie("zq_session"), "abc123");
  EXPECT_EQ(r.Cookie("theme"), "dark");
  EXPECT_EQ(r.Cookie("quoted"), "v");
  // Cookie names match whole: zq is merely a prefix of zq_session.
  EXPECT_EQ(r.Cookie("zq"), std::nullopt);
}

TEST(Response, SetAddDel) {
  Response res;
  res.Add("Set-Cookie", "a=1");
  res.Add("set-cookie", "b=2");
  EXPECT_EQ(res.Get("SET-COOKIE"), "a=1");
  // Set replaces every entry of that name whatever its case, so the two added cookies shrink to
  // one.
  res.Set("Set-Cookie", "c=3");
  ASSERT_EQ(res.headers.size(), 1u);
  EXPECT_EQ(res.Get("Set-Cookie"), "c=3");
  res.Del("set-cookie");
  EXPECT_TRUE(res.headers.empty());
}

// The path comes out decoded but the query stays raw, since Query decodes it later and a second
// pass would corrupt it. A plus stays a plus in a path, unlike in a query.
TEST(SplitTarget, Table) {
  struct {
    const char* target;
    bool ok;
    const char* path;
    const char* query;
  } cases[] = {
      {"/api/runs?limit=5", true, "/api/runs", "limit=5"},
      {"/a%20b/%E6%96%87?x=%20", true, "/a b/文", "x=%20"},
      {"/plus+stays", true, "/plus+stays", ""},
      {"http://host:1/api/x?y", true, "/api/x", "y"},
      {"http://host", true, "/", ""},
      {"/bad%zz", false, "", ""},
      {"/bad%4", false, "", ""},
      {"*", false, "", ""},
      {"api/runs", false, "", ""},
  };
  for (const auto& c : cases) {
    std::string path, query;
    EXPECT_EQ(SplitTarget(c.target, path, query), c.ok) << c.target;
    if (!c.ok) continue;
    EXPECT_EQ(path, c.path) << c.target;
    EXPECT_EQ(query, c.query) << c.target;
  }
}

}  // namespace
}  // namespace pelora::web
