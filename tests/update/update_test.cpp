// Versions, the feed document, the download choice and the checker against
// a local feed (through the allow-private seam: loopback is refused by
// design).
#include "update/update.h"

#include <gtest/gtest.h>

#include "http_stub.h"

namespace pelora::update {
namespace {

// One to four numeric parts pass, with an optional "-" suffix and "+" build text after them.
// Leading zeros are fine ("01.2"), while an empty part, a sign, a space or a letter without its
// dash is refused.
TEST(Version, ValidAndInvalid) {
  for (const char* v : {"1", "1.2", "3.3.4", "1.2.3.4", "1.2.3-rc1", "1.2.3-rc1+abc", "1.2.3+abc", "01.2"}) {
    EXPECT_TRUE(validVersion(v)) << v;
  }
  for (const char* v : {"", "v2.0.0", "1.2.3.4.5", "1..2", "1.", ".1", "1.2a", "-rc1", "1.-2", " 1.2", "+1"}) {
    EXPECT_FALSE(validVersion(v)) << v;
  }
  // The suffix ends at the plus sign, and a dash inside the build text does not start one.
  EXPECT_EQ(suffix("2.0.0-rc1+build-7"), "rc1");
  EXPECT_EQ(suffix("2.0.0+build-7"), "");
}

// Missing parts count as zero, so "1.2" equals "1.2.0". A release ranks above its own pre-release,
// and build text has no weight. Suffixes compare as text, not as numbers: "rc10" sorts below "rc9"
// because '1' comes before '9'.
TEST(Version, Order) {
  const struct {
    const char* a;
    const char* b;
    int expected;
  } cases[] = {
      {"1.2.10", "1.2.9", 1},
      {"1.2", "1.2.0", 0},
      {"1.2.0.1", "1.2", 1},
      {"2.0.0", "2.0.0-rc1", 1},
      {"2.0.0-rc1", "2.0.0", -1},
      {"2.0.0-rc10", "2.0.0-rc9", -1},
      {"2.0.0-beta", "2.0.0-alpha", 1},
      {"1.0.0+a", "1.0.0+b", 0},
      {"3.3.5", "3.3.4", 1},
      {"3.3.4", "10.0", -1},
      {"v2.0.0", "1.0.0", 0},  // invalid: equal to everything
      {"1.2.3.4.5", "1.0.0", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compare(c.a, c.b), c.expected) << c.a << " vs " << c.b;
    EXPECT_EQ(compare(c.b, c.a), -c.expected) << c.b << " vs " << c.a;
  }
}

TEST(Feed, BadDocuments) {
  // The six characters of "1.2.3-" and 58 letters make 64, the longest version accepted. The table
  // adds one letter and expects a refusal; the last line of the test parses the bare 64, which
  // shows that length alone made the difference.
  const std::string v64 = "1.2.3-" + std::string(58, 'a');
  ASSERT_EQ(v64.size(), 64u);
  // A document of the wrong shape gets the parse prefix and what did not fit; a missing, empty or
  // malformed version gets one shared message. Apart from the row with an empty error, texts are
  // compared whole, so a reworded message fails here.
  const struct {
    std::string body;
    std::string error;
  } cases[] = {
      {R"({"version":"2.0.0","extra":1})", "更新源返回的内容无法解析: json: unknown field \"extra\""},
      {R"({"version":"2.0.0","artifacts":{"deb":7}})",
       "更新源返回的内容无法解析: json: field \"artifacts\": cannot unmarshal number into string"},
      {R"({"version":"2.0.0","artifacts":[]})",
       "更新源返回的内容无法解析: json: field \"artifacts\": cannot unmarshal array into map"},
      {R"({"version":2})", "更新源返回的内容无法解析: json: field \"version\": cannot unmarshal number into string"},
      {R"(["2.0.0"])", "更新源返回的内容无法解析: json: cannot unmarshal array into object"},
      {"<html>", ""},  // the parser's own words after the prefix
      {R"({"version":"v2.0.0"})", "更新源没有给出有效的版本号"},
      {R"({"version":"1.2.3.4.5"})", "更新源没有给出有效的版本号"},
      {R"({"version":""})", "更新源没有给出有效的版本号"},
      {R"({"notes":"no version"})", "更新源没有给出有效的版本号"},
      {R"({"version":")" + v64 + "a\"}", "更新源没有给出有效的版本号"},
  };
  for (const auto& c : cases) {
    auto feed = ParseFeed(c.body);
    ASSERT_FALSE(feed) << c.body;
    if (c.error.empty()) {
      EXPECT_TRUE(feed.error().Text().starts_with("更新源返回的内容无法解析: ")) << feed.error().Text();
    } else {
      EXPECT_EQ(feed.error().Text(), c.error) << c.body;
    }
  }
  EXPECT_TRUE(ParseFeed(R"({"version":")" + v64 + "\"}"));
}

// A refused address costs its own entry and not the whole feed. Out go the private hosts, the ftp
// and file schemes, the address with a user name and password and the null, which leaves
// deb_x86_64.
TEST(Feed, DropsAddressesThatFailTheCheck) {
  auto feed = ParseFeed(R"({
    "version": "3.4.0", "notes": "n", "publishedAt": "2026-12-01", "url": "http://192.168.1.2/notes",
    "artifacts": {
      "deb_amd64": "http://10.0.0.5/pelora.deb",
      "deb_x86_64": "https://downloads.example.com/pelora_3.4.0_amd64.deb",
      "rpm": "ftp://downloads.example.com/pelora.rpm",
      "ipk": "file:///etc/passwd",
      "all": "https://user:pw@downloads.example.com/all",
      "linux_amd64": null
    }})");
  ASSERT_TRUE(feed) << feed.error().Text();
  EXPECT_EQ(feed->URL, "");
  EXPECT_EQ(feed->PublishedAt, "2026-12-01");
  EXPECT_EQ(
      feed->Artifacts,
      (std::map<std::string, std::string>{{"deb_x86_64", "https://downloads.example.com/pelora_3.4.0_amd64.deb"}}));
}

TEST(Artifact, CandidateOrder) {
  const Machine debian{"linux", "deb", "deb", "amd64"};
  // From the closest fit to the loosest: package with architecture, package alone, platform
  // binary, then "all". The repeats belong to the expected value, so dropping duplicates in
  // artifactKeys would fail here.
  EXPECT_EQ(artifactKeys(debian), (std::vector<std::string>{"deb_amd64", "deb_x86_64", "deb_amd64", "deb_x86_64", "deb",
                                                            "deb", "linux_amd64", "linux_amd64", "all"}));
}

TEST(Artifact, Choice) {
  const Machine debian{"linux", "deb", "deb", "amd64"};
  const Machine synology{"synology", "spk", "spk", "arm64"};
  const Machine fnos{"fnos", "fpk", "fpk", "amd64"};
  const Machine armDeb{"raspberry", "deb", "deb", "arm"};
  const Machine plain{"linux", "tar.gz", "tar.gz", ""};
  const Machine container{"docker", "deb", "docker", "arm64"};
  const Machine openwrt{"istoreos", "ipk", "ipk", "arm64"};
  // Which key wins depends on the machine's candidates, not on the order in a row:
  // "synology_armv8" beats the "spk_armv8" listed before it. The label follows the kind of match:
  // the whole key for a platform match, the package kind for a package match, "binary" for a plain
  // binary. An empty architecture counts as amd64, and "arm" prefers "deb_armhf" to "deb_arm".
  const struct {
    const char* name;
    Machine machine;
    std::vector<std::string> keys;
    std::string key;  // empty: no download
    std::string label;
  } cases[] = {
      {"debian by release arch", debian, {"deb_x86_64", "rpm_x86_64", "all"}, "deb_x86_64", "deb"},
      {"debian by kind alone", debian, {"deb", "all"}, "deb", "deb"},
      {"debian plain binary", debian, {"linux_amd64", "all"}, "linux_amd64", "binary"},
      {"debian catch-all", debian, {"all"}, "all", "all"},
      {"debian nothing fits", debian, {"rpm_x86_64", "spk_armv8"}, "", ""},
      {"synology platform first", synology, {"spk_armv8", "synology_armv8"}, "synology_armv8", "synology_armv8"},
      {"synology by kind", synology, {"spk_armv8", "linux_arm64"}, "spk_armv8", "spk"},
      {"fnos source package", fnos, {"fpk-src", "linux_amd64"}, "fpk-src", "fpk"},
      {"fnos platform", fnos, {"fnos_x86_64", "fpk_amd64"}, "fnos_x86_64", "fnos_x86_64"},
      {"arm is armv7", armDeb, {"deb_armhf", "deb_arm"}, "deb_armhf", "deb"},
      {"arm as reported", armDeb, {"linux_arm"}, "linux_arm", "binary"},
      {"unknown arch is amd64", plain, {"binary_x86_64", "linux_amd64"}, "binary_x86_64", "binary"},
      {"tar.gz by kind", plain, {"tar.gz_amd64"}, "tar.gz_amd64", "tar.gz"},
      {"docker has no platform keys", container, {"docker_arm64", "deb_aarch64"}, "docker_arm64", "docker"},
      {"docker by package kind", container, {"deb_aarch64", "linux_arm64"}, "deb_aarch64", "deb"},
      {"openwrt release arch", openwrt, {"ipk_aarch64_generic", "linux_arm64"}, "ipk_aarch64_generic", "ipk"},
  };
  for (const auto& c : cases) {
    std::map<std::string, std::string> artifacts;
    // Each address ends in its key, so the URL check below proves that key and address come from
    // the same entry.
    for (const auto& k : c.keys) artifacts[k] = "https://downloads.example.com/" + k;
    auto chosen = artifactFor(c.machine, artifacts);
    if (c.key.empty()) {
      EXPECT_FALSE(chosen) << c.name;
      continue;
    }
    ASSERT_TRUE(chosen) << c.name;
    EXPECT_EQ(chosen->Key, c.key) << c.name;
    EXPECT_EQ(chosen->URL, "https://downloads.example.com/" + c.key) << c.name;
    EXPECT_EQ(chosen->Label, c.label) << c.name;
  }
  EXPECT_FALSE(artifactFor(debian, {}));
}

Checker localChecker(const std::string& feedURL, std::string current = "3.3.4") {
  CheckerOptions o;
  o.allowPrivate = true;
  // Redirect targets must pass the address check, so the local feed is
  // reached by a name that only this resolver knows.
  o.resolve = [](const core::Context&, const std::string& host) -> core::Result<std::vector<netguard::IP>> {
    // Failing for other names keeps these tests off the real DNS.
    if (host != "feed.test") return core::Fail(core::Error("unknown host"));
    return std::vector<netguard::IP>{*netguard::ParseIP("127.0.0.1")};
  };
  // Throws (failing the test) when the address is refused.
  return Checker::New(feedURL, std::move(current), Machine{"linux", "deb", "deb", "amd64"}, o).value();
}

TEST(Checker, EvaluateWithSkip) {
  // Nothing in this test fetches, so no server needs to listen there; the address just comes back
  // as feedUrl.
  const Checker checker = localChecker("http://127.0.0.1:1/releases.json");
  Feed feed;
  feed.Version = "3.4.0";
  feed.Notes = "修复若干问题";
  feed.Artifacts = {{"deb_x86_64", "https://downloads.example.com/a.deb"}};
  // Rows are held against the running version 3.3.4. Skipping goes by version and not by text, so
  // "3.4" skips "3.4.0", and a skipped release is no longer available. The "garbage" row matters
  // because compare calls an invalid version equal to everything: Evaluate has to check validity
  // as well, or bad text would skip every release.
  const struct {
    const char* latest;
    const char* skipped;
    bool available;
    bool isSkipped;
  } cases[] = {
      {"3.4.0", "", true, false},      {"3.4.0", "3.4.0", false, true},   {"3.4.0", "3.4", false, true},
      {"3.4", "3.4.0", false, true},   {"3.4.0", "3.3.9", true, false},   {"3.3.4", "", false, false},
      {"3.3.4-rc1", "", false, false}, {"3.4.0", "garbage", true, false},  // no version skips nothing
  };
  for (const auto& c : cases) {
    feed.Version = c.latest;
    const Status s = checker.Evaluate(c.skipped, 0, feed);
    EXPECT_EQ(s.Available, c.available) << c.latest << " skip " << c.skipped;
    EXPECT_EQ(s.Skipped, c.isSkipped) << c.latest << " skip " << c.skipped;
  }

  feed.Version = "3.4.0";
  // 1765674330 is in Unix seconds and comes out in UTC as 2025-12-14T01:05:30Z. The package is the
  // label "deb", not the key deb_x86_64.
  const Status s = checker.Evaluate("", 1765674330, feed);
  EXPECT_EQ(core::DumpJson(s.ToJson()),
            R"({"current":"3.3.4","latest":"3.4.0","available":true,"skipped":false,"notes":"修复若干问题",)"
            R"("download":"https://downloads.example.com/a.deb","package":"deb","checkedAt":"2025-12-14T01:05:30Z",)"
            R"("feedUrl":"http://127.0.0.1:1/releases.json"})");
  // Empty latest, notes, download, package and checkedAt are left out, while both flags and
  // feedUrl are written even when false or empty.
  Status bare;
  bare.Current = "3.3.4";
  EXPECT_EQ(core::DumpJson(bare.ToJson()), R"({"current":"3.3.4","available":false,"skipped":false,"feedUrl":""})");
}

TEST(Checker, FeedAddress) {
  // No options are passed in this test, so private addresses are refused, and New reports that
  // itself before any fetch.
  const Machine m;
  auto bad = Checker::New("ftp://updates.example.com/releases.json", "3.3.4", m);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "更新源地址无效: 地址只支持 http:// 或 https://");
  auto loopback = Checker::New("http://127.0.0.1:8080/releases.json", "3.3.4", m);
  ASSERT_FALSE(loopback);
  EXPECT_EQ(loopback.error().Text(), "更新源地址无效: 目标地址不是公网地址，已拒绝连接");
  auto good = Checker::New(" https://updates.example.com/releases.json ", "3.3.4", m);
  ASSERT_TRUE(good);
  EXPECT_EQ(good->FeedURL(), "https://updates.example.com/releases.json");
  // ErrNoFeed for a blank address is expected just where no feed address is built in; other builds
  // skip this check.
  if (BuiltinFeedURL().empty()) {
    auto none = Checker::New("  ", "3.3.4", m);
    ASSERT_FALSE(none);
    EXPECT_TRUE(none.error().Is(ErrNoFeed));
  }
}

TEST(Checker, FetchFromALocalFeed) {
  testutil::HttpStub stub;
  const std::string base = "http://feed.test:" + std::to_string(stub.Port());
  // allowPrivate opens the connection to the stub but does not loosen the check on artifact
  // addresses: the loopback rpm is dropped, which leaves the one artifact counted below.
  stub.OnReply("/releases.json", 200,
               R"({"version":"3.4.0","artifacts":{"deb":"https://downloads.example.com/a.deb",)"
               R"("rpm":"http://127.0.0.1/b.rpm"}})");
  stub.OnReply("/missing.json", 404, "not here");
  // The notes are 307200 letters in valid JSON, so the parse error expected below has to come from
  // how Fetch handles the size.
  stub.OnReply("/huge.json", 200, R"({"version":"3.4.0","notes":")" + std::string(300 * 1024, 'x') + "\"}");
  for (const char* hop : {"/r1", "/r2", "/r3"}) {
    // hop[2] is the digit: "/r1" gives 1 + 1 and leads to "/r2", while "/r3" leads to the feed.
    // That makes three redirects from "/r1", already too many.
    const std::string next = std::string(hop) == "/r3" ? "/releases.json" : "/r" + std::to_string(hop[2] - '0' + 1);
    stub.On(hop, [next](const testutil::HttpRequest&, testutil::HttpConn& c) {
      c.Head(302, 0, "Location: " + next + "\r\n");
    });
  }

  auto feed = localChecker(base + "/releases.json").Fetch(core::Context::Background());
  ASSERT_TRUE(feed) << feed.error().Text();
  EXPECT_EQ(feed->Version, "3.4.0");
  EXPECT_EQ(feed->Artifacts.size(), 1u);
  // Taken before the failing fetches below, which would add to the count.
  const auto requests = stub.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].Header("accept"), "application/json");
  // Header returns an empty text for a missing header too, so this passes with no User-Agent as
  // well as with an empty one.
  EXPECT_EQ(requests[0].Header("user-agent"), "");

  const struct {
    const char* path;
    std::string error;
  } failures[] = {
      {"/missing.json", "更新源返回 HTTP 404"},
      {"/huge.json", "更新源返回的内容无法解析: "},
      {"/r1", "重定向次数过多"},
  };
  for (const auto& f : failures) {
    auto res = localChecker(base + f.path).Fetch(core::Context::Background());
    ASSERT_FALSE(res) << f.path;
    EXPECT_TRUE(res.error().Text().starts_with(f.error)) << f.path << ": " << res.error().Text();
  }
}

}  // namespace
}  // namespace pelora::update
