// The global settings: reading them, saving the form (the engine checks it
// and fills its defaults), and sending a test message to a webhook.

#include "engine/notify.h"
#include "engine/settings.h"
#include "web/api.h"
#include "web/api_handlers.h"

namespace pelora::web::endpoints {

namespace {

// Reads the global settings, saves them and sends a trial webhook message, with the engine doing
// the work behind each handler. settingsView alone fixes which settings go out and under which
// names. The two handlers that take a body decode it with readJSON first and stop at the first
// error.
constexpr auto kWebhookTestTimeout = std::chrono::seconds(20);

struct WebhookInput {
  std::string url;
};
void DecodeFields(core::ObjectReader& r, WebhookInput& in) { r.Field("url", in.url); }

core::OrderedJson settingsView(const store::Settings& s) {
  core::OrderedJson j = core::OrderedJson::object();
  j["destRoot"] = s.DestRoot;
  j["maxParallel"] = s.MaxParallel;
  j["verify"] = s.Verify;
  j["retainDays"] = s.RetainDays;
  j["historyDays"] = s.HistoryDays;
  j["webhookUrl"] = s.WebhookURL;
  j["defaultExcludes"] = s.DefaultExcludes;
  j["siteRoot"] = s.SiteRoot;
  j["offsitePrefix"] = s.OffsitePrefix;
  return j;
}

}  // namespace

void getSettings(const Api& api, Request&, Response& res) {
  store::Settings s = api.eng.Settings();
  // Shows the engine's own prefix in place of an empty one. Only this local copy is filled, so
  // reading the settings stores nothing.
  if (s.OffsitePrefix.empty()) s.OffsitePrefix = api.eng.OffsitePrefix();
  writeJSON(res, 200, settingsView(s));
}

void saveSettings(const Api& api, Request& req, Response& res) {
  engine::SettingsInput in;
  if (auto ok = readJSON(req, in); !ok) return writeError(res, ok.error());
  if (auto ok = api.eng.SaveSettings(in); !ok) return writeError(res, ok.error());
  writeOK(res);
}

void testWebhook(const Api&, Request& req, Response& res) {
  WebhookInput in;
  if (auto ok = readJSON(req, in); !ok) return writeError(res, ok.error());
  if (auto ok = engine::TestWebhook(ctxTimeout(req, kWebhookTestTimeout), in.url); !ok) {
    // A failed delivery still answers 200, with ok false and the reason: the request itself was
    // fine. Only a body that can't be read goes through writeError.
    return writeJSON(res, 200, core::OrderedJson{{"ok", false}, {"message", ok.error().Text()}});
  }
  writeJSON(res, 200, core::OrderedJson{{"ok", true}, {"message", "测试通知已送达"}});
}

}  // namespace pelora::web::endpoints
