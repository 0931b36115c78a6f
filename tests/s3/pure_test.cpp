// The S3 client's pure parts: signing, addresses, part planning, error
// texts, the XML reader.

#include <gtest/gtest.h>

#include <string>

#include "s3/client.h"
#include "s3/sigv4.h"
#include "s3/upload.h"
#include "s3/xml.h"

namespace pelora::s3 {
namespace {

constexpr const char* kEmptyHash = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// The expected values were computed separately with Python's hmac and
// hashlib from AWS's description of the algorithm; the live peer checks
// the same code on every request of the peer tests.
TEST(SigV4, KnownAnswers) {
  // The inputs are filled in by position and end with access key, secret key, region and Unix
  // time. The path is given already percent-encoded, while query names and values are given raw
  // and encoded by the signer. In the last case 86400 * 365 seconds is 1 January 1971, hence
  // 19710101 in the scope.
  const struct {
    const char* name;
    SigningInput in;
    const char* authorization;
  } cases[] = {
      {"query sorted and encoded, UTF-8 and reserved characters",
       {"GET", "127.0.0.1:9000", "/bk",
        {{"list-type", "2"}, {"prefix", "a b/文件"}, {"continuation-token", "x+y/z="}}, {}, kEmptyHash, "AKID",
        "secret/key+1", "default", 1700000000},
       "AWS4-HMAC-SHA256 Credential=AKID/20231114/default/s3/aws4_request, "
       "SignedHeaders=host;x-amz-content-sha256;x-amz-date, "
       "Signature=ca4568f14d2b10a7f1021c602198825f6a45185881e40a073e73ebba7ec9a70b"},
      {"extra headers sorted, values trimmed and blanks folded, unsigned body",
       {"PUT", "bk.localhost:9000", "/dir/my%20file%2B1.txt", {{"partNumber", "3"}, {"uploadId", "2~abc"}},
        {{"x-amz-meta-sha256", "  ab   cd "}, {"Content-MD5", "1B2M2Y8AsgTpgAmY7PhCfg=="}}, "UNSIGNED-PAYLOAD", "AKID",
        "secret/key+1", "us-east-1", 1700000000},
       "AWS4-HMAC-SHA256 Credential=AKID/20231114/us-east-1/s3/aws4_request, "
       "SignedHeaders=content-md5;host;x-amz-content-sha256;x-amz-date;x-amz-meta-sha256, "
       "Signature=1cc7b6cb07067a21618b25fb226110b7a6e2f0cf4ceef1eb0f2db4da122f56b8"},
      {"a name without a value keeps its '='",
       {"POST", "s3.example.com", "/bk/k", {{"uploads", ""}}, {}, kEmptyHash, "AKID2", "s3cr3t-value", "cn-north-1",
        86400 * 365},
       "AWS4-HMAC-SHA256 Credential=AKID2/19710101/cn-north-1/s3/aws4_request, "
       "SignedHeaders=host;x-amz-content-sha256;x-amz-date, "
       "Signature=09d44f1d493110cdea4db1abe33eac8f711a9eba0b999a856226a9d2b172f661"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Signature sig = Sign(c.in);
    EXPECT_EQ(sig.authorization, c.authorization) << sig.canonicalRequest;
    // The canonical request is printed when a case fails, so the secret key must not be part of
    // it.
    EXPECT_EQ(sig.canonicalRequest.find(c.in.secretKey), std::string::npos);
  }
  // 1700000000 seconds is 22:13:20 UTC on 14 November 2023. The first eight characters are the
  // date that appears in the credential scope.
  EXPECT_EQ(Sign(cases[0].in).amzDate, "20231114T221320Z");
  EXPECT_EQ(CanonicalQuery({{"uploads", ""}}), "uploads=");
}

// Path style puts the bucket "bk" first in the path, and virtual-hosted style puts it in front of
// the host. The cases also pin the tidying up: a slash at the end of the endpoint or the start of
// the prefix is not doubled, the host is lowered, and one slash joins prefix and key. Slashes
// inside a key stay as they are while blanks and plus signs are encoded. Query names are sorted,
// so prefix comes before uploads.
TEST(Client, Addresses) {
  const struct {
    const char* name;
    Addressing addressing;
    const char* endpoint;
    const char* prefix;
    const char* key;
    Params query;
    const char* url;
    const char* host;
  } cases[] = {
      {"path style", Addressing::kPath, "http://127.0.0.1:9000", "", "a/b.tar.gz", {},
       "http://127.0.0.1:9000/bk/a/b.tar.gz", "127.0.0.1:9000"},
      {"spaces, plus, UTF-8 and slashes", Addressing::kPath, "http://127.0.0.1:9000/", "备份/", "x y+z/文件 1.gz", {},
       "http://127.0.0.1:9000/bk/%E5%A4%87%E4%BB%BD/x%20y%2Bz/%E6%96%87%E4%BB%B6%201.gz", "127.0.0.1:9000"},
      {"prefix without its slash", Addressing::kPath, "https://S3.Example.com", "/daily", "k", {},
       "https://s3.example.com/bk/daily/k", "s3.example.com"},
      {"virtual-hosted", Addressing::kVirtual, "https://oss-cn-hangzhou.aliyuncs.com", "p", "x y/~z", {},
       "https://bk.oss-cn-hangzhou.aliyuncs.com/p/x%20y/~z", "bk.oss-cn-hangzhou.aliyuncs.com"},
      {"virtual-hosted bucket with a query", Addressing::kVirtual, "http://localhost:7480", "", "",
       {{"uploads", ""}, {"prefix", "a&b=c"}}, "http://bk.localhost:7480/?prefix=a%26b%3Dc&uploads=",
       "bk.localhost:7480"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Filled in by position: endpoint, region, bucket, prefix, the two keys, addressing. An empty
    // region is accepted.
    auto client = Client::Make({c.endpoint, "", "bk", c.prefix, "AK", "SK", c.addressing});
    ASSERT_TRUE(client) << client.error().Text();
    const Client::Address a = client->AddressOf(c.key, c.query);
    EXPECT_EQ(a.url, c.url);
    EXPECT_EQ(a.host, c.host);
  }
}

// Each target has one thing wrong, and Make must refuse it before a request is sent. "Bk_1" is
// refused here for virtual-hosted addressing, where the bucket becomes part of a host name and
// capitals and underscores are not allowed.
TEST(Client, RefusesBadTargets) {
  const struct {
    const char* name;
    Target target;
    const char* err;
  } cases[] = {
      {"no scheme", {"127.0.0.1:9000", "", "bk", "", "a", "s"}, "端点地址须以 http:// 或 https:// 开头: 127.0.0.1:9000"},
      {"a path", {"http://h/x", "", "bk", "", "a", "s"}, "端点地址只能是 http(s)://主机[:端口]: http://h/x"},
      {"no bucket", {"http://h", "", "", "", "a", "s"}, "存储桶名称无效: "},
      {"no secret", {"http://h", "", "bk", "", "a", ""}, "缺少访问密钥或私有密钥"},
      {"virtual-hosted needs a DNS name",
       {"http://h", "", "Bk_1", "", "a", "s", Addressing::kVirtual},
       "虚拟主机方式需要域名端点，且存储桶名称只能含小写字母、数字、- 和 .: Bk_1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = Client::Make(c.target);
    ASSERT_FALSE(client);
    EXPECT_EQ(client.error().Text(), c.err);
    EXPECT_TRUE(client.error().Is(core::ErrInvalid));
  }
}

// The part size is raised only when the file would not fit within the allowed number of parts, and
// then by as little as possible. For 20 MiB + 1 byte in at most 4 parts, a quarter rounded up is 5
// MiB + 1, and the last part is left with 5 MiB - 2. An empty file still counts as one part, and a
// file of exactly one part is not multipart.
TEST(Upload, PlanParts) {
  constexpr std::int64_t MiB = 1 << 20;
  const struct {
    const char* name;
    std::int64_t size, partSize;
    int maxParts;
    bool multipart;
    std::int64_t planned;
    int parts;
  } cases[] = {
      {"empty file", 0, 16 * MiB, 10000, false, 0, 1},
      {"exactly one part", 16 * MiB, 16 * MiB, 10000, false, 16 * MiB, 1},
      {"one byte over", 16 * MiB + 1, 16 * MiB, 10000, true, 16 * MiB, 2},
      {"three and a half parts", 35 * MiB / 2, 5 * MiB, 10000, true, 5 * MiB, 4},
      {"at the cap", 5 * MiB * 4, 5 * MiB, 4, true, 5 * MiB, 4},
      {"raised just enough", 5 * MiB * 4 + 1, 5 * MiB, 4, true, 5 * MiB + 1, 4},
      {"raised for 10000 parts", 200'000 * MiB, 16 * MiB, 10000, true, 20 * MiB, 10000},
      {"raised, uneven", 200'000 * MiB + 7, 16 * MiB, 10000, true, 20 * MiB + 1, 10000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto plan = PlanParts(c.size, c.partSize, c.maxParts);
    ASSERT_TRUE(plan) << plan.error().Text();
    EXPECT_EQ(plan->multipart, c.multipart);
    EXPECT_EQ(plan->partSize, c.planned);
    EXPECT_EQ(plan->parts, c.parts);
    if (plan->multipart) {
      EXPECT_LE(plan->parts, c.maxParts);
      // Rounding up must not go so far that the earlier parts already cover the file, which would
      // leave nothing for the last one.
      EXPECT_GT(c.size - plan->partSize * (plan->parts - 1), 0) << "the last part is not empty";
    }
  }
  // 10000 parts of 5 GiB, the largest part S3 takes, hold the file except for its last byte, so no
  // part size fits and the plan is refused. The LL suffix matters because 5 << 30 does not fit in
  // an int.
  auto tooBig = PlanParts((5LL << 30) * 10000 + 1, 16 * MiB);
  ASSERT_FALSE(tooBig);
  EXPECT_TRUE(tooBig.error().Is(core::ErrInvalid));
}

// Each case may name two errors: identity is the specific one, null where there is none, and kind
// is the broad class that must match too. AccessDenied appears twice, and only the message about
// object lock separates a locked object from a missing permission. With an empty body the status
// has to do: 404 is read as a missing object, while 403 leaves open whether the key or the
// permission is at fault. The 502 and 503 cases count as upstream trouble.
TEST(Client, Refusals) {
  const Target target{"http://h", "", "backups", "", "a", "TOPSECRET"};
  const struct {
    const char* name;
    long status;
    const char* body;
    const char* text;
    const core::Error* identity;
    const core::Error* kind;
  } cases[] = {
      {"wrong access key", 403,
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Error><Code>InvalidAccessKeyId</Code><Message>The key "
       "&quot;x&quot; does not exist</Message><RequestId>r</RequestId></Error>",
       "访问密钥或私有密钥不正确（InvalidAccessKeyId）", &ErrBadCredentials, &core::ErrInvalid},
      {"wrong secret", 403, "<Error><Code>SignatureDoesNotMatch</Code></Error>",
       "访问密钥或私有密钥不正确（SignatureDoesNotMatch）", &ErrBadCredentials, &core::ErrInvalid},
      {"no bucket", 404, "<Error><Code>NoSuchBucket</Code><BucketName>backups</BucketName></Error>",
       "存储桶不存在: backups", &ErrNoSuchBucket, &core::ErrNotFound},
      {"no key", 404, "<Error><Code>NoSuchKey</Code></Error>", "对象不存在", &ErrNoSuchKey, &core::ErrNotFound},
      {"HEAD of nothing", 404, "", "对象不存在", &ErrNoSuchKey, &core::ErrNotFound},
      {"denied", 403, "<Error><Code>AccessDenied</Code><Message>Access Denied</Message></Error>",
       "没有权限（AccessDenied: Access Denied）", &ErrAccessDenied, &core::ErrInvalid},
      {"HEAD denied", 403, "", "没有权限，或访问密钥不正确（HTTP 403）", &ErrAccessDenied, &core::ErrInvalid},
      {"locked", 403,
       "<Error><Code>AccessDenied</Code><Message>forbidden by object lock</Message></Error>",
       "对象处于对象锁定保护期内，不能删除或覆盖（AccessDenied: forbidden by object lock）", &ErrObjectLocked,
       &core::ErrConflict},
      {"part exists", 409, "<Error><Code>PartAlreadyExist</Code><Message>Part already exist</Message></Error>",
       "分片已存在，服务器不允许覆盖（PartAlreadyExist: Part already exist）", &ErrPartExists, &core::ErrConflict},
      {"bad digest", 400, "<Error><Code>BadDigest</Code></Error>",
       "上传的数据与其校验值不符，文件可能在上传时被改动（BadDigest）", nullptr, &core::ErrConflict},
      {"server trouble", 503, "<Error><Code>SlowDown</Code><Message>Reduce your rate</Message></Error>",
       "S3 服务出错（SlowDown: Reduce your rate）（HTTP 503）", nullptr, &core::ErrUpstream},
      {"no XML", 502, "<html>bad gateway</html>", "S3 服务出错（HTTP 502）", nullptr, &core::ErrUpstream},
      {"other code", 400, "<Error><Code>MalformedXML</Code></Error>", "S3 请求被拒绝（MalformedXML）（HTTP 400）",
       nullptr, &core::ErrInvalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const core::Error e = DescribeRefusal(target, c.status, ParseErrorBody(c.body));
    EXPECT_EQ(e.Text(), c.text);
    if (c.identity != nullptr) {
      EXPECT_TRUE(e.Is(*c.identity));
    }
    EXPECT_TRUE(e.Is(*c.kind));
    // The target handed to DescribeRefusal holds the secret key, so this checks that no message
    // repeats it.
    EXPECT_EQ(e.Text().find("TOPSECRET"), std::string::npos);
  }
}

// The document mixes the forms a reader can stumble over: a tag that begins with another tag's
// name, a blank before the closing bracket, an element closed in its own tag, and characters
// written as decimal and hexadecimal references.
TEST(Xml, Elements) {
  const std::string doc =
      "<R xmlns=\"x\"><KeyCount>2</KeyCount><Contents><Key>a &amp; b&#x4E2D;&#25991;</Key><Size>1</Size></Contents>"
      "<Contents ><Key/><Size>2</Size></Contents><IsTruncated>false</IsTruncated></R>";
  const auto contents = xml::Elements(doc, "Contents");
  ASSERT_EQ(contents.size(), 2u);
  EXPECT_EQ(xml::Text(contents[0], "Key"), "a & b中文");
  // An empty element gives an empty string, while one that is absent gives nullopt further down,
  // so a caller can tell the two apart.
  EXPECT_EQ(xml::Text(contents[1], "Key"), "");
  // The search goes below the top level and returns the first match, here the key of the first
  // Contents.
  EXPECT_EQ(xml::Text(doc, "Key"), "a & b中文") << "KeyCount is not Key";
  EXPECT_EQ(xml::Text(doc, "Missing"), std::nullopt);
  // What cannot be decoded is kept as written: an unknown entity, a reference to character zero
  // and a lone ampersand.
  EXPECT_EQ(xml::Unescape("&lt;&gt;&quot;&apos;&bogus; &#0; &"), "<>\"'&bogus; &#0; &");
  EXPECT_EQ(xml::Escape("<a href=\"x\">&'"), "&lt;a href=&quot;x&quot;&gt;&amp;&apos;");
  // An element that is never closed is left out, so a document cut short does not yield half an
  // entry.
  EXPECT_TRUE(xml::Elements("<Contents><Key>open", "Contents").empty());
}

}  // namespace
}  // namespace pelora::s3
