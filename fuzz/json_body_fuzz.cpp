// Request bodies through readJSON into every request record, by way of the
// endpoints that decode them. The first byte picks the endpoint; the rest is
// the body. The engine's records are set up so each endpoint gets past its
// own checks to the body: a stored server and job to change, and no
// administrator password, so sign-in and password changes answer at once
// instead of hashing. The webhook test is left out: a body that decodes
// would make it send a request.
//
// Every answer must be the API's JSON: a body that parses, and for an error
// status an object whose only key is "error".

#include <cstdint>
#include <string>
#include <vector>

#include "core/json.h"
#include "shared_engine.h"
#include "support.h"
#include "web/api.h"

namespace {

using namespace pelora;

struct Fixture {
  web::Api api{fuzz::SharedEngine()};
  std::vector<web::Route> routes = web::ApiRoutes(api);
  std::int64_t serverID = 0;
  std::int64_t jobID = 0;
  std::string destRoot = (fuzz::ScratchDir() / "dest").string();

  Fixture() {
    auto& eng = fuzz::SharedEngine();
    store::Server s;
    s.Name = "fuzz";
    s.Kind = "generic";
    s.Host = "127.0.0.1";
    s.SSHPort = 22;
    s.SSHUser = "root";
    s.Mode = "ssh";
    auto sid = eng.Store().CreateServer(s);
    if (!sid) fuzz::Violated("create server", sid.error().Text());
    serverID = *sid;
    store::Job j;
    j.ServerID = serverID;
    j.Name = "fuzz";
    j.Targets = {store::Target{.Kind = "site", .Name = "www", .Path = "/www/wwwroot/www", .DBType = {}}};
    j.Interval = "daily";
    auto jid = eng.Store().CreateJob(j);
    if (!jid) fuzz::Violated("create job", jid.error().Text());
    jobID = *jid;
  }

  const web::Route& route(const std::string& pattern) const {
    for (const auto& r : routes)
      if (r.pattern == pattern) return r;
    fuzz::Violated("no such route", pattern);
  }
};

// The settings endpoint creates the backup folder it is given. Inside the
// fuzzer that folder is always one scratch folder, whatever the body says,
// and a body is only passed on when that rewrite is sure to hold (a body the
// strict parser refuses might still yield a folder to the endpoint's
// stream-style reading).
bool confineDestRoot(std::string& body, const std::string& destRoot) {
  auto j = core::ParseJson(body);
  if (!j) return false;
  if (j->is_object()) {
    auto it = j->find("destRoot");
    if (it != j->end() && it->is_string()) *it = destRoot;
  }
  body = j->dump();
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Fixture fx;
  fuzz::Input in(data, size);
  const std::uint8_t pick = in.Byte();

  web::Request req(core::Context::Background());
  req.remoteAddr = "127.0.0.1:40000";
  req.body = std::string(in.Rest());
  std::string pattern;
  switch (pick % 6) {
    case 0:
      pattern = "POST /api/auth/login";
      break;
    case 1:
      pattern = "POST /api/auth/password";
      break;
    case 2:
      pattern = "PUT /api/servers/{id}";
      req.params["id"] = std::to_string(fx.serverID);
      break;
    case 3:
      pattern = "PUT /api/jobs/{id}";
      req.params["id"] = std::to_string(fx.jobID);
      break;
    case 4:
      pattern = "POST /api/jobs/{id}/enabled";
      req.params["id"] = std::to_string(fx.jobID);
      break;
    default:
      pattern = "PUT /api/settings";
      if (!confineDestRoot(req.body, fx.destRoot)) return -1;
      break;
  }
  req.method = pattern.substr(0, pattern.find(' '));
  req.path = req.target = pattern.substr(pattern.find(' ') + 1);

  web::Response res;
  fx.route(pattern).handler(req, res);

  auto answer = core::ParseJson(res.body);
  if (!answer) fuzz::Violated("answer is not JSON", res.body);
  if (res.status >= 400 && (!answer->is_object() || answer->size() != 1 || !answer->contains("error"))) {
    fuzz::Violated("error answer is not {\"error\": ...}", res.body);
  }
  return 0;
}
