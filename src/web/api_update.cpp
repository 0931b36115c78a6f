// The update checker's endpoints: the status with this machine's platform,
// and skipping a version.

#include "core/json.h"
#include "engine/engine.h"
#include "web/api_handlers.h"

namespace pelora::web::endpoints {

namespace {

// Serves the update status, with this machine's platform added to the engine's JSON, and passes a
// version to skip on to the engine.
struct SkipInput {
  std::string version;
};

void DecodeFields(core::ObjectReader& r, SkipInput& in) { r.Field("version", in.version); }

}  // namespace

void updateStatus(const Api& api, Request& req, Response& res) {
  const std::string refresh = req.Query("refresh").value_or("");
  // Just "1" and "true" ask for a refresh; "TRUE", "yes" or a missing parameter count as false.
  const update::Status status = api.eng.UpdateStatus(refresh == "1" || refresh == "true");
  core::OrderedJson j = status.ToJson();
  j["platform"] = engine::DetectDevice().ToJson();
  writeJSON(res, 200, j);
}

void skipUpdate(const Api& api, Request& req, Response& res) {
  SkipInput in;
  if (auto ok = readJSON(req, in); !ok) return writeError(res, ok.error());
  // Stopped here so that the engine is never asked to skip an empty version.
  if (in.version.empty()) return writeError(res, core::Invalid("需要指定要忽略的版本号"));
  if (auto ok = api.eng.SkipUpdate(in.version); !ok) return writeError(res, ok.error());
  writeOK(res);
}

}  // namespace pelora::web::endpoints
