// The live event stream, GET /api/events: a "hello" frame with the
// version, then every event the engine's broker publishes, as Server-Sent
// Events. The transport writes the frames and the pings; this file turns the
// broker's subscription into frames.

#include <optional>
#include <string_view>
#include <utility>

#include "engine/events.h"
#include "version/version.h"
#include "web/api.h"
#include "web/api_handlers.h"

namespace pelora::web {

namespace {

std::string eventFrame(const engine::Event& e) {
  std::string f = "event: " + e.Type + "\ndata: ";
  f += e.Data ? std::string_view(*e.Data) : std::string_view("null");  // no copy of the data
  f += "\n\n";
  return f;
}

// The broker as a frame source. Subscribes only when the stream starts (a
// HEAD request never does), so nothing published from then on is missed.
// Events wait in the subscription's own bounded queue until the transport
// asks for them: a reader that does not keep up loses events there, and
// never holds up a publisher.
class BrokerFrames final : public FrameSource {
 public:
  BrokerFrames(engine::Broker& broker, std::string hello) : broker_(broker), hello_(std::move(hello)) {}

  void Start(std::function<void()> wake) override { sub_ = broker_.Subscribe(std::move(wake)); }

  std::optional<std::string> Next() override {
    if (!hello_.empty()) return std::exchange(hello_, std::string());
    if (!sub_) return std::nullopt;
    auto e = sub_->TryPop();
    if (!e) return std::nullopt;
    return eventFrame(*e);
  }

  void Close() override {
    if (!sub_) return;
    sub_->Unsubscribe();
    sub_.reset();
  }

 private:
  engine::Broker& broker_;
  std::string hello_;  // until it has been taken
  std::shared_ptr<engine::Subscription> sub_;
};

}  // namespace

void endpoints::events(const Api& api, Request&, Response& res) {
  res.status = 200;
  res.Set("Content-Type", "text/event-stream; charset=utf-8");
  res.Set("Cache-Control", "no-cache, no-store");
  res.Set("X-Accel-Buffering", "no");
  res.events = std::make_shared<BrokerFrames>(
      api.eng.Broker(),
      "event: hello\ndata: " + core::DumpJson(core::OrderedJson{{"version", version::kVersion}}) + "\n\n");
}

}  // namespace pelora::web
