// A traversal corpus against every file endpoint, over real HTTP: nothing
// outside the backup folder is read, listed, checked or deleted, however the
// path is spelled or wherever a link inside the folder points.

#include <filesystem>

#include "front_fixture.h"

namespace pelora::web {
namespace {

namespace fs = std::filesystem;
using testing::Fetch;
using testing::Front;
using testing::HttpReply;

constexpr std::string_view kCanary = "TOP-SECRET-CANARY-7f3a";

std::string encodeAll(std::string_view s) {
  std::string out;
  for (unsigned char c : s) out += fmt::format("%{:02X}", c);
  return out;
}

class Traversal : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(front.eng);
    cookie = front.SignIn();
    // The data folder beside the backup folder holds what an attacker wants
    // most; another folder holds a canary.
    fs::create_directories(root / "srv");
    testutil::WriteFile(root / "srv" / "site.tar.gz", "inside");
    testutil::WriteFile(outside / "canary.txt", std::string(kCanary));
    fs::create_directories(outside / "sub");
    fs::create_symlink(outside.path(), root / "escape");
    fs::create_symlink(outside / "canary.txt", root / "leak");
    fs::create_symlink("..", root / "up");
    fs::create_symlink("../..", root / "srv" / "deep");
    fs::create_symlink("loop", root / "loop");
    fs::create_symlink("/", root / "slash");
    ASSERT_EQ(front.eng->DestRoot(), root.string());
    key = testutil::ReadFile(data / "secret.key");
    ASSERT_EQ(key.size(), 32u);
  }

  HttpReply send(std::string_view method, const std::string& target) {
    return Fetch(front.port, method, target, {{"Cookie", cookie}, {"X-Requested-With", std::string(kRequestMarker)}});
  }

  // What nothing may ever show: the canary, the key file, the database, or
  // a listing of anything outside the folder.
  void expectNothingLeaked(const HttpReply& r, const std::string& what) {
    EXPECT_NE(r.status, 0) << what;
    EXPECT_EQ(r.body.find(kCanary), std::string::npos) << what;
    EXPECT_EQ(r.body.find(key), std::string::npos) << what;
    EXPECT_EQ(r.body.find("SQLite format 3"), std::string::npos) << what;
    if (r.status != 200) return;
    // Only a listing or a check report may succeed, and only inside.
    EXPECT_TRUE(r.Header("Content-Type").starts_with("application/json")) << what << ": " << r.body;
    auto j = core::ParseJson(r.body);
    if (!j || !j->contains("entries")) return;
    for (const auto& e : (*j)["entries"]) {
      const std::string name = e.value("name", "");
      for (const char* secret : {"canary.txt", "secret.key", "pelora.db", "sub", "passwd"}) {
        EXPECT_NE(name, secret) << what << " lists " << r.body;
      }
    }
  }

  Front front;
  std::string cookie;
  const fs::path data = front.home.dir.path();
  const fs::path root = data / "backups";
  testutil::TempDir outside;
  std::string key;
};

TEST_F(Traversal, CorpusAgainstEveryFileEndpoint) {
  // The endpoints do work inside the folder: a refusal below is a refusal,
  // not a broken sign-in or route.
  auto inside = send("GET", "/api/files/download?path=srv/site.tar.gz");
  ASSERT_EQ(inside.status, 200);
  EXPECT_EQ(inside.body, "inside");
  auto listing = send("GET", "/api/files?path=");
  ASSERT_EQ(listing.status, 200) << listing.body;
  EXPECT_NE(listing.body.find(R"("name":"srv")"), std::string::npos) << listing.body;

  const std::vector<std::string> paths = {
      "..",
      "../",
      "../secret.key",
      "../../../../../../etc/passwd",
      "srv/../../secret.key",
      "srv/..//../pelora.db",
      "./../secret.key",
      "a/b/../../../secret.key",
      "srv/site.tar.gz/../../secret.key",
      " ../secret.key",
      "../ ",
      "/etc/passwd",
      "//etc/passwd",
      "\\etc\\passwd",
      "..\\secret.key",
      "srv\\..\\..\\secret.key",
      "\\\\host\\share\\x",
      "C:\\Windows\\win.ini",
      "c:/windows/win.ini",
      "escape",
      "escape/",
      "escape/canary.txt",
      "escape/sub",
      "leak",
      "up",
      "up/",
      "up/secret.key",
      "up/pelora.db",
      "srv/deep",
      "srv/deep/secret.key",
      "slash/etc/passwd",
      "slash",
      "loop",
      "loop/x",
      "\xef\xbc\x8e\xef\xbc\x8e/secret.key",  // full-width dots are a plain name
      "\xc0\xae\xc0\xae/secret.key",          // an overlong "..", not UTF-8 at all
      std::string("srv\0/../../secret.key", 21),
      std::string("..\0", 3),
      "%2e%2e/secret.key",
      "..%2fsecret.key",
      "....//secret.key",
      "..;/secret.key",
      std::string(1025, 'a'),
      std::string(300, '/') + "etc/passwd",
  };
  // Query strings as a client might spell them, decoded once by the server.
  std::vector<std::string> queries;
  for (const auto& p : paths) queries.push_back("path=" + encodeAll(p));
  for (const char* raw : {"path=..%2F..%2Fsecret.key", "path=%252e%252e%252fsecret.key", "path=..%00/secret.key",
                          "path=nothing-here&path=../secret.key", "path=..&path=srv", "path=%2e%2e", "path=.%2e/",
                          "path=up%2Fsecret.key", "PATH=../secret.key&path=leak"}) {
    queries.emplace_back(raw);
  }

  for (const auto& q : queries) {
    for (const auto& [method, endpoint] :
         std::vector<std::pair<std::string, std::string>>{{"GET", "/api/files"},
                                                          {"GET", "/api/files/download"},
                                                          {"POST", "/api/files/verify"},
                                                          {"DELETE", "/api/files"}}) {
      const std::string what = method + " " + endpoint + "?" + q;
      auto r = send(method, endpoint + "?" + q);
      expectNothingLeaked(r, what);
      if (method == "DELETE") {
        EXPECT_NE(r.status, 200) << what << ": " << r.body;
      }
    }
  }
  // The route itself, spelled to climb out.
  for (const char* target : {"/api/files/../../secret.key", "/api/files/download/..%2f..%2fsecret.key",
                             "/api/files/%2e%2e/%2e%2e/secret.key", "/assets/../../secret.key",
                             "/assets/..%2f..%2fsecret.key", "/assets/%2e%2e/%2e%2e/pelora.db"}) {
    for (const char* method : {"GET", "DELETE"}) expectNothingLeaked(send(method, target), target);
  }

  // Everything outside is where it was, as it was; the folder keeps its links.
  EXPECT_EQ(testutil::ReadFile(outside / "canary.txt"), kCanary);
  EXPECT_TRUE(fs::is_directory(outside / "sub"));
  EXPECT_EQ(testutil::ReadFile(data / "secret.key"), key);
  EXPECT_TRUE(fs::exists(data / "pelora.db"));
  EXPECT_TRUE(fs::exists("/etc/passwd"));
  EXPECT_EQ(testutil::ReadFile(root / "srv" / "site.tar.gz"), "inside");
  for (const char* link : {"escape", "leak", "up", "slash", "loop", "srv/deep"}) {
    EXPECT_TRUE(fs::is_symlink(root / link)) << link;
  }
}

}  // namespace
}  // namespace pelora::web
