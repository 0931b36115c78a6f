// UploadFile's failure paths against a small S3 stand-in on loopback, where
// a part can be made to fail the way real servers fail: retries, a server
// that refuses to overwrite a part, refusals for good, cancellation.

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "core/encoding.h"
#include "core/strings.h"
#include "http_stub.h"
#include "s3/upload.h"
#include "testutil.h"

namespace pelora::s3 {
namespace {

// Kept as a 64-bit value so that products such as 12 * MiB, and the sizes compared with the int64
// progress count, stay in 64 bits.
constexpr std::int64_t MiB = 1 << 20;

// Encodes the 16 raw digest bytes, not their hex form, since that is what a Content-MD5 header
// carries. The result is 24 characters long.
std::string md5Base64(std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out, &len, EVP_md5(), nullptr);
  return core::Base64Encode(std::string_view(reinterpret_cast<const char*>(out), len));
}

// Matches the name together with its "=", so asking for "part" would not pick up "partNumber=3".
// The value comes back as sent, without percent-decoding. A missing name and an empty value both
// give "", which serve() takes to mean that the request belongs to no upload.
std::string queryValue(const std::string& query, const std::string& name) {
  for (const std::string& pair : core::Split(query, "&")) {
    if (core::HasPrefix(pair, name + "=")) return pair.substr(name.size() + 1);
  }
  return "";
}

// Multipart calls as S3 answers them, with part uploads decided by `onPart`
// (part number, upload id, how often this part was tried in this upload):
// a status and body, or 0 to stall until the stub goes.
class FakeS3 {
 public:
  // The body goes out only for statuses other than 0 and 200: a stall sends nothing, and a 200
  // carries an ETag header instead.
  struct Answer {
    int status;
    std::string body;
  };
  using PartRule = std::function<Answer(int part, const std::string& uploadId, int attempt)>;

  FakeS3(std::int64_t size, PartRule onPart)
      : size_(size),
        onPart_(std::move(onPart)),
        stub_([this](const testutil::HttpRequest& r, testutil::HttpConn& c) { serve(r, c); }) {}

  std::string endpoint() const { return "http://" + stub_.Address(); }

  std::mutex mu;  // guards the fields below
  int created = 0;
  // Ids are appended as requests arrive and never deduplicated, so a second abort of one upload
  // would show up in the comparison.
  std::vector<std::string> aborted;
  std::vector<std::string> completed;
  std::map<std::string, std::map<int, std::string>> parts;  // by upload id: the bodies stored
  int badDigests = 0;  // parts whose Content-MD5 did not match their body

 private:
  // Runs on the stub's workers, possibly several at once, so each touch of the recorded fields
  // takes mu. Starting an upload is matched by its whole query; the later branches for PUT, POST
  // and DELETE need a non-empty uploadId.
  void serve(const testutil::HttpRequest& r, testutil::HttpConn& c) {
    const std::string uploadId = queryValue(r.query, "uploadId");
    if (r.method == "POST" && r.query == "uploads=") {
      std::lock_guard lock(mu);
      const std::string id = "u" + std::to_string(++created);
      c.Reply(200, "<InitiateMultipartUploadResult><UploadId>" + id + "</UploadId></InitiateMultipartUploadResult>");
    } else if (r.method == "PUT" && !uploadId.empty()) {
      // std::stoi throws on an empty string, so a PUT with an uploadId must also carry a
      // partNumber.
      const int part = std::stoi(queryValue(r.query, "partNumber"));
      int attempt = 0;
      {
        std::lock_guard lock(mu);
        // Keyed by upload and part, so counting starts again at 1 after a restart: "u1/2" may have
        // reached 2 while "u2/2" begins at 1. The digest is checked on every attempt, even one the
        // rule goes on to refuse.
        attempt = ++tries_[uploadId + "/" + std::to_string(part)];
        if (r.Header("content-md5") != md5Base64(r.body)) ++badDigests;
      }
      // Called with mu released. Rules can therefore run at the same time for different parts, and
      // a part that stalls below does not block an abort, which needs mu.
      const Answer a = onPart_(part, uploadId, attempt);
      if (a.status == 0) {
        while (!stub_.Stopping()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return;
      }
      // Only an accepted attempt is stored, so a part that failed first and then succeeded appears
      // once.
      if (a.status == 200) {
        std::lock_guard lock(mu);
        parts[uploadId][part] = r.body;
        c.Head(200, 0, "ETag: \"etag-" + std::to_string(part) + "\"\r\n");
        return;
      }
      c.Reply(a.status, a.body);
    } else if (r.method == "POST" && !uploadId.empty()) {
      std::lock_guard lock(mu);
      // The part list in the request is not examined; the tests compare the stored bodies
      // themselves.
      completed.push_back(uploadId);
      c.Reply(200, "<CompleteMultipartUploadResult><ETag></ETag></CompleteMultipartUploadResult>");
    } else if (r.method == "DELETE" && !uploadId.empty()) {
      std::lock_guard lock(mu);
      // The abort is recorded but the bodies in `parts` stay, so tests judge cleanup by this list.
      aborted.push_back(uploadId);
      c.Head(204, 0);
    } else if (r.method == "HEAD") {
      c.Head(200, size_);
    } else {
      c.Reply(400, "<Error><Code>Unexpected</Code></Error>");
    }
  }

  std::int64_t size_;
  PartRule onPart_;
  std::map<std::string, int> tries_;  // guarded by mu
  // Last: made when everything it serves with exists, and gone (its workers
  // joined) before any of that goes.
  testutil::HttpStub stub_;
};

// With parts of 5 MiB the file of 12 MiB + 12345 bytes splits into 5 MiB, 5 MiB and 2 MiB + 12345
// bytes, hence the three parts expected below.
TEST(UploadFile, FailuresOfParts) {
  const testutil::TempDir dir;
  std::string data(12 * MiB + 12345, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 131) >> 7);
  testutil::WriteFile(dir / "f", data);
  const FakeS3::Answer ok{200, ""};
  const FakeS3::Answer busy{503, "<Error><Code>SlowDown</Code></Error>"};

  const struct {
    const char* name;
    FakeS3::PartRule rule;
    const char* err;  // empty: the upload succeeds
    const core::Error* identity;
    // `created` is checked in every case, while `retries` and `restarts` are compared only on
    // success, because a failed result holds no counts to read.
    int created, retries, restarts;
    std::vector<std::string> aborted;
    const char* completed;
  } cases[] = {
      {"a part fails once, then succeeds",
       [&](int part, const std::string&, int attempt) { return part == 2 && attempt == 1 ? busy : ok; }, "",
       nullptr, 1, 1, 0, {}, "u1"},
      {"a lost answer on a server that will not overwrite parts",
       [&](int part, const std::string& id, int attempt) {
         // Part 2 of u1 gets 503, is retried once and then gets 409. That upload is given up and a
         // second one, u2, is accepted whole: two created, one retry, one restart, u1 aborted.
         if (id != "u1" || part != 2) return ok;
         if (attempt == 1) return busy;
         return FakeS3::Answer{409, "<Error><Code>PartAlreadyExist</Code></Error>"};
       },
       "", nullptr, 2, 1, 1, {"u1"}, "u2"},
      {"refused for good",
       [&](int part, const std::string&, int) {
         return part == 3 ? FakeS3::Answer{403, "<Error><Code>AccessDenied</Code></Error>"} : ok;
       },
       "上传第 3 个分片失败: 没有权限（AccessDenied）", &ErrAccessDenied, 1, 0, 0, {"u1"}, ""},
      {"out of tries",
       [&](int part, const std::string&, int) { return part == 1 ? busy : ok; },
       "上传第 1 个分片失败: S3 服务出错（SlowDown）（HTTP 503）", &core::ErrUpstream, 1, 2, 0, {"u1"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new stub for each case makes upload ids start at "u1" again, which the expected ids depend
    // on.
    FakeS3 fake(static_cast<std::int64_t>(data.size()), c.rule);
    auto client = Client::Make({fake.endpoint(), "", "bk", "", "AK", "SK"});
    ASSERT_TRUE(client);
    UploadOptions opts;
    opts.partSize = 5 * MiB;
    opts.attempts = 3;
    opts.backoff = std::chrono::milliseconds(1);
    opts.put.metadata["sha256"] = "given";
    std::int64_t last = 0;
    opts.progress = [&last](std::int64_t sent) { last = sent; };
    auto r = UploadFile(core::Context::Background(), *client, "k", (dir / "f").string(), opts);
    // Declared after `fake`, so it is released before the stub's workers are joined; a worker
    // waiting for mu could otherwise never finish.
    std::lock_guard lock(fake.mu);
    if (*c.err == '\0') {
      ASSERT_TRUE(r) << r.error().Text();
      EXPECT_EQ(r->plan.parts, 3);
      EXPECT_EQ(r->retries, c.retries);
      EXPECT_EQ(r->restarts, c.restarts);
      EXPECT_EQ(last, static_cast<std::int64_t>(data.size())) << "progress ends at the size, resent parts counted once";
      ASSERT_EQ(fake.parts[c.completed].size(), 3u);
      std::string joined;
      // The map is ordered by part number, so this joins the bodies in file order whatever order
      // they arrived in.
      for (const auto& [n, body] : fake.parts[c.completed]) joined += body;
      EXPECT_TRUE(joined == data) << "the parts are the file, in order";
      EXPECT_EQ(fake.parts[c.completed][1].size(), static_cast<std::size_t>(5 * MiB));
      EXPECT_EQ(fake.parts[c.completed][2].size(), static_cast<std::size_t>(5 * MiB));
      EXPECT_EQ(fake.completed, std::vector<std::string>{c.completed});
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Text(), c.err);
      EXPECT_TRUE(r.error().Is(*c.identity));
      EXPECT_TRUE(fake.completed.empty());
    }
    EXPECT_EQ(fake.created, c.created);
    EXPECT_EQ(fake.aborted, c.aborted);
    EXPECT_EQ(fake.badDigests, 0) << "every part carries the Content-MD5 of its body";
  }
}

// The 11 MiB file makes parts of 5, 5 and 1 MiB. Part 2 is never answered, so UploadFile can
// return early only by giving up a request in flight.
TEST(UploadFile, CancelledWhileAPartHangs) {
  const testutil::TempDir dir;
  testutil::WriteFile(dir / "f", std::string(11 * MiB, 'x'));
  FakeS3 fake(11 * MiB, [](int part, const std::string&, int) {
    return part == 2 ? FakeS3::Answer{0, ""} : FakeS3::Answer{200, ""};
  });
  auto client = Client::Make({fake.endpoint(), "", "bk", "", "AK", "SK"});
  ASSERT_TRUE(client);
  const core::Context ctx = core::Context::Background();
  // The thread cancels its own copy of the context, so this works only because copies share one
  // cancellation state. The jthread joins when the test ends.
  std::jthread canceller([ctx] {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ctx.Cancel();
  });
  UploadOptions opts;
  opts.partSize = 5 * MiB;
  const auto start = std::chrono::steady_clock::now();
  auto r = UploadFile(ctx, *client, "k", (dir / "f").string(), opts);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(core::ErrCanceled)) << r.error().Text();
  // Cancellation comes at about 500 ms; the wide margin allows for slow machines while still
  // catching a call that waits out the hung request.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  std::lock_guard lock(fake.mu);
  EXPECT_EQ(fake.aborted, std::vector<std::string>{"u1"}) << "a cancelled upload leaves no parts behind";
}

}  // namespace
}  // namespace pelora::s3
