// Offsite copies through the engine against the real peers (sshd for the
// backups, a Ceph radosgw for the bucket): copies made after each backup
// with their SHA-256, remote retention, fetching a copy back, and a target
// that goes away in the middle of an upload.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <netinet/in.h>
#include <openssl/sha.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "bt/ssh.h"
#include "engine_fixture.h"
#include "s3/client.h"

namespace pelora::engine {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::addJob;
using testing::addPeerServer;
using testing::EngineHome;
using testing::PublicDir;
using ::testing::HasSubstr;

std::string sh(const std::string& cmd) {
  auto r = testutil::RunShell("bash -o pipefail -c " + bt::ShellQuote(cmd) + " 2>&1");
  EXPECT_EQ(r.status, 0) << cmd << "\n" << r.out;
  return r.out;
}

std::string sha256Of(const std::string& bytes) {
  unsigned char sum[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), sum);
  std::string out;
  for (unsigned char c : sum) out += fmt::format("{:02x}", c);
  return out;
}

class StringWriter : public core::Writer {
 public:
  core::Status Write(std::string_view d) override {
    text.append(d);
    return {};
  }
  std::string text;
};

// Forwards connections on a loopback port to another, at a modest rate,
// until stopped: the target's endpoint as a test can take it away and bring
// it back.
class Forwarder {
 public:
  explicit Forwarder(int to, int port = 0) : to_(to) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ::listen(listener_, 16);
    socklen_t len = sizeof a;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    accepter_ = std::thread([this] { accept(); });
  }
  ~Forwarder() { Stop(); }
  int port() const { return port_; }
  // Closes the listener and every connection at once.
  void Stop() {
    if (stopped_.exchange(true)) return;
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    accepter_.join();
    for (auto& t : pipes_) t.join();
  }

 private:
  void accept() {
    for (;;) {
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, 50) < 0 || stopped_) return;
      if (!(p.revents & POLLIN)) continue;
      int in = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (in < 0) return;
      int out = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(static_cast<std::uint16_t>(to_));
      if (::connect(out, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(in);
        ::close(out);
        continue;
      }
      pipes_.emplace_back([this, in, out] { pipe(in, out); });
    }
  }
  void pipe(int a, int b) {
    char buf[65536];
    pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    while (!stopped_) {
      if (::poll(fds, 2, 50) <= 0) continue;
      bool done = false;
      for (int i = 0; i < 2 && !done; ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
        if (n <= 0 || ::send(fds[1 - i].fd, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) done = true;
        // About 16 MB/s each way: an upload lasts long enough to be caught.
        if (n > 0) std::this_thread::sleep_for(std::chrono::microseconds(n / 16));
      }
      if (done) break;
    }
    ::close(a);
    ::close(b);
  }

  int to_;
  int port_ = 0;
  int listener_ = -1;
  std::atomic<bool> stopped_{false};
  std::thread accepter_;
  std::vector<std::thread> pipes_;  // touched by the accepting thread until it has ended
};

int portOf(const std::string& endpoint) { return std::stoi(endpoint.substr(endpoint.rfind(':') + 1)); }

class Offsite : public ::testing::Test {
 protected:
  void SetUp() override {
    PELORA_REQUIRE_PEER("PELORA_TEST_SSH_PORT");
    PELORA_REQUIRE_PEER("PELORA_TEST_S3_ENDPOINT");
    endpoint_ = *testutil::PeerEnv("PELORA_TEST_S3_ENDPOINT");
    Config c = home_.config();
    c.OffsiteRetry = 1s;
    e_ = home_.open(c);
    ASSERT_TRUE(e_);
    server_ = addPeerServer(*e_, "generic");
    bucket_ = fmt::format("pelora-eng-{}-{}", ::getpid(), counter_++);
  }
  void TearDown() override { e_.reset(); }

  store::OffsiteTarget target(const std::string& endpoint) {
    store::OffsiteTarget t;
    t.Name = "ceph";
    t.Endpoint = endpoint;
    t.Region = *testutil::PeerEnv("PELORA_TEST_S3_REGION");
    t.Bucket = bucket_;
    t.Prefix = "fleet";
    t.AccessKey = *testutil::PeerEnv("PELORA_TEST_S3_ACCESS_KEY");
    t.PartSizeMiB = 5;
    return t;
  }
  s3::Client peerClient() {
    s3::Target t;
    t.endpoint = endpoint_;
    t.region = *testutil::PeerEnv("PELORA_TEST_S3_REGION");
    t.bucket = bucket_;
    t.prefix = "fleet";
    t.accessKey = *testutil::PeerEnv("PELORA_TEST_S3_ACCESS_KEY");
    t.secretKey = *testutil::PeerEnv("PELORA_TEST_S3_SECRET_KEY");
    return *s3::Client::Make(t);
  }
  std::int64_t addTarget(const std::string& endpoint) {
    auto id = e_->SaveOffsiteTarget(target(endpoint), *testutil::PeerEnv("PELORA_TEST_S3_SECRET_KEY"));
    EXPECT_TRUE(id) << (id ? "" : id.error().Text());
    return id ? *id : 0;
  }
  std::string backUp(std::int64_t jobID) {
    auto runID = e_->TriggerRun(jobID, "manual");
    EXPECT_TRUE(runID);
    for (auto until = std::chrono::steady_clock::now() + 120s; std::chrono::steady_clock::now() < until;) {
      auto r = e_->Store().GetRun(*runID);
      if (r && r->Status != store::kRunRunning && e_->ActiveRuns() == 0) break;
      std::this_thread::sleep_for(20ms);
    }
    auto items = e_->Store().ListRunItems(*runID);
    EXPECT_TRUE(items && items->size() == 1 && items->front().Status == "ok");
    return items && !items->empty() ? items->front().File : std::string();
  }
  // Waits until the archive's copy reaches `state`; returns the copy.
  store::OffsiteCopy waitCopy(const std::string& path, const std::string& state, std::chrono::seconds limit = 60s) {
    store::OffsiteCopy last;
    for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
      auto copies = e_->OffsiteCopiesByPath();
      if (auto it = copies.find(path); it != copies.end() && !it->second.empty()) {
        last = it->second.front();
        if (last.State == state) return last;
      }
      std::this_thread::sleep_for(20ms);
    }
    ADD_FAILURE() << path << " never reached " << state << " (last: " << last.State << " " << last.Error << ")";
    return last;
  }

  static inline int counter_ = 0;
  EngineHome home_;
  std::unique_ptr<Engine> e_;
  std::int64_t server_ = 0;
  std::string endpoint_;
  std::string bucket_;
  PublicDir sites_;
};

TEST_F(Offsite, CopiesFollowBackupsOldOnesArePrunedAndOneComesBack) {
  const core::Context ctx = core::Context::Background();
  ASSERT_TRUE(peerClient().CreateBucket(ctx));
  const std::int64_t targetID = addTarget(endpoint_);
  const fs::path site = sites_.path() / "shop";
  sh("mkdir -p '" + site.string() + "' && head -c 300000 /dev/urandom > '" + site.string() + "/a.bin'");
  const auto jobID = addJob(*e_, server_, "shop", {{"site", "shop", site.string(), ""}});
  auto job = *e_->Store().GetJob(jobID);
  job.OffsiteTargetIDs = {targetID};
  job.OffsiteKeep = 2;
  ASSERT_TRUE(e_->Store().UpdateJob(job));
  e_->StartOffsite();

  // Three backups, a second apart so that their names differ.
  std::vector<std::string> archives;
  std::vector<store::OffsiteCopy> copies;
  for (int i = 0; i < 3; ++i) {
    if (i > 0) std::this_thread::sleep_for(1100ms);
    sh(fmt::format("printf 'round {}' > '{}/round.txt'", i, site.string()));
    archives.push_back(backUp(jobID));
    copies.push_back(waitCopy(archives.back(), "done"));
  }

  // The copy is the archive, byte for byte, with its SHA-256 beside it.
  s3::Client client = peerClient();
  const std::string local = testutil::ReadFile(archives.back());
  StringWriter remote;
  ASSERT_TRUE(client.GetObject(ctx, copies.back().Key, remote));
  EXPECT_EQ(remote.text, local);
  auto head = client.HeadObject(ctx, copies.back().Key);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->metadata["sha256"], sha256Of(local));
  EXPECT_EQ(copies.back().SHA256, sha256Of(local));
  EXPECT_THAT(copies.back().Key, ::testing::StartsWith(e_->OffsitePrefix() + "/peer/shop/site/shop/"));

  // Two copies kept remotely, the oldest gone (pruned just after the copy
  // is recorded), the local ones untouched.
  core::Result<Engine::OffsiteListing> listed = core::Fail(core::Error(""));
  std::vector<std::string> keys;
  for (auto until = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < until;) {
    listed = e_->ListOffsiteObjects(ctx, targetID, "", 100);
    ASSERT_TRUE(listed) << listed.error().Text();
    keys.clear();
    for (const auto& o : listed->objects) keys.push_back(o.info.key);
    if (keys.size() <= 2) break;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_THAT(keys, ::testing::ElementsAre(copies[1].Key, copies[2].Key));
  for (const auto& a : archives) EXPECT_TRUE(fs::exists(a)) << a;
  for (const auto& o : listed->objects) EXPECT_TRUE(o.local) << o.info.key;

  // The newest archive lost here comes back from the bucket, byte for byte.
  fs::remove(archives.back());
  auto runID = e_->StartFetch(targetID, copies.back().Key);
  ASSERT_TRUE(runID) << runID.error().Text();
  store::Run run;
  for (auto until = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < until;) {
    run = *e_->Store().GetRun(*runID);
    if (run.Status != store::kRunRunning && e_->ActiveRuns() == 0) break;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(run.Status, store::kRunSuccess) << run.Message;
  EXPECT_EQ(run.Kind, store::kRunFetch);
  EXPECT_EQ(testutil::ReadFile(archives.back()), local);
  // A second fetch of it is refused: the file is there again.
  auto again = e_->StartFetch(targetID, copies.back().Key);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(core::ErrConflict)) << again.error().Text();
  // Nothing half-made is left in the bucket.
  EXPECT_TRUE(client.ListMultipartUploads(ctx)->empty());
}

TEST_F(Offsite, TargetGoneMidUploadFailsTheCopyNotTheBackupAndResumes) {
  const core::Context ctx = core::Context::Background();
  ASSERT_TRUE(peerClient().CreateBucket(ctx));
  auto forwarder = std::make_unique<Forwarder>(portOf(endpoint_));
  const int port = forwarder->port();
  const std::int64_t targetID = addTarget(fmt::format("http://127.0.0.1:{}", port));
  const fs::path site = sites_.path() / "media";
  // Incompressible, several parts: the upload lasts long enough to be cut.
  sh("mkdir -p '" + site.string() + "' && head -c 60000000 /dev/urandom > '" + site.string() + "/big.bin'");
  const auto jobID = addJob(*e_, server_, "media", {{"site", "media", site.string(), ""}});
  auto job = *e_->Store().GetJob(jobID);
  job.OffsiteTargetIDs = {targetID};
  ASSERT_TRUE(e_->Store().UpdateJob(job));
  e_->StartOffsite();

  const std::string archive = backUp(jobID);
  // Read by a program of its own: the copy starts at once, and a slow
  // read here (under a sanitizer) would miss it.
  auto digest = [&] { return sh("sha256sum '" + archive + "' | cut -d' ' -f1"); };
  const std::string local = digest();
  // Cut the endpoint once the upload is well under way.
  bool sending = false;
  for (auto until = std::chrono::steady_clock::now() + 60s; !sending && std::chrono::steady_clock::now() < until;) {
    for (const auto& live : e_->LiveRuns()) sending = sending || (live.Kind == "offsite" && live.Bytes > (8 << 20));
    if (!sending) std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(sending) << "the copy was made before the test could cut it";
  forwarder->Stop();
  store::OffsiteCopy failed = waitCopy(archive, "failed");
  EXPECT_FALSE(failed.Error.empty());
  EXPECT_EQ(digest(), local) << "the local archive is intact";
  EXPECT_EQ(e_->Store().ListRunsFiltered(jobID, {}, 5)->front().Status, store::kRunSuccess);

  // Back on the same port: the queue makes the copy on its own.
  forwarder = std::make_unique<Forwarder>(portOf(endpoint_), port);
  store::OffsiteCopy done = waitCopy(archive, "done", 90s);
  EXPECT_EQ(done.SHA256 + "\n", local);
  EXPECT_GE(done.Attempts, 2);
  EXPECT_TRUE(peerClient().ListMultipartUploads(ctx)->empty());
  const std::string logs = [&] {
    std::string out;
    const auto lines = e_->Store().ListLogs(done.RunID, 0);
    for (const auto& l : *lines) out += l.Message + "\n";
    return out;
  }();
  EXPECT_THAT(logs, HasSubstr("上传 "));
  EXPECT_THAT(logs, HasSubstr("已上传"));
}

TEST_F(Offsite, CopiesUnderObjectLockOutliveRetention) {
  const core::Context ctx = core::Context::Background();
  ASSERT_TRUE(peerClient().CreateBucket(ctx, /*objectLock=*/true));
  store::OffsiteTarget locked = target(endpoint_);
  locked.LockDays = 1;
  locked.LockMode = "COMPLIANCE";
  auto targetID = e_->SaveOffsiteTarget(locked, *testutil::PeerEnv("PELORA_TEST_S3_SECRET_KEY"));
  ASSERT_TRUE(targetID) << targetID.error().Text();
  const fs::path site = sites_.path() / "ledger";
  sh("mkdir -p '" + site.string() + "' && printf one > '" + site.string() + "/a.txt'");
  const auto jobID = addJob(*e_, server_, "ledger", {{"site", "ledger", site.string(), ""}});
  auto job = *e_->Store().GetJob(jobID);
  job.OffsiteTargetIDs = {*targetID};
  job.OffsiteKeep = 1;
  ASSERT_TRUE(e_->Store().UpdateJob(job));
  e_->StartOffsite();

  const std::string first = backUp(jobID);
  const store::OffsiteCopy a = waitCopy(first, "done");
  EXPECT_FALSE(a.VersionID.empty()) << "a locked bucket keeps versions";
  std::this_thread::sleep_for(1100ms);
  const std::string second = backUp(jobID);
  const store::OffsiteCopy b = waitCopy(second, "done");

  // Beyond the one copy kept, but locked for a day: it stays, and the run's
  // log says it will be tried again.
  std::string logs;
  for (auto until = std::chrono::steady_clock::now() + 20s;
       logs.find("仍在对象锁定期内") == std::string::npos && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(20ms);
    logs.clear();
    const auto lines = e_->Store().ListLogs(b.RunID, 0);
    for (const auto& l : *lines) logs += l.Message + "\n";
  }
  EXPECT_THAT(logs, HasSubstr("仍在对象锁定期内"));
  auto head = peerClient().HeadObject(ctx, a.Key);
  EXPECT_TRUE(head) << "the locked copy was deleted";
  EXPECT_TRUE(peerClient().HeadObject(ctx, b.Key));
}

}  // namespace
}  // namespace pelora::engine
