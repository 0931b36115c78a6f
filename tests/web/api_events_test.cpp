// The event stream's start: the answer's headers and the frames its source
// gives the transport (the transport itself is covered in server_test).

#include <gtest/gtest.h>

#include "api_fixture.h"
#include "version/version.h"

namespace pelora::web {
namespace {

using testing::ApiTest;

TEST_F(ApiTest, EventStreamSaysHelloThenCarriesTheBroker) {
  auto res = call("GET /api/events");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.Get("Content-Type"), "text/event-stream; charset=utf-8");
  EXPECT_EQ(res.Get("Cache-Control"), "no-cache, no-store");
  EXPECT_EQ(res.Get("X-Accel-Buffering"), "no");
  ASSERT_TRUE(res.events);
  // Nothing is subscribed until the transport starts the stream.
  EXPECT_EQ(eng->Broker().SubscriberCount(), 0u);

  int woken = 0;
  res.events->Start([&woken] { ++woken; });
  EXPECT_EQ(eng->Broker().SubscriberCount(), 1u);
  EXPECT_EQ(res.events->Next(), std::string("event: hello\ndata: {\"version\":\"") + version::kVersion + "\"}\n\n");
  EXPECT_EQ(res.events->Next(), std::nullopt);

  eng->Broker().Publish("servers.changed");
  eng->Broker().Publish("run.finished", engine::RunEvent{7, 3, "success"}.ToJson());
  EXPECT_EQ(woken, 2);
  EXPECT_EQ(res.events->Next(), "event: servers.changed\ndata: null\n\n");
  EXPECT_EQ(res.events->Next(), "event: run.finished\ndata: {\"runId\":7,\"jobId\":3,\"status\":\"success\"}\n\n");
  EXPECT_EQ(res.events->Next(), std::nullopt);

  res.events->Close();
  EXPECT_EQ(eng->Broker().SubscriberCount(), 0u);
  eng->Broker().Publish("servers.changed");
  EXPECT_EQ(woken, 2);
  EXPECT_EQ(res.events->Next(), std::nullopt);
}

}  // namespace
}  // namespace pelora::web
