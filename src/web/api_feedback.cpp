// The feedback endpoints: where feedback goes, and sending one.

#include <chrono>
#include <optional>

#include "core/log.h"
#include "engine/engine.h"
#include "feedback/feedback.h"
#include "web/api_handlers.h"

namespace pelora::web::endpoints {

namespace {

constexpr auto kDeliverLimit = std::chrono::seconds(25);

}  // namespace

void feedbackConfig(const Api& api, Request&, Response& res) {
  writeJSON(res, 200, api.eng.FeedbackSender().Config().ToJson());
}

void submitFeedback(const Api& api, Request& req, Response& res) {
  feedback::Submission in;
  if (auto ok = readJSON(req, in); !ok) return writeError(res, ok.error());
  // Normalize only checks the form: each of its errors is a refusal of it.
  if (auto ok = feedback::Normalize(in); !ok) return writeError(res, ok.error(), 400);
  std::optional<feedback::Diagnostics> diagnostics;
  if (in.Diagnostics) diagnostics = api.eng.Diagnostics();
  const feedback::Report report = feedback::Build(in, std::chrono::system_clock::now(), diagnostics);
  auto delivered = api.eng.FeedbackSender().Deliver(ctxTimeout(req, kDeliverLimit), report);
  if (!delivered) {
    // No receiver is a setting of this build, not a failure worth retrying:
    // say so plainly (503) instead of "try again later".
    if (delivered.error().Is(feedback::ErrNoReceiver)) return writeError(res, delivered.error());
    // The receiver's own words stay in the log.
    core::Logf("反馈发送失败: {}", delivered.error());
    return writeError(res, core::Upstream("反馈没有发出去，请稍后重试"));
  }
  writeJSON(res, 200, delivered->ToJson());
}

}  // namespace pelora::web::endpoints
