// The engine's feedback sender.

#include "engine/engine.h"

namespace pelora::engine {

// Builds the sender from the configuration: the flag picks the factory, both factories get the
// same URL and resolver, and a failure comes back wrapped in place of a sender.
core::Result<feedback::Sender> Engine::newFeedbackSender(const Config& cfg) {
  feedback::SenderOptions options;
  options.resolve = cfg.OutboundResolve;
  auto sender = cfg.AllowPrivateFeedback ? feedback::Sender::NewAllowPrivate(cfg.FeedbackURL, options)
                                         : feedback::Sender::New(cfg.FeedbackURL, options);
  if (!sender) return core::Fail(sender.error().Wrap("反馈接收端配置无效"));
  return sender;
}

}  // namespace pelora::engine
