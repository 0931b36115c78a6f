// Calling the API's handlers directly, without HTTP: an engine in a temporary
// data directory, the route table over it, and a request built by the test.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "core/json.h"
#include "engine_fixture.h"
#include "web/api.h"

namespace pelora::web::testing {

struct Call {
  std::string body;
  std::map<std::string, std::string> params;  // {id} and friends
  std::string query;                          // raw, after "?"
  std::vector<Header> headers;
  std::string remote = "127.0.0.1:50000";
  bool truncated = false;
  bool mayDefer = false;  // as on an I/O thread
};

class ApiTest : public ::testing::Test {
 protected:
  engine::testing::EngineHome home;
  std::unique_ptr<engine::Engine> eng = home.open();
  Api api{*eng};

  // The handler of `pattern` ("POST /api/jobs") run on a request made from
  // `c`; fails the test when the route table has no such pattern.
  Response call(const std::string& pattern, const Call& c = {}) { return callWith(api, pattern, c); }

  static Response callWith(const Api& a, const std::string& pattern, const Call& c = {}) {
    Response res;
    const auto routes = ApiRoutes(a);
    const Route* route = nullptr;
    for (const auto& r : routes) {
      if (r.pattern == pattern) route = &r;
    }
    EXPECT_NE(route, nullptr) << "no route " << pattern;
    if (!route) return res;
    Request req(core::Context::Background());
    const auto space = pattern.find(' ');
    req.method = pattern.substr(0, space);
    req.path = pattern.substr(space + 1);
    req.rawQuery = c.query;
    req.target = req.path + (c.query.empty() ? "" : "?" + c.query);
    req.body = c.body;
    req.bodyTruncated = c.truncated;
    req.headers = c.headers;
    req.remoteAddr = c.remote;
    req.mayDefer = c.mayDefer;
    for (const auto& [k, v] : c.params) req.params[k] = v;
    route->handler(req, res);
    return res;
  }

  static Call byID(std::int64_t v, std::string body = {}) {
    Call c;
    c.params["id"] = std::to_string(v);
    c.body = std::move(body);
    return c;
  }
  static Call withBody(std::string b) {
    Call c;
    c.body = std::move(b);
    return c;
  }
  static Call query(std::string q) {
    Call c;
    c.query = std::move(q);
    return c;
  }

  // The answer's body as JSON (null when it is not JSON).
  static core::Json body(const Response& res) {
    auto j = core::ParseJson(res.body);
    return j ? *j : core::Json();
  }
  static std::string errorOf(const Response& res) {
    auto j = body(res);
    return j.is_object() && j.contains("error") && j["error"].is_string() ? j["error"].get<std::string>() : "";
  }
};

// Expects the status and, unless `message` is empty, the error message.
#define EXPECT_ANSWER(res, code, message)                                    \
  do {                                                                       \
    const ::pelora::web::Response& answer_ = (res);                          \
    EXPECT_EQ(answer_.status, (code)) << answer_.body;                       \
    if (!std::string(message).empty()) {                                     \
      EXPECT_EQ(::pelora::web::testing::ApiTest::errorOf(answer_), message); \
    }                                                                        \
  } while (0)

}  // namespace pelora::web::testing
