// A stand-in for a BT panel's HTTP API on 127.0.0.1. Routes match the request
// target by prefix; the first match answers.
#pragma once

#include <string>
#include <vector>

#include "http_stub.h"

namespace pelora::backup::testing {

class FakePanel {
 public:
  struct Route {
    std::string prefix;  // e.g. "/data?action=getData&table=sites"
    int status;
    std::string body;
  };

  explicit FakePanel(std::vector<Route> routes)
      : routes_(std::move(routes)), stub_([this](const testutil::HttpRequest& r, testutil::HttpConn& c) {
          for (const auto& route : routes_) {
            if (r.target.starts_with(route.prefix)) {
              c.Reply(route.status, route.body);
              return;
            }
          }
          c.Reply(404, "not found");
        }) {}

  std::string Address() const { return stub_.Address(); }
  // The request targets seen so far, in order.
  std::vector<std::string> Targets() const {
    std::vector<std::string> out;
    for (const auto& r : stub_.Requests()) out.push_back(r.target);
    return out;
  }

 private:
  const std::vector<Route> routes_;
  testutil::HttpStub stub_;
};

}  // namespace pelora::backup::testing
