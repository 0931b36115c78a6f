// The transport over real sockets: time limits, the worker pool, bodies,
// downloads, the live event stream and shutdown.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <future>

#include "front_fixture.h"

namespace pelora::web {
namespace {

using namespace std::chrono_literals;
using testing::Conn;
using testing::Fetch;
using testing::Front;
using testing::RequestText;
using Clock = std::chrono::steady_clock;

// Resident memory of this process in KiB.
long rssKiB() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

template <typename Pred>
bool eventually(Pred p, std::chrono::milliseconds limit = 3s) {
  auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (p()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return p();
}

TEST(Server, SlowHeaderIsDroppedAfter15Seconds) {
  Front f;  // the service's own limits
  Conn slow(f.port);
  ASSERT_TRUE(slow.Send("GET /healthz HTTP/1.1\r\nHost: x\r\n"));
  const auto start = Clock::now();
  // A header trickling in a byte at a time gains nothing: the limit counts
  // from the connection's start.
  std::atomic<bool> closed{false};
  std::thread trickle([&] {
    while (!closed && Clock::now() - start < 20s) {
      if (!slow.Send("X")) break;
      std::this_thread::sleep_for(1s);
    }
  });
  // Meanwhile others are served.
  EXPECT_EQ(Fetch(f.port, "GET", "/healthz").status, 200);
  EXPECT_TRUE(slow.ClosedWithin(20s));
  closed = true;
  const auto took = Clock::now() - start;
  trickle.join();
  EXPECT_GE(took, 14500ms);
  EXPECT_LE(took, 17s);
}

TEST(Server, SlowHandlerDoesNotHoldUpOthers) {
  std::atomic<bool> started{false}, cancelled{false};
  Front f({}, "", [&](web::Front& s, engine::Engine&) {
    // Blocks like a connection test, until its client leaves.
    ASSERT_TRUE(s.Handle(Route{"GET /api/test/sleep",
                               [&](Request& req, Response& res) {
                                 started = true;
                                 cancelled = req.ctx.WaitFor(45s);
                                 res.body = "late";
                               },
                               false, false}));
    ASSERT_TRUE(s.Handle(Route{"GET /api/test/fast",
                               [](Request&, Response& res) {
                                 writeJSON(res, 200, core::OrderedJson{{"ok", true}});
                               },
                               false, false}));
  });
  Conn slow(f.port);
  ASSERT_TRUE(slow.Send(RequestText("GET", "/api/test/sleep")));
  ASSERT_TRUE(eventually([&] { return started.load(); }));

  const auto start = Clock::now();
  std::vector<std::future<int>> answers;
  for (int i = 0; i < 20; ++i) {
    const char* path = i % 2 ? "/api/test/fast" : "/healthz";
    answers.push_back(std::async(std::launch::async, [&f, path] { return Fetch(f.port, "GET", path).status; }));
  }
  for (auto& a : answers) EXPECT_EQ(a.get(), 200);
  EXPECT_LT(Clock::now() - start, 5s);
  EXPECT_FALSE(cancelled);

  // The client leaving ends the handler's context at once.
  slow.Close();
  EXPECT_TRUE(eventually([&] { return cancelled.load(); }, 2s));
}

// POST /api/test/body answers with the size of the body it got.
void addBodyEcho(web::Front& s, engine::Engine&) {
  ASSERT_TRUE(s.Handle(
      Route{"POST /api/test/body",
            [](Request& req, Response& res) {
              writeJSON(res, 200, core::OrderedJson{{"size", req.body.size()}, {"truncated", req.bodyTruncated}});
            },
            false, false}));
}

TEST(Server, BodyBeyondOneMebibyteIsCutAndTheConnectionCloses) {
  Front f({}, "", addBodyEcho);
  const std::string exact(Request::kMaxBody, 'a');
  Conn c(f.port);
  const std::vector<std::pair<std::string, std::string>> write = {{"X-Requested-With", "pelora-backup"},
                                                                   {"Content-Type", "application/json"}};
  ASSERT_TRUE(c.Send(RequestText("POST", "/api/test/body", write, exact)));
  auto r = c.Read();
  EXPECT_EQ(r.body, "{\"size\":1048576,\"truncated\":false}\n");
  EXPECT_FALSE(r.Has("Connection"));  // kept alive

  Conn big(f.port);
  const std::string over(Request::kMaxBody + 4096, 'b');
  std::thread sender([&] { big.Send(RequestText("POST", "/api/test/body", write, over)); });
  auto cut = big.Read();
  sender.join();
  EXPECT_EQ(cut.body, "{\"size\":1048577,\"truncated\":true}\n");
  EXPECT_EQ(cut.Header("Connection"), "close");
  EXPECT_TRUE(big.ClosedWithin(3s));
}

// Bodies still arriving share one budget, counted at their declared length
// before any of it is read: one that would not fit is refused at once, a
// small one passes beside it, and a body gives its share back once it has
// arrived or its connection has ended.
TEST(Server, PendingBodiesShareOneBudget) {
  ServerOptions opts;
  opts.maxPendingBodyBytes = 100 << 10;
  opts.bodyAllowance = 1 << 10;
  Front f(opts, "", addBodyEcho);
  const std::string large(60 << 10, 'x');
  // "100 Continue" comes once the body is counted.
  auto announce = [&](Conn& c, std::size_t length) {
    c.Send("POST /api/test/body HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Requested-With: pelora-backup\r\n"
           "Content-Type: application/json\r\nExpect: 100-continue\r\nContent-Length: " +
           std::to_string(length) + "\r\n\r\n");
    return c.Read(false, 3s).status;
  };
  Conn first(f.port);
  ASSERT_EQ(announce(first, large.size()), 100);
  Conn second(f.port);
  EXPECT_EQ(announce(second, large.size()), 503);
  const std::vector<std::pair<std::string, std::string>> json = {{"X-Requested-With", "pelora-backup"},
                                                                  {"Content-Type", "application/json"}};
  EXPECT_EQ(Fetch(f.port, "POST", "/api/test/body", json, std::string(512, 'y')).status, 200);

  // Arrived whole: its share is free again.
  ASSERT_TRUE(first.Send(large));
  EXPECT_EQ(first.Read().body, "{\"size\":61440,\"truncated\":false}\n");
  Conn third(f.port);
  ASSERT_EQ(announce(third, large.size()), 100);
  // Its client gone before the body: the share is free again too.
  third.Close();
  EXPECT_TRUE(eventually([&] {
    Conn next(f.port);
    return announce(next, large.size()) == 100;
  }));
}

// Slow bodies from one client, past every limit: the oldest are closed to
// make room, bodies that would hold more than the budget are refused, and
// the health check keeps answering at once.
TEST(Server, SlowBodiesPastTheLimitsLeaveTheServiceAnswering) {
  ServerOptions opts;  // the service's own limits
  Front f(opts);
  ASSERT_TRUE(f.http);
  const long before = rssKiB();
  // Each declares 1 MiB, sends half of it and then nothing more.
  constexpr int kAttackers = 200;
  const std::string head = "POST /api/auth/login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                           "X-Requested-With: pelora-backup\r\nContent-Length: 1048576\r\n\r\n{\"password\":\"";
  const std::string half(512 * 1024, 'x');
  std::vector<std::unique_ptr<Conn>> slow;
  for (int i = 0; i < kAttackers; ++i) {
    auto c = std::make_unique<Conn>(f.port);
    ASSERT_TRUE(c->ok());
    c->Send(head);
    c->Send(half);  // fails once the server has answered 503 and closed
    slow.push_back(std::move(c));
  }
  // The limits hold: one client keeps at most its share of connections,
  // and what its bodies hold stays within the budget.
  EXPECT_TRUE(eventually([&] { return f.http->Connections() <= opts.maxConnectionsPerClient; }, 5s))
      << f.http->Connections();
  // Answering, not stalled behind the slow bodies (their deadline is 30 s);
  // the bound leaves room for a machine busy with other work.
  for (int i = 0; i < 5; ++i) {
    const auto start = Clock::now();
    EXPECT_EQ(Fetch(f.port, "GET", "/healthz").status, 200);
    const auto took = Clock::now() - start;
    if (!testutil::kMemorySanitized) {
      EXPECT_LT(took, 2s) << i;
    }
  }
  const long grew = rssKiB() - before;
  std::printf("resident memory grew by %ld KiB under %d slow bodies\n", grew, kAttackers);
  if (!testutil::kMemorySanitized) {
    EXPECT_LT(grew, static_cast<long>((opts.maxPendingBodyBytes + (16 << 20)) / 1024)) << grew << " KiB";
  }
  // A body that stops coming is ended by its own deadline, not held for ever.
  Front quick(ServerOptions{.bodyTimeout = 300ms});
  Conn stuck(quick.port);
  ASSERT_TRUE(stuck.Send(head));
  auto r = stuck.Read(false, 3s);
  EXPECT_EQ(r.status, 408);
  EXPECT_TRUE(stuck.ClosedWithin(3s));
}

TEST(Server, FullServerClosesTheLongestIdleThenRefuses) {
  std::atomic<bool> release{false};
  std::atomic<int> blocked{0};
  ServerOptions opts;
  opts.maxConnections = 3;
  Front f(opts, "", [&](web::Front& s, engine::Engine&) {
    ASSERT_TRUE(s.Handle(Route{"GET /api/test/block",
                               [&](Request& req, Response& res) {
                                 ++blocked;
                                 while (!release && !req.ctx.WaitFor(10ms)) {
                                 }
                                 writeJSON(res, 200, core::OrderedJson{{"ok", true}});
                               },
                               false, false}));
  });
  std::vector<std::unique_ptr<Conn>> conns;
  auto open = [&] {
    conns.push_back(std::make_unique<Conn>(f.port));
    return conns.back().get();
  };
  for (int i = 0; i < 3; ++i) {
    Conn* c = open();
    ASSERT_TRUE(c->Send(RequestText("GET", "/healthz")));
    EXPECT_EQ(c->Read().status, 200);
    std::this_thread::sleep_for(20ms);  // distinct idle times
  }
  // A fourth: the longest idle makes room, the others stay.
  Conn* fourth = open();
  ASSERT_TRUE(fourth->Send(RequestText("GET", "/healthz")));
  EXPECT_EQ(fourth->Read().status, 200);
  EXPECT_TRUE(conns[0]->ClosedWithin(2s));
  for (int i = 1; i < 4; ++i) {
    ASSERT_TRUE(conns[i]->Send(RequestText("GET", "/api/test/block")));
  }
  ASSERT_TRUE(eventually([&] { return blocked.load() == 3; }));
  // Every connection is busy: the next is told to come back, not queued.
  Conn* fifth = open();
  auto r = fifth->Read(false, 3s);
  EXPECT_EQ(r.status, 503);
  EXPECT_NE(r.body.find("连接数已达上限"), std::string::npos) << r.body;
  release = true;
  for (int i = 1; i < 4; ++i) EXPECT_EQ(conns[i]->Read().status, 200) << i;
}

TEST(Server, KeepAliveAndHeaderLimit) {
  Front f;
  Conn c(f.port);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(c.Send(RequestText("GET", "/healthz")));
    EXPECT_EQ(c.Read().status, 200) << i;
  }
  Conn big(f.port);
  ASSERT_TRUE(big.Send(RequestText("GET", "/healthz", {{"X-Big", std::string(70 * 1024, 'x')}})));
  auto r = big.Read();
  EXPECT_EQ(r.status, 431);
  EXPECT_TRUE(big.ClosedWithin(3s));
}

TEST(Server, LargeFileStreamsWithoutGrowingMemory) {
  pelora::testutil::TempDir dir;
  const std::string path = (dir / "big.tar.gz").string();
  // 2 GiB, sparse: past what a 32-bit length holds, and enough that a copy
  // kept in memory would show. Under the sanitizers, which slow the copy
  // several times over and whose memory this test does not judge, a smaller
  // file still proves the stream and the early leave.
  constexpr std::int64_t kSize = testutil::kMemorySanitized ? std::int64_t{256} << 20 : std::int64_t{2} << 30;
  {
    int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, kSize), 0);
    ::close(fd);
  }
  std::atomic<int> sent{0};
  Front f({}, "", [&](web::Front& s, engine::Engine&) {
    ASSERT_TRUE(s.Handle(Route{"GET /api/test/file",
                               [&](Request&, Response& res) {
                                 auto body = std::make_shared<FileBody>();
                                 body->fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
                                 body->length = kSize;
                                 res.Set("Content-Type", "application/octet-stream");
                                 res.file = body;
                                 res.afterSend = [&] { ++sent; };
                               },
                               false, false}));
  });

  auto head = Fetch(f.port, "HEAD", "/api/test/file");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.Header("Content-Length"), std::to_string(kSize));
  EXPECT_TRUE(eventually([&] { return sent == 1; }));

  const long before = rssKiB();
  Conn c(f.port);
  ASSERT_TRUE(c.Send(RequestText("GET", "/api/test/file")));
  std::int64_t got = 0;
  bool zeros = true;
  auto r = c.Read(false, 120s, [&](std::string_view piece) {
    got += static_cast<std::int64_t>(piece.size());
    if (piece.find_first_not_of('\0') != std::string_view::npos) zeros = false;
  });
  const long after = rssKiB();
  EXPECT_TRUE(r.complete);
  EXPECT_EQ(got, kSize);
  EXPECT_TRUE(zeros);
  EXPECT_TRUE(eventually([&] { return sent == 2; }));
  // The whole file went through this process; its memory did not follow.
  if (!testutil::kMemorySanitized) {
    EXPECT_LT(after - before, 16 * 1024) << before << " KiB -> " << after << " KiB";
  }
  c.Close();

  // A client that leaves half-way ends the transfer and frees the file.
  Conn gone(f.port);
  ASSERT_TRUE(gone.Send(RequestText("GET", "/api/test/file")));
  ASSERT_FALSE(gone.ReadSome(5s).empty());
  gone.Close();
  EXPECT_TRUE(eventually([&] { return sent == 3; }, 5s));
  EXPECT_TRUE(eventually([&] { return f.http->Connections() == 0; }, 5s));
}

// Reads the stream until `want` shows up in what arrived.
bool streamUntil(Conn& c, std::string& seen, std::string_view want, std::chrono::milliseconds limit) {
  auto end = Clock::now() + limit;
  while (seen.find(want) == std::string::npos && Clock::now() < end) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    seen += c.ReadSome(std::max(left, 1ms));
    if (c.eof()) break;
  }
  return seen.find(want) != std::string::npos;
}

TEST(Server, EventStreamSendsHelloEventsAndPings) {
  ServerOptions opts;
  opts.pingInterval = 1s;
  Front f(opts);
  const std::string cookie = f.SignIn();
  Conn c(f.port);
  ASSERT_TRUE(c.Send(RequestText("GET", "/api/events", {{"Cookie", cookie}})));
  auto head = c.Read(true);
  ASSERT_EQ(head.status, 200);
  EXPECT_EQ(head.Header("Content-Type"), "text/event-stream; charset=utf-8");
  EXPECT_EQ(head.Header("Cache-Control"), "no-cache, no-store");
  EXPECT_EQ(head.Header("X-Accel-Buffering"), "no");
  EXPECT_EQ(head.Header("Transfer-Encoding"), "chunked");
  std::string seen = c.pending();
  ASSERT_TRUE(streamUntil(c, seen, "event: hello\ndata: {\"version\":\"3.3.4\"}\n\n", 3s)) << seen;
  EXPECT_EQ(f.eng->Broker().SubscriberCount(), 1u);

  f.eng->Broker().Publish("servers.changed");
  EXPECT_TRUE(streamUntil(c, seen, "event: servers.changed\ndata: null\n\n", 3s)) << seen;
  f.eng->Broker().Publish("run.finished", engine::RunEvent{7, 3, "success"}.ToJson());
  EXPECT_TRUE(
      streamUntil(c, seen, "event: run.finished\ndata: {\"runId\":7,\"jobId\":3,\"status\":\"success\"}\n\n", 3s))
      << seen;
  EXPECT_TRUE(streamUntil(c, seen, ": ping\n\n", 3s)) << seen;
  // Frames arrive whole, each in a chunk of its own size.
  EXPECT_NE(seen.find("\r\n: ping\n\n\r\n"), std::string::npos) << seen;

  // The stream is not logged, and its end unsubscribes at once.
  c.Close();
  EXPECT_TRUE(eventually([&] { return f.eng->Broker().SubscriberCount() == 0; }));
}

TEST(Server, ShutdownEndsStreamsAndIdleConnectionsAndLetsRequestsFinish) {
  std::atomic<bool> started{false};
  Front f({}, "", [&](web::Front& s, engine::Engine&) {
    ASSERT_TRUE(s.Handle(Route{"GET /api/test/work",
                               [&](Request&, Response& res) {
                                 started = true;
                                 std::this_thread::sleep_for(1s);
                                 res.body = "done";
                               },
                               false, false}));
  });
  const std::string cookie = f.SignIn();
  Conn stream(f.port);
  ASSERT_TRUE(stream.Send(RequestText("GET", "/api/events", {{"Cookie", cookie}})));
  ASSERT_EQ(stream.Read(true).status, 200);
  Conn idle(f.port);
  ASSERT_TRUE(idle.Send(RequestText("GET", "/healthz")));
  ASSERT_EQ(idle.Read().status, 200);
  Conn busy(f.port);
  ASSERT_TRUE(busy.Send(RequestText("GET", "/api/test/work")));
  ASSERT_TRUE(eventually([&] { return started.load(); }));

  const auto start = Clock::now();
  auto answer = std::async(std::launch::async, [&] { return busy.Read(); });
  auto down = f.http->Shutdown(core::Context::Background().WithTimeout(5s));
  EXPECT_TRUE(down) << (down ? "" : down.error().Text());
  EXPECT_LT(Clock::now() - start, 3s);
  auto r = answer.get();
  EXPECT_EQ(r.body, "done");
  EXPECT_EQ(r.Header("Connection"), "close");
  EXPECT_TRUE(stream.ClosedWithin(1s));
  EXPECT_TRUE(idle.ClosedWithin(1s));
  EXPECT_EQ(Conn(f.port).ok(), false);  // no longer accepting
  f.serving.join();
  EXPECT_TRUE(!f.served && f.served.error().Is(ErrServerClosed));
}

TEST(Server, ShutdownDeadlineCutsWhatIsLeft) {
  std::atomic<bool> started{false}, cancelled{false};
  Front f({}, "", [&](web::Front& s, engine::Engine&) {
    ASSERT_TRUE(s.Handle(Route{"GET /api/test/stuck",
                               [&](Request& req, Response&) {
                                 started = true;
                                 cancelled = req.ctx.WaitFor(30s);
                               },
                               false, false}));
  });
  Conn c(f.port);
  ASSERT_TRUE(c.Send(RequestText("GET", "/api/test/stuck")));
  ASSERT_TRUE(eventually([&] { return started.load(); }));
  const auto start = Clock::now();
  auto down = f.http->Shutdown(core::Context::Background().WithTimeout(300ms));
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().Text(), "context deadline exceeded");
  EXPECT_LT(Clock::now() - start, 2s);
  EXPECT_TRUE(eventually([&] { return cancelled.load(); }, 2s));
  EXPECT_TRUE(c.ClosedWithin(2s));
}

TEST(Server, ListenErrorsReadLikeTheSystemSays) {
  Server a(Service{[](Request&, Response&) {}, nullptr});
  ASSERT_TRUE(a.Listen("127.0.0.1:0"));
  const std::string taken = "127.0.0.1:" + std::to_string(a.Port());
  Server b(Service{[](Request&, Response&) {}, nullptr});
  auto l = b.Listen(taken);
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().Text(), "listen tcp " + taken + ": bind: address already in use");
  EXPECT_EQ(b.Listen("8899").error().Text(), "listen tcp: address 8899: missing port in address");
  EXPECT_EQ(a.Address(), taken);
}

}  // namespace
}  // namespace pelora::web
