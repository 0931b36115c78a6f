// The helpers every endpoint shares, and the API's route table.

#include "core/strings.h"
#include "feedback/feedback.h"
#include "files/files.h"
#include "web/api.h"
#include "web/api_handlers.h"

namespace pelora::web {

namespace {

// A NUL inside a decoded string would be cut short by every C interface
// below us (paths, command arguments, the database), so a different value
// than the one checked would be used. Refused wherever it appears.
bool containsNul(const core::Json& j) {
  switch (j.type()) {
    case core::Json::value_t::string:
      return j.get_ref<const std::string&>().find('\0') != std::string::npos;
    case core::Json::value_t::array:
      for (const auto& el : j)
        if (containsNul(el)) return true;
      return false;
    case core::Json::value_t::object:
      for (const auto& [key, value] : j.items())
        if (key.find('\0') != std::string::npos || containsNul(value)) return true;
      return false;
    default:
      return false;
  }
}

std::string canonicalHost(std::string_view h) {
  h = core::TrimSpace(h);
  while (!h.empty() && (h.front() == '[' || h.front() == ']')) h.remove_prefix(1);
  while (!h.empty() && (h.back() == '[' || h.back() == ']')) h.remove_suffix(1);
  return std::string(h);
}

}  // namespace

std::shared_ptr<ReadCache> NewReadCache() { return std::make_shared<ReadCache>(); }

void writeJSONText(Response& res, int status, std::string json) {
  res.status = status;
  res.Set("Content-Type", "application/json; charset=utf-8");
  res.body = std::move(json);
  res.body.push_back('\n');
}

void writeJSON(Response& res, int status, const core::OrderedJson& value) {
  writeJSONText(res, status, core::DumpJson(value));
}

void writeErr(Response& res, int status, std::string_view message) {
  core::OrderedJson j = core::OrderedJson::object();
  j["error"] = std::string(message);
  writeJSON(res, status, j);
}

int statusFor(const core::Error& err, int unkinded) {
  // The first row the error is of decides: a request judged wrong stays
  // wrong whatever else its error names.
  struct Row {
    const core::Error& id;
    int status;
  };
  static const Row rows[] = {
      {core::ErrInvalid, 400},
      {auth::ErrWrongPassword, 401},
      {core::ErrNotFound, 404},
      {core::ErrConflict, 409},
      {auth::ErrTooManyAttempts, 429},
      {core::ErrUpstream, 502},
      {feedback::ErrNoReceiver, 503},
  };
  for (const Row& row : rows) {
    if (err.Is(row.id)) return row.status;
  }
  // The browser's refusals name a path it will not touch: the client's fault.
  if (files::IsBrowserRefusal(err)) return 400;
  return unkinded;
}

void writeError(Response& res, const core::Error& err, int unkinded) {
  writeErr(res, statusFor(err, unkinded), err.Text());
}

void endpoints::writeOK(Response& res) { writeJSON(res, 200, core::OrderedJson{{"ok", true}}); }

core::Status readJSONBody(const Request& req, core::Json& out) {
  if (req.bodyTruncated || req.body.size() > Request::kMaxBody) {
    return core::Fail(core::Invalid("请求内容超过 1 MiB 上限"));
  }
  // The whole body is one JSON value: bytes after it are refused rather than
  // ignored, so a form post dressed up as JSON ("{...}&x=y") never passes.
  auto j = core::ParseJson(req.body);
  if (!j) return core::Fail(core::WithKind(j.error(), core::ErrInvalid));
  if (containsNul(*j)) return core::Fail(core::Invalid("请求内容含有 NUL 字符"));
  out = std::move(*j);
  return {};
}

core::Result<std::int64_t> pathID(const Request& req) {
  auto it = req.params.find("id");
  std::string_view text = it == req.params.end() ? std::string_view{} : std::string_view(it->second);
  // core::ParseInt also takes a leading "+"; an identifier never has one.
  std::optional<std::int64_t> v;
  if (!text.empty() && text.front() != '+') v = core::ParseInt(text);
  if (!v) return core::Fail(core::Invalid("编号不合法: " + core::Quote(text)));
  return *v;
}

core::Context ctxTimeout(const Request& req, std::chrono::milliseconds limit) { return req.ctx.WithTimeout(limit); }

std::string_view nearestProxyEntry(const Request& req, std::string_view name) {
  const Header* last = nullptr;
  for (const auto& h : req.headers) {
    if (HeaderNameEquals(h.name, name)) last = &h;
  }
  if (!last) return {};
  std::string_view v = last->value;
  return core::TrimSpace(v.substr(v.rfind(',') + 1));  // npos + 1: the whole line
}

std::string clientKey(const Request& req, bool trustProxy) {
  if (trustProxy) {
    // The proxy's own header, when it sets one, names the peer it saw.
    std::string realIP = req.Header("X-Real-IP");
    if (!core::TrimSpace(realIP).empty()) return canonicalHost(realIP);
    // Otherwise the entry the proxy appended to X-Forwarded-For.
    if (auto entry = nearestProxyEntry(req, "X-Forwarded-For"); !entry.empty()) return canonicalHost(entry);
  }
  if (auto peer = core::SplitHostPort(req.remoteAddr)) return canonicalHost(peer->host);
  return canonicalHost(req.remoteAddr);
}

std::vector<Route> ApiRoutes(const Api& api) {
  using Fn = void (*)(const Api&, Request&, Response&);
  auto route = [&api](std::string pattern, Fn fn, bool gate = true, bool inlineOK = false) {
    return Route{std::move(pattern), [api, fn](Request& req, Response& res) { fn(api, req, res); }, gate, inlineOK};
  };
  namespace ep = endpoints;
  return {
      route("POST /api/auth/login", ep::login, false),
      route("GET /api/auth/status", ep::authStatus, false),
      route("POST /api/auth/setup", ep::setupAccount, false),
      route("POST /api/auth/logout", ep::logout),
      route("POST /api/auth/password", ep::changePassword),
      route("GET /api/overview", ep::overview, true, true),  // defers when not cached
      route("GET /api/stats", ep::stats),
      route("GET /api/system", ep::systemInfo),
      route("GET /api/servers", ep::listServers),
      route("POST /api/servers", ep::createServer),
      route("PUT /api/servers/{id}", ep::updateServer),
      route("DELETE /api/servers/{id}", ep::deleteServer),
      route("POST /api/servers/{id}/test", ep::testServer),
      route("POST /api/servers/{id}/trust-hostkey", ep::trustHostKey),
      route("GET /api/servers/{id}/remote", ep::remoteLists),
      route("GET /api/jobs", ep::listJobs),
      route("POST /api/jobs", ep::createJob),
      route("POST /api/jobs/run-all", ep::runAllJobs),
      route("PUT /api/jobs/{id}", ep::updateJob),
      route("DELETE /api/jobs/{id}", ep::deleteJob),
      route("POST /api/jobs/{id}/run", ep::runJob),
      route("POST /api/jobs/{id}/cancel", ep::cancelJob),
      route("POST /api/jobs/{id}/drill", ep::drillJob),
      route("POST /api/jobs/{id}/enabled", ep::setJobEnabled),
      route("POST /api/jobs/{id}/clone", ep::cloneJob),
      route("GET /api/runs", ep::listRuns, true, true),  // defers when not cached
      route("POST /api/runs/clear", ep::clearRuns),
      route("GET /api/runs/{id}", ep::getRun),
      route("GET /api/runs/{id}/logs", ep::runLogs),
      route("POST /api/runs/{id}/cancel", ep::cancelRun),
      route("POST /api/restore", ep::startRestore),
      route("POST /api/restore/preview", ep::previewRestore),
      route("GET /api/offsite/targets", ep::listOffsiteTargets),
      route("POST /api/offsite/targets", ep::createOffsiteTarget),
      route("PUT /api/offsite/targets/{id}", ep::updateOffsiteTarget),
      route("DELETE /api/offsite/targets/{id}", ep::deleteOffsiteTarget),
      route("POST /api/offsite/targets/{id}/test", ep::testOffsiteTarget),
      route("GET /api/offsite/objects", ep::listOffsiteObjects),
      route("POST /api/offsite/fetch", ep::fetchOffsite),
      // Reads the in-memory settings under a lock that is never held for long.
      route("GET /api/settings", ep::getSettings, true, true),
      route("PUT /api/settings", ep::saveSettings),
      route("POST /api/settings/test-webhook", ep::testWebhook),
      route("GET /api/files", ep::listFiles),
      route("GET /api/files/download", ep::downloadFile),
      route("POST /api/files/verify", ep::verifyFile),
      route("DELETE /api/files", ep::deleteFile),
      // Only describes the stream; the transport starts it and writes it.
      route("GET /api/events", ep::events, true, true),
      route("GET /api/feedback/config", ep::feedbackConfig),
      route("POST /api/feedback", ep::submitFeedback),
      route("GET /api/update", ep::updateStatus),
      route("POST /api/update/skip", ep::skipUpdate),
      route("GET /api/about", ep::about),
  };
}

}  // namespace pelora::web
