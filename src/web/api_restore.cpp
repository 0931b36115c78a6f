// Restores: saying what one would do, starting one, and stopping any run by
// its id.

#include "engine/restore.h"
#include "web/api.h"
#include "web/api_handlers.h"

namespace pelora::engine {
// Stands in the namespace of RestoreRequest so that the JSON reader can find it through the
// argument's type; in the handlers' namespace that lookup would miss it.
void DecodeFields(core::ObjectReader& r, RestoreRequest& in) {
  r.Field("path", in.Path);
  r.Field("serverId", in.ServerID);
  r.Field("mode", in.Mode);
  r.Field("target", in.Target);
  r.Field("confirm", in.Confirm);
  r.Field("kind", in.Kind);
  r.Field("engine", in.Engine);
  r.Field("stamp", in.Stamp);
}
}  // namespace pelora::engine

namespace pelora::web::endpoints {

void startRestore(const Api& api, Request& req, Response& res) {
  engine::RestoreRequest in;
  if (auto ok = readJSON(req, in); !ok) return writeError(res, ok.error());
  auto runID = api.eng.StartRestore(in);
  if (!runID) return writeError(res, runID.error());
  writeJSON(res, 202, core::OrderedJson{{"runId", *runID}});
}

// Reads the same body as startRestore, so a client can send one request first for the preview and
// then to start. The answer is the result itself with 200, not a run id.
void previewRestore(const Api& api, Request& req, Response& res) {
  engine::RestoreRequest in;
  if (auto ok = readJSON(req, in); !ok) return writeError(res, ok.error());
  auto preview = api.eng.PreviewRestore(in);
  if (!preview) return writeError(res, preview.error());
  writeJSON(res, 200, preview->ToJson());
}

// Takes a run's id, so it can also stop runs that belong to no job, such as restores.
void cancelRun(const Api& api, Request& req, Response& res) {
  auto id = pathID(req);
  if (!id) return writeError(res, id.error());
  if (!api.eng.CancelRunByID(*id)) return writeError(res, core::NotFound("这次运行当前没有在进行"));
  writeOK(res);
}

}  // namespace pelora::web::endpoints
