// Offsite copies against the assembled service and a real Ceph radosgw: the
// service killed in the middle of an upload resumes the copy after its
// restart and leaves no unfinished multipart upload behind; the target test
// tells a wrong key, an unknown bucket and an unreachable endpoint apart;
// the secret key is never sent back.

#include "s3/client.h"
#include "service.h"

namespace pelora::faults {
namespace {

namespace fs = std::filesystem;

// A bucket made directly on the S3 peer is shared by two parties: the service under test, which
// gets it as a target posted to its API, and a plain S3 client in the test itself. That client
// checks the service's claims from outside, seeing open multipart uploads and object sizes for
// itself. Progress inside the service is read by polling its file listing.
class OffsiteService : public ServiceTest {
 protected:
  void SetUp() override {
    // Both checks stand before the base SetUp, which starts the program and signs in. client() and
    // targetBody() dereference the peer variables without a check of their own.
    PELORA_REQUIRE_PEER("PELORA_TEST_S3_ENDPOINT");
    PELORA_REQUIRE_PEER("PELORA_TEST_SSH_PORT");
    ServiceTest::SetUp();
    // The process id keeps test processes running side by side on one machine out of each other's
    // bucket.
    bucket_ = "pelora-svc-" + std::to_string(::getpid());
    ASSERT_TRUE(client(bucket_).CreateBucket(core::Context::Background()));
  }

  static s3::Client client(const std::string& bucket) {
    s3::Target t;
    t.endpoint = *testutil::PeerEnv("PELORA_TEST_S3_ENDPOINT");
    t.region = *testutil::PeerEnv("PELORA_TEST_S3_REGION");
    t.bucket = bucket;
    t.accessKey = *testutil::PeerEnv("PELORA_TEST_S3_ACCESS_KEY");
    t.secretKey = *testutil::PeerEnv("PELORA_TEST_S3_SECRET_KEY");
    return *s3::Client::Make(t);
  }
  // Endpoint, bucket and secret are parameters because the target test gets each of them wrong in
  // turn. With parts of 5 MiB, an archive of 80,000,000 bytes takes 16 parts (15.3 rounded up),
  // which leaves time to interrupt the upload.
  core::Json targetBody(const std::string& name, const std::string& endpoint, const std::string& bucket,
                        const std::string& secret) const {
    return {{"name", name},
            {"endpoint", endpoint},
            {"region", *testutil::PeerEnv("PELORA_TEST_S3_REGION")},
            {"bucket", bucket},
            {"accessKey", *testutil::PeerEnv("PELORA_TEST_S3_ACCESS_KEY")},
            {"secretKey", secret},
            {"partSizeMiB", 5}};
  }
  std::int64_t addTarget(const core::Json& body) {
    auto j = api.JSON("POST", "/api/offsite/targets", body, 201);
    return j.is_object() ? j.value("id", std::int64_t{0}) : 0;
  }
  // The archive's offsite state as the files page shows it.
  core::Json offsiteOf(const std::string& rel) {
    const auto slash = rel.rfind('/');
    auto listing = api.JSON("GET", "/api/files?path=" + rel.substr(0, slash));
    for (const auto& e : listing["entries"]) {
      // An archive with no copy recorded yet falls through to null, so callers check is_object()
      // before reading the state. The first entry is enough for a job with one target.
      if (e["path"] == rel && !e["offsite"].empty()) return e["offsite"][0];
    }
    return core::Json();
  }

  std::string bucket_;
};

TEST_F(OffsiteService, KilledMidUploadResumesAfterRestartAndLeavesNoPartsBehind) {
  OwnSshd sshd(home.path() / "sshd");
  ASSERT_TRUE(sshd.ok());
  const fs::path site = home.path() / "media";
  // Random bytes do not compress, so the archive stays about as large as the file.
  ASSERT_TRUE(shell("mkdir -p '" + site.string() + "' && head -c 80000000 /dev/urandom > '" + site.string() +
                    "/big.bin' && chmod -R a+rX '" + site.string() + "'"));
  const std::int64_t target = addTarget(targetBody("ceph", *testutil::PeerEnv("PELORA_TEST_S3_ENDPOINT"), bucket_,
                                                   *testutil::PeerEnv("PELORA_TEST_S3_SECRET_KEY")));
  const auto server = addServer(sshd.ServerBody("web"));
  // Posted directly because addJob() has no place for offsiteTargetIds.
  auto job = api.JSON("POST", "/api/jobs",
                      {{"serverId", server},
                       {"name", "media"},
                       {"targets", {{{"kind", "site"}, {"name", "media"}, {"path", site.string()}}}},
                       {"interval", "manual"},
                       {"keepCount", 3},
                       {"enabled", true},
                       {"offsiteTargetIds", {target}}},
                      201);
  const auto view = api.WaitFinished(api.Run(job.value("id", std::int64_t{0})));
  ASSERT_EQ(view["run"]["status"], "success") << view.dump();
  const std::string file = view["items"][0]["file"];
  // The run reports the archive's full path, while the files API matches paths relative to the
  // backup folder.
  const std::string rel = fs::path(file).lexically_relative(backups()).generic_string();

  // Killed while parts are on their way: an unfinished multipart upload.
  const s3::Client peer = client(bucket_);
  const core::Context ctx = core::Context::Background();
  bool underway = false;
  // The upload is visible only between its creation and its completion, hence the short 5 ms poll.
  // A failed listing counts as not yet under way.
  for (auto until = std::chrono::steady_clock::now() + 60s; !underway && std::chrono::steady_clock::now() < until;) {
    auto open = peer.ListMultipartUploads(ctx);
    underway = open && !open->empty();
    if (!underway) std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(underway) << offsiteOf(rel).dump();
  // SIGKILL leaves the service no chance to abort the upload. Kill() also reaps the process and
  // joins its log reader, so Start() can reuse the port and data folder.
  svc.Kill();

  ASSERT_TRUE(svc.Start()) << svc.Log();
  api.SignIn("fault-admin");
  core::Json state;
  for (auto until = std::chrono::steady_clock::now() + 120s; std::chrono::steady_clock::now() < until;) {
    state = offsiteOf(rel);
    if (state.is_object() && state["state"] == "done") break;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_EQ(state["state"], "done") << state.dump() << "\n" << svc.Log();
  auto head = peer.HeadObject(ctx, state["key"].get<std::string>());
  ASSERT_TRUE(head) << head.error().Text();
  // A part lost or sent twice on resuming would change the size.
  EXPECT_EQ(head->size, static_cast<std::int64_t>(fs::file_size(file)));
  EXPECT_TRUE(peer.ListMultipartUploads(ctx)->empty());
}

TEST_F(OffsiteService, TargetTestTellsWhatIsWrongAndTheSecretStaysHidden) {
  const std::string endpoint = *testutil::PeerEnv("PELORA_TEST_S3_ENDPOINT");
  const std::string secret = *testutil::PeerEnv("PELORA_TEST_S3_SECRET_KEY");
  struct Case {
    std::string name;
    core::Json body;
    bool ok;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"good", targetBody("good", endpoint, bucket_, secret), true, ""},
      {"wrong secret", targetBody("wrong secret", endpoint, bucket_, "not-the-secret-key"), false, "访问密钥或私有密钥不正确"},
      {"unknown bucket", targetBody("unknown bucket", endpoint, "no-such-bucket-here", secret), false, "存储桶不存在"},
      {"closed port", targetBody("closed port", "http://127.0.0.1:" + std::to_string(testutil::FreePort()), bucket_, secret),
       false, "无法连接"},
  };
  for (const auto& c : cases) {
    const std::int64_t id = addTarget(c.body);
    auto report = api.JSON("POST", "/api/offsite/targets/" + std::to_string(id) + "/test");
    EXPECT_EQ(report["ok"], c.ok) << c.name << ": " << report.dump();
    // All three steps are reported even when the first one fails, and the cause is read from that
    // first step.
    ASSERT_EQ(report["steps"].size(), 3u) << c.name;
    if (!c.ok) {
      EXPECT_THAT(report["steps"][0]["message"].get<std::string>(), ::testing::HasSubstr(c.message)) << c.name;
    }
  }
  const std::string listed = api.Call("GET", "/api/offsite/targets").body;
  EXPECT_EQ(listed.find(secret), std::string::npos);
  EXPECT_NE(listed.find("\"hasSecret\":true"), std::string::npos);

  // A form without the secret keeps it; bad forms are refused.
  core::Json keep = targetBody("good, renamed", endpoint, bucket_, "");
  // Target 1 is the "good" case, the first one added to a fresh service, so that case must stay
  // first in the list.
  EXPECT_EQ(api.Call("PUT", "/api/offsite/targets/1", keep.dump()).status, 200);
  // Passing again shows that the stored secret survived the empty one in the form.
  EXPECT_EQ(api.JSON("POST", "/api/offsite/targets/1/test")["ok"], true);
  // Each pair spoils one field of an otherwise valid body, so a 400 points at that field.
  for (const auto& [field, value] : std::vector<std::pair<std::string, core::Json>>{
           {"endpoint", "ftp://x"}, {"bucket", "Bad_Bucket"}, {"prefix", "a/../b"}, {"addressing", "dns"},
           {"partSizeMiB", 1}, {"lockMode", "soft"}}) {
    core::Json bad = targetBody("bad", endpoint, bucket_, secret);
    bad[field] = value;
    EXPECT_EQ(api.Call("POST", "/api/offsite/targets", bad.dump()).status, 400) << field;
  }
}

}  // namespace
}  // namespace pelora::faults
