// The S3 client against a real radosgw (tests/peers/ceph.sh). Each test
// makes a bucket of its own, so that the tests never see each other's
// objects.

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <atomic>
#include <random>
#include <set>
#include <string>

#include "core/encoding.h"
#include "core/strings.h"
#include "core/timefmt.h"
#include "s3/upload.h"
#include "testutil.h"

namespace pelora::s3 {
namespace {

// Typed as 64-bit, so that sizes computed from it are not held in an int.
constexpr std::int64_t MiB = 1 << 20;
constexpr const char* kEndpointVar = "PELORA_TEST_S3_ENDPOINT";

// Collects a download in memory. Write appends, so a new writer is needed for each object that is
// compared.
class StringWriter : public core::Writer {
 public:
  core::Status Write(std::string_view data) override {
    text.append(data);
    return {};
  }
  std::string text;
};

// Works out the digest with OpenSSL directly, as a value to hold against the one that the upload
// stores in the metadata. EVP_Digest sets len to 32 for SHA-256, which gives 64 hex digits.
std::string sha256Hex(std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out, &len, EVP_sha256(), nullptr);
  return core::HexEncode(std::string_view(reinterpret_cast<const char*>(out), len));
}

// The length is also the seed, so the same size gives the same bytes in each run and a failure can
// be repeated.
std::string randomBytes(std::size_t n) {
  std::mt19937_64 gen(n);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

// The random number keeps separate runs apart on a peer that still holds old buckets, and the
// counter keeps calls within one run apart. The argument becomes part of the bucket name, so it
// must use characters allowed there.
std::string uniqueBucket(const char* what) {
  static std::atomic<int> n{0};
  std::random_device rd;
  return std::string("pelora-") + what + "-" + std::to_string(rd() % 1000000) + "-" + std::to_string(++n);
}

// The endpoint and both keys are read without a check, so a test calls PELORA_REQUIRE_PEER before
// it gets here. Only the region has a fallback.
Target peerTarget(const std::string& bucket) {
  Target t;
  t.endpoint = *testutil::PeerEnv(kEndpointVar);
  t.region = testutil::PeerEnv("PELORA_TEST_S3_REGION").value_or("default");
  t.bucket = bucket;
  t.accessKey = *testutil::PeerEnv("PELORA_TEST_S3_ACCESS_KEY");
  t.secretKey = *testutil::PeerEnv("PELORA_TEST_S3_SECRET_KEY");
  return t;
}

// A client of a new bucket on the peer.
Client newBucket(const char* what, ClientOptions options = {}, bool objectLock = false, std::string prefix = "") {
  Target t = peerTarget(uniqueBucket(what));
  t.prefix = std::move(prefix);
  auto client = Client::Make(t, std::move(options));
  // Throws because the ASSERT macros cannot be used in a function that returns a value; GoogleTest
  // turns the exception into a failure of the calling test.
  if (!client) throw std::runtime_error(client.error().Text());
  if (auto made = client->CreateBucket(core::Context::Background(), objectLock); !made) {
    throw std::runtime_error(made.error().Text());
  }
  return *client;
}

const core::Context bg = core::Context::Background();

TEST(S3Peer, RoundTripRangesAndDelete) {
  PELORA_REQUIRE_PEER("PELORA_TEST_S3_ENDPOINT");
  const Client client = newBucket("round", {}, false, "备份 daily");
  const testutil::TempDir dir;
  // Small enough for a single request, as the plan is checked to be below, with seven odd bytes so
  // that the size is no round number.
  const std::string data = randomBytes(3 * MiB + 7);
  testutil::WriteFile(dir / "f", data);
  // The blank, plus sign, slash and Chinese characters each need the same encoding in the address
  // and in the signature, or the server refuses the request.
  const std::string key = "a b+c/文件 1.tar.gz";

  auto up = UploadFile(bg, client, key, (dir / "f").string());
  ASSERT_TRUE(up) << up.error().Text();
  EXPECT_FALSE(up->plan.multipart);
  auto head = client.HeadObject(bg, key);
  ASSERT_TRUE(head) << head.error().Text();
  EXPECT_EQ(head->size, static_cast<std::int64_t>(data.size()));
  EXPECT_EQ(head->metadata["sha256"], sha256Hex(data));
  // 1700000000 is 14 November 2023, a floor that shows the server's date was really converted to
  // Unix seconds.
  EXPECT_GT(head->lastModified, 1700000000);

  // A ByteRange is an offset and a length, not a first and last byte: {1000, 5000} must match
  // substr(1000, 5000). A length of -1 reads to the end, here the last ten bytes.
  const struct {
    const char* name;
    std::optional<ByteRange> range;
    std::string want;
  } reads[] = {
      {"whole", std::nullopt, data},
      {"middle", ByteRange{1000, 5000}, data.substr(1000, 5000)},
      {"to the end", ByteRange{static_cast<std::int64_t>(data.size()) - 10, -1}, data.substr(data.size() - 10)},
  };
  for (const auto& r : reads) {
    SCOPED_TRACE(r.name);
    StringWriter out;
    ASSERT_TRUE(client.GetObject(bg, key, out, r.range));
    // Compared through EXPECT_TRUE so that a mismatch reports a size and does not print megabytes
    // of random bytes.
    EXPECT_TRUE(out.text == r.want) << out.text.size() << " bytes";
  }

  // The prefix is the client's business: a listing of the bucket root
  // through a client without it shows where the object really is.
  Target bare = client.target();
  bare.prefix.clear();
  auto root = Client::Make(bare)->ListObjects(bg, "", "");
  ASSERT_TRUE(root);
  ASSERT_EQ(root->objects.size(), 1u);
  EXPECT_EQ(root->objects[0].key, "备份 daily/" + key);

  ASSERT_TRUE(client.DeleteObject(bg, key));
  // A HEAD answer carries no error body, yet it must lead to the same error as the GET below,
  // whose answer can name the code.
  auto gone = client.HeadObject(bg, key);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().Is(ErrNoSuchKey));
  StringWriter out;
  auto missing = client.GetObject(bg, key, out);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(ErrNoSuchKey)) << missing.error().Text();
  EXPECT_TRUE(client.DeleteObject(bg, key)) << "deleting what is gone succeeds";
}

TEST(S3Peer, Multipart) {
  PELORA_REQUIRE_PEER("PELORA_TEST_S3_ENDPOINT");
  const testutil::TempDir dir;
  const std::string data = randomBytes(35 * MiB / 2);  // three and a half parts of 5 MiB
  testutil::WriteFile(dir / "f", data);
  const std::string small = data.substr(0, 12 * MiB);
  testutil::WriteFile(dir / "small", small);

  std::mutex mu;
  std::vector<std::string> partDigests;  // the Content-MD5 of every part request
  std::atomic<bool> spoil{false};
  ClientOptions options;
  // The hook sees the headers before they are signed, so a digest replaced here is covered by the
  // signature. The server then complains about the digest and not about the signature. Requests
  // other than part uploads are left alone.
  options.beforeSign = [&](std::string_view method, std::string_view target, Params& headers) {
    if (method != "PUT" || target.find("partNumber=") == std::string_view::npos) return;
    std::lock_guard lock(mu);
    std::string md5;
    for (auto& [name, value] : headers) {
      if (name != "Content-MD5") continue;
      md5 = value;
      // The "&" after the number keeps parts 20 to 29 from matching. The true digest has already
      // been copied to md5, so the list holds what the client computed.
      if (spoil && target.find("partNumber=2&") != std::string_view::npos) value = "1B2M2Y8AsgTpgAmY7PhCfg==";
    }
    // A part without the header is recorded as an empty string, which the count further down looks
    // for.
    partDigests.push_back(md5);
  };
  const Client client = newBucket("multi", options);

  // 17.5 MiB in parts of 5 MiB makes three full parts and one of 2.5 MiB. 12 MiB would need three
  // such parts, so with a cap of two the part size has to rise to 6 MiB.
  const struct {
    const char* name;
    const char* file;
    const std::string& content;
    int maxParts;
    std::int64_t partSize;
    int parts;
  } cases[] = {
      {"three and a half parts", "f", data, kMaxParts, 5 * MiB, 4},
      {"part size raised to stay within the cap", "small", small, 2, 6 * MiB, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The hook is shared by both uploads, so the list is emptied to make the counts below belong
    // to this case alone.
    partDigests.clear();
    UploadOptions opts;
    opts.partSize = 5 * MiB;
    opts.maxParts = c.maxParts;
    std::int64_t last = 0;
    // Keeps only the latest report; after the upload it must equal the full size of the file.
    opts.progress = [&last](std::int64_t sent) { last = sent; };
    auto up = UploadFile(bg, client, c.file, (dir / c.file).string(), opts);
    ASSERT_TRUE(up) << up.error().Text();
    EXPECT_EQ(up->plan.partSize, c.partSize);
    EXPECT_EQ(up->plan.parts, c.parts);
    EXPECT_EQ(last, static_cast<std::int64_t>(c.content.size()));
    // One request per part: a part that was sent again would add another entry.
    ASSERT_EQ(partDigests.size(), static_cast<std::size_t>(c.parts));
    EXPECT_EQ(std::count(partDigests.begin(), partDigests.end(), ""), 0) << "a part went without Content-MD5";
    // The content is random, so two equal digests would mean that the same stretch of the file was
    // sent as two parts.
    EXPECT_EQ(std::set<std::string>(partDigests.begin(), partDigests.end()).size(), partDigests.size());

    auto head = client.HeadObject(bg, c.file);
    ASSERT_TRUE(head);
    EXPECT_EQ(head->size, static_cast<std::int64_t>(c.content.size()));
    EXPECT_EQ(head->metadata["sha256"], sha256Hex(c.content));
    // S3 ends the ETag of a multipart object with a dash and the number of parts, which shows that
    // the server joined the expected number.
    EXPECT_TRUE(core::HasSuffix(head->etag, "-" + std::to_string(c.parts))) << head->etag;
    StringWriter out;
    ASSERT_TRUE(client.GetObject(bg, c.file, out));
    EXPECT_TRUE(out.text == c.content);
  }

  // A part whose Content-MD5 does not match its body is refused by the
  // server, and the failed upload is aborted rather than left behind.
  spoil = true;
  UploadOptions opts;
  opts.partSize = 5 * MiB;
  // Keeps any wait between attempts short, because this upload is meant to fail.
  opts.backoff = std::chrono::milliseconds(1);
  auto bad = UploadFile(bg, client, "bad", (dir / "f").string(), opts);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Is(core::ErrConflict)) << bad.error().Text();
  EXPECT_NE(bad.error().Text().find("BadDigest"), std::string::npos) << bad.error().Text();
  auto uploads = client.ListMultipartUploads(bg);
  ASSERT_TRUE(uploads);
  EXPECT_TRUE(uploads->empty());
  EXPECT_TRUE(client.HeadObject(bg, "bad").error().Is(ErrNoSuchKey));
}

TEST(S3Peer, ListPagesAndAbandonedUploads) {
  PELORA_REQUIRE_PEER("PELORA_TEST_S3_ENDPOINT");
  const Client client = newBucket("list", {}, false, "p");
  std::vector<std::string> want;
  for (int i = 0; i < 5; ++i) {
    // One key carries blanks, Chinese characters and XML's special characters, so the listing has
    // to be decoded back to the exact name.
    const std::string key = "l/" + std::to_string(i) + (i == 3 ? " 空 格&<>" : "");
    ASSERT_TRUE(client.PutObject(bg, key, std::string(static_cast<std::size_t>(i), 'x')));
    want.push_back(key);
  }
  ASSERT_TRUE(client.PutObject(bg, "m/other", std::string("y")));
  // Shares the first letter but not the slash, so it shows that "l/" is matched as a whole prefix.
  ASSERT_TRUE(client.PutObject(bg, "l-not-in-folder", std::string("z")));

  std::vector<std::string> seen;
  std::string token;
  int pages = 0;
  // Five keys at two to a page arrive as 2, 2 and 1, which makes three pages. The limit of ten
  // ends the loop should the token never become empty.
  do {
    auto page = client.ListObjects(bg, "l/", token, 2);
    ASSERT_TRUE(page) << page.error().Text();
    ++pages;
    for (const ObjectInfo& o : page->objects) {
      seen.push_back(o.key);
      // Object i holds i bytes and its digit is the third character of the key, so each size can
      // be checked against the name.
      EXPECT_EQ(o.size, static_cast<std::int64_t>(o.key[2] - '0')) << o.key;
      EXPECT_GT(o.lastModified, 1700000000);
    }
    token = page->nextToken;
  } while (!token.empty() && pages < 10);
  // Also shows that the client's own prefix "p" is removed from the listed keys and that their
  // order is kept across pages.
  EXPECT_EQ(seen, want);
  EXPECT_EQ(pages, 3);

  // An upload that was started and never finished is found and aborted.
  auto id = client.CreateMultipartUpload(bg, "abandoned");
  ASSERT_TRUE(id) << id.error().Text();
  auto uploads = client.ListMultipartUploads(bg);
  ASSERT_TRUE(uploads) << uploads.error().Text();
  ASSERT_EQ(uploads->size(), 1u);
  EXPECT_EQ((*uploads)[0].key, "abandoned");
  EXPECT_EQ((*uploads)[0].uploadId, *id);
  EXPECT_GT((*uploads)[0].initiated, 1700000000);
  ASSERT_TRUE(client.AbortMultipartUpload(bg, "abandoned", *id));
  uploads = client.ListMultipartUploads(bg);
  ASSERT_TRUE(uploads);
  EXPECT_TRUE(uploads->empty());
  EXPECT_TRUE(client.AbortMultipartUpload(bg, "abandoned", *id)) << "aborting twice is no error";
}

TEST(S3Peer, VirtualHostedAddressing) {
  PELORA_REQUIRE_PEER("PELORA_TEST_S3_ENDPOINT");
  // The bucket is created through path-style addressing; the second client below only uses it.
  const Client path = newBucket("virtual");
  Target t = path.target();
  // Takes what follows the last colon, so the peer's endpoint has to end in a port.
  const std::string port = t.endpoint.substr(t.endpoint.rfind(':') + 1);
  // Virtual-hosted addressing puts the bucket in front of the host name, which needs a domain name
  // and not an IP address.
  t.endpoint = "http://localhost:" + port;
  t.addressing = Addressing::kVirtual;
  ClientOptions options;
  std::atomic<int> requests{0};
  options.prepare = [&](curl::Easy& easy) {
    // Names the address for bucket.localhost directly, so the test needs no DNS entry, but the
    // peer must listen on 127.0.0.1. The callback refers to local variables that have to outlive
    // the client.
    easy.AddResolve(t.bucket + ".localhost:" + port + ":127.0.0.1");
    ++requests;
  };
  auto client = Client::Make(t, options);
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->PutObject(bg, "dir/v 1", std::string("virtual")));
  StringWriter out;
  ASSERT_TRUE(client->GetObject(bg, "dir/v 1", out));
  EXPECT_EQ(out.text, "virtual");
  auto page = client->ListObjects(bg, "dir/", "");
  ASSERT_TRUE(page);
  ASSERT_EQ(page->objects.size(), 1u);
  EXPECT_EQ(page->objects[0].key, "dir/v 1");
  // One PUT, one GET and one listing: prepare runs once for each request.
  EXPECT_EQ(requests, 3);
  // The same object through path-style addressing: both name one bucket.
  EXPECT_TRUE(path.HeadObject(bg, "dir/v 1"));
}

// The three faulty targets are copies of the working one with a single field changed, so the
// message can only be about that field.
TEST(S3Peer, TestOperation) {
  PELORA_REQUIRE_PEER("PELORA_TEST_S3_ENDPOINT");
  const Client good = newBucket("check");
  Target wrongKey = good.target();
  wrongKey.secretKey = "not-the-secret";
  Target noBucket = good.target();
  noBucket.bucket = "pelora-no-such-bucket";
  Target closed = good.target();
  const int port = testutil::FreePort();
  closed.endpoint = "http://127.0.0.1:" + std::to_string(port);

  const struct {
    const char* name;
    Target target;
    // Compared as a prefix, because the closed-port message goes on with the text of the
    // connection error.
    std::string firstMessage;  // empty: every step succeeds
  } cases[] = {
      {"usable", good.target(), ""},
      {"wrong secret key", wrongKey, "访问密钥或私有密钥不正确（SignatureDoesNotMatch）"},
      {"unknown bucket", noBucket, "存储桶不存在: pelora-no-such-bucket"},
      {"closed port", closed, "无法连接到 http://127.0.0.1:" + std::to_string(port) + ": "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = Client::Make(c.target);
    ASSERT_TRUE(client);
    const std::vector<TestStep> steps = TestTarget(bg, *client);
    // The list has three entries even when the first step fails; the steps after it are then
    // reported as not run instead of being left out.
    ASSERT_EQ(steps.size(), 3u);
    EXPECT_EQ(steps[0].name, "写入测试对象");
    if (c.firstMessage.empty()) {
      for (const TestStep& s : steps) EXPECT_TRUE(s.ok) << s.name << ": " << s.message;
      continue;
    }
    EXPECT_FALSE(steps[0].ok);
    EXPECT_TRUE(core::HasPrefix(steps[0].message, c.firstMessage)) << steps[0].message;
    EXPECT_EQ(steps[0].message.find("not-the-secret"), std::string::npos);
    EXPECT_EQ(steps[1].message, "未执行：前一步失败");
    EXPECT_FALSE(steps[2].ok);
  }
  // Looks at the whole bucket, so a test object left behind under any key would be noticed.
  auto left = good.ListObjects(bg, "", "");
  ASSERT_TRUE(left);
  EXPECT_TRUE(left->objects.empty()) << "the test object is removed";
}

TEST(S3Peer, ObjectLock) {
  PELORA_REQUIRE_PEER("PELORA_TEST_S3_ENDPOINT");
  // The last argument asks for object lock when the bucket is created; the retention set below
  // depends on it.
  const Client client = newBucket("lock", {}, true);
  PutOptions opts;
  opts.lockMode = LockMode::kCompliance;
  // One day ahead, far longer than the test runs. Under compliance mode the retention cannot be
  // lifted early, so the object stays on the peer after the test.
  opts.retainUntil = core::NowUnix() + 86400;
  auto version = client.PutObject(bg, "locked", std::string("keep me"), opts);
  ASSERT_TRUE(version) << version.error().Text();
  ASSERT_FALSE(version->empty()) << "a locked bucket keeps versions";

  // The version must be named. Without it, a delete in a versioned bucket only adds a delete
  // marker and succeeds, and the lock would not be tested.
  auto refused = client.DeleteObject(bg, "locked", *version);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(ErrObjectLocked)) << refused.error().Text();
  // The specific error must also count as the general conflict, so that callers can test for
  // either.
  EXPECT_TRUE(refused.error().Is(core::ErrConflict));

  auto head = client.HeadObject(bg, "locked");
  ASSERT_TRUE(head) << "the locked version is still there";
  EXPECT_EQ(head->versionId, *version);
}

}  // namespace
}  // namespace pelora::s3
