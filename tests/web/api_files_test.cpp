// The file browser's endpoints: confinement to the backup folder, listing,
// downloads with byte ranges, checks and deletion.

#include <unistd.h>
#include <zlib.h>

#include <filesystem>

#include "api_fixture.h"
#include "files/files.h"

namespace pelora::web {
namespace {

using testing::ApiTest;
using testing::Call;
namespace fs = std::filesystem;

// Percent-encodes a query value completely, so the test controls every byte.
std::string pathQuery(std::string_view p) {
  std::string q = "path=";
  // Unsigned, so that bytes above 127 format as two hex digits and not as negative numbers. A
  // percent sign becomes %25, so "%2e" reaches the endpoint as three literal characters after one
  // decoding.
  for (unsigned char c : p) q += fmt::format("%{:02X}", c);
  return q;
}

std::string gzip(const std::string& data) {
  // Zeroed because zlib reads the allocator pointers at initialisation, where null selects its
  // own.
  z_stream zs{};
  // 15 is the largest window; adding 16 asks for a gzip header and trailer in place of the zlib
  // ones.
  deflateInit2(&zs, 9, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  // deflateBound gives the largest possible result, so a single deflate call with Z_FINISH can
  // complete and needs no loop.
  std::string out(deflateBound(&zs, data.size()) + 64, '\0');
  // zlib declares the input pointer as non-const but does not write through it.
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// A one-file ustar archive.
std::string tarOf(const std::string& name, const std::string& content) {
  // Filled with NUL bytes, which also end the text fields written below.
  std::string h(512, '\0');
  // The name field is 100 bytes long; a longer name would run into the mode at offset 100.
  std::copy(name.begin(), name.end(), h.begin());
  auto put = [&h](std::size_t at, const std::string& v) { std::copy(v.begin(), v.end(), h.begin() + at); };
  put(100, "0000644");
  put(108, "0000000");
  put(116, "0000000");
  // Sizes are octal: the 5 bytes of "hello" give 00000000005, and 10 bytes would give 00000000012.
  put(124, fmt::format("{:011o}", content.size()));
  put(136, "00000000000");
  // Type '0' marks a regular file.
  h[156] = '0';
  put(257, "ustar");
  put(263, "00");
  // The checksum is defined with its own eight bytes read as spaces, so they are filled before
  // summing, and every other field has to be set by now.
  std::fill(h.begin() + 148, h.begin() + 156, ' ');
  unsigned sum = 0;
  for (unsigned char c : h) sum += c;
  // Six octal digits, then the NUL written next; the space at offset 155 remains from the fill.
  put(148, fmt::format("{:06o}", sum));
  h[154] = '\0';
  // Content is padded to whole 512-byte blocks: 5 bytes need 507 more. The outer remainder turns
  // 512 into 0 when the size already fits.
  std::string body = content + std::string((512 - content.size() % 512) % 512, '\0');
  // Two empty blocks mark the end of the archive.
  return h + body + std::string(1024, '\0');
}

// Lays out a small backup tree for each test, with two links leading from it to a second folder
// outside, so that confinement can be tried on real files.
class FilesTest : public ApiTest {
 protected:
  // Uses the base class's home, which is constructed before this member. The folder itself is
  // created in SetUp.
  fs::path root = home.dir.path() / "backups";
  testutil::TempDir outside;

  void SetUp() override {
    fs::create_directories(root / "srv" / "site-blog");
    testutil::WriteFile(root / "srv" / "site-blog" / "blog.tar.gz", gzip(tarOf("blog/index.html", "hello")));
    testutil::WriteFile(root / "top.txt", "0123456789");
    testutil::WriteFile(outside / "secret.txt", "outside");
    fs::create_symlink(outside.path(), root / "escape");
    fs::create_symlink(outside / "secret.txt", root / "leak.txt");
    // Makes sure that the engine works in this very folder; otherwise the refusals below could
    // pass for the wrong reason.
    ASSERT_EQ(eng->DestRoot(), root.string());
  }

  // Despite its name it sends whatever method the pattern holds, POST and DELETE included; the
  // path travels in the query each time.
  Response get(const std::string& pattern, std::string_view path, std::vector<Header> headers = {}) {
    Call c = query(pathQuery(path));
    c.headers = std::move(headers);
    return call(pattern, c);
  }
  // The bytes a download answer would send.
  static std::string sent(const Response& res) {
    // A download answer carries an open descriptor with offset and length, not a body. Without a
    // file there is nothing to send.
    if (!res.file) return {};
    std::string out(static_cast<std::size_t>(res.file->length), '\0');
    // Reads from the answer's own offset, so a range yields just its part, and leaves the
    // descriptor's position alone.
    auto n = ::pread(res.file->fd, out.data(), out.size(), res.file->offset);
    EXPECT_EQ(n, static_cast<ssize_t>(out.size()));
    return out;
  }
};

TEST_F(FilesTest, TraversalIsRefusedEverywhereAndTouchesNothing) {
  struct Case {
    const char* what;
    std::string path;
    int status;
    std::string error;
  };
  // The NUL row gives its length, 13, because a plain literal would end at the NUL and become
  // "top.txt", a file that exists. In the last row the dots are still encoded after the one
  // decoding, so they form an ordinary name that is merely missing.
  const std::vector<Case> cases = {
      {"climbs out", "../secret.txt", 400, "文件路径不合法"},
      {"dot-dot inside", "srv/../../x", 400, "文件路径不合法"},
      {"absolute", "/etc/passwd", 400, "文件路径不合法"},
      {"drive letter", "C:/Windows", 400, "文件路径不合法"},
      {"backslashes", "..\\..\\etc\\passwd", 400, "文件路径不合法"},
      {"NUL", std::string("top.txt\0/../x", 13), 400, "文件路径不合法"},
      {"too long", std::string(1025, 'a'), 400, "文件路径不合法"},
      {"link to a folder outside", "escape/secret.txt", 400, "路径超出备份目录范围"},
      {"link to a file outside", "leak.txt", 400, "路径超出备份目录范围"},
      {"encoded dots are a name", "%2e%2e/secret.txt", 404, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each path goes to all four endpoints, deletion included, so a refusal must also leave the
    // tree intact for the cases that follow.
    for (const char* pattern :
         {"GET /api/files", "GET /api/files/download", "POST /api/files/verify", "DELETE /api/files"}) {
      auto res = get(pattern, c.path);
      if (std::string(pattern) == "POST /api/files/verify" && c.status == 404) {
        // Resolving a missing name succeeds; the check then reports it.
        EXPECT_EQ(res.status, 200) << pattern;
        EXPECT_EQ(body(res)["ok"], false) << pattern;
        continue;
      }
      EXPECT_ANSWER(res, c.status, c.error);
      // A refusal must not carry an open file along with its error.
      EXPECT_FALSE(res.file) << pattern;
    }
  }
  // Looks at the far side of the links after the delete attempts: the file keeps its content, and
  // the link to the folder is still there.
  EXPECT_EQ(testutil::ReadFile(outside / "secret.txt"), "outside");
  EXPECT_TRUE(fs::exists(outside.path()));
  EXPECT_TRUE(fs::is_symlink(root / "escape"));
}

TEST_F(FilesTest, Listing) {
  auto res = get("GET /api/files", "");
  ASSERT_EQ(res.status, 200) << res.body;
  auto j = body(res);
  EXPECT_EQ(j["path"], "");
  std::vector<std::string> names;
  for (const auto& e : j["entries"]) names.push_back(e["name"].get<std::string>());
  // Folders first, links are not folders.
  EXPECT_EQ(names, (std::vector<std::string>{"srv", "escape", "leak.txt", "top.txt"}));

  res = get("GET /api/files", "srv/./site-blog/");
  ASSERT_EQ(res.status, 200) << res.body;
  j = body(res);
  // The path comes back normalised, without the dot and the final slash. Entry paths are relative
  // to the backup folder, so they can be passed to the other endpoints as they are.
  EXPECT_EQ(j["path"], "srv/site-blog");
  ASSERT_EQ(j["entries"].size(), 1u);
  EXPECT_EQ(j["entries"][0]["path"], "srv/site-blog/blog.tar.gz");

  res = get("GET /api/files", "nope");
  EXPECT_EQ(res.status, 404);
  // Only the start of the message is compared; what follows may vary.
  EXPECT_EQ(errorOf(res).rfind("读取目录失败", 0), 0u) << errorOf(res);
  EXPECT_EQ(get("GET /api/files", "top.txt").status, 400);
}

TEST_F(FilesTest, DownloadWhole) {
  auto res = get("GET /api/files/download", "top.txt");
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.Get("Content-Type"), "application/octet-stream");
  EXPECT_EQ(res.Get("Content-Length"), "10");
  EXPECT_EQ(res.Get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(res.Get("Accept-Ranges"), "bytes");
  EXPECT_EQ(res.Get("Content-Disposition"), "attachment; filename=\"top.txt\"; filename*=UTF-8''top.txt");
  EXPECT_EQ(sent(res), "0123456789");

  EXPECT_ANSWER(get("GET /api/files/download", ""), 400, "缺少文件路径");
  // A dot names the backup folder itself, just as an empty path does, so both get the same answer.
  EXPECT_ANSWER(get("GET /api/files/download", "."), 400, "缺少文件路径");
  EXPECT_ANSWER(get("GET /api/files/download", "srv"), 400, "目标是目录");
  EXPECT_EQ(get("GET /api/files/download", "missing.tar.gz").status, 404);

  testutil::WriteFile(root / "网站 2024.tar.gz", "x");
  res = get("GET /api/files/download", "网站 2024.tar.gz");
  ASSERT_EQ(res.status, 200);
  // The plain name has one underscore for each of the two Chinese characters, not for each of
  // their six bytes. The second form carries the real name in percent-encoded UTF-8, with the
  // space as %20.
  EXPECT_EQ(res.Get("Content-Disposition"),
            "attachment; filename=\"__ 2024.tar.gz\"; filename*=UTF-8''%E7%BD%91%E7%AB%99%202024.tar.gz");
}

TEST_F(FilesTest, DownloadRanges) {
  struct Case {
    std::string range;
    int status;
    std::string body;
    std::string contentRange;
  };
  // The file has 10 bytes, numbered 0 to 9. "bytes=-3" means the last three and starts at 10 - 3 =
  // 7; "bytes=8-100" is cut at 9. "bytes=-30" covers the whole file yet is still a 206. A start at
  // 10 lies past the end and gives 416.
  const std::vector<Case> cases = {
      {"bytes=2-5", 206, "2345", "bytes 2-5/10"}, {"bytes=7-", 206, "789", "bytes 7-9/10"},
      {"bytes=-3", 206, "789", "bytes 7-9/10"},   {"bytes=-30", 206, "0123456789", "bytes 0-9/10"},
      {"bytes=8-100", 206, "89", "bytes 8-9/10"}, {"bytes=9-9", 206, "9", "bytes 9-9/10"},
      {"bytes=10-", 416, "", "bytes */10"},       {"bytes=-0", 416, "", "bytes */10"},
      {"bytes=5-2", 200, "0123456789", ""},      // invalid: ignored
      {"bytes=0-1,4-5", 200, "0123456789", ""},  // several ranges: whole file
      {"items=0-1", 200, "0123456789", ""},       {"bytes=a-b", 200, "0123456789", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range);
    auto res = get("GET /api/files/download", "top.txt", {{"Range", c.range}});
    EXPECT_EQ(res.status, c.status) << res.body;
    EXPECT_EQ(res.Get("Content-Range"), c.contentRange);
    if (c.status == 416) {
      EXPECT_FALSE(res.file);
      continue;
    }
    EXPECT_EQ(sent(res), c.body);
    // The length is that of the part sent: "bytes=2-5" gives 4, not 10.
    EXPECT_EQ(res.Get("Content-Length"), std::to_string(c.body.size()));
  }

  // A resume names the version it holds; a changed file is sent whole.
  auto first = get("GET /api/files/download", "top.txt");
  const std::string etag = first.Get("ETag");
  // Without a tag, the matching and the stale request below would prove nothing.
  ASSERT_FALSE(etag.empty());
  auto resumed = get("GET /api/files/download", "top.txt", {{"Range", "bytes=5-"}, {"If-Range", etag}});
  EXPECT_EQ(resumed.status, 206);
  EXPECT_EQ(sent(resumed), "56789");
  // The inner quotes belong to the value: an entity tag is a quoted string.
  auto stale = get("GET /api/files/download", "top.txt", {{"Range", "bytes=5-"}, {"If-Range", "\"other\""}});
  EXPECT_EQ(stale.status, 200);
  EXPECT_EQ(sent(stale), "0123456789");
}

TEST_F(FilesTest, VerifyByKind) {
  auto res = get("POST /api/files/verify", "srv/site-blog/blog.tar.gz");
  ASSERT_EQ(res.status, 200) << res.body;
  auto j = body(res);
  EXPECT_EQ(j["ok"], true) << res.body;
  EXPECT_EQ(j["entries"], 1);
  // Counts the 5 bytes of "hello", not the unpacked archive, which is 2048 bytes with header,
  // padding and end blocks.
  EXPECT_EQ(j["rawBytes"], 5);
  // The time varies from run to run, so only its type is checked.
  EXPECT_TRUE(j["durationMs"].is_number_integer());

  // A dump is checked as a database archive: plain gzip, no tar inside.
  testutil::WriteFile(root / "db.sql.gz", gzip("CREATE TABLE t (id int);\n"));
  j = body(get("POST /api/files/verify", "db.sql.gz"));
  EXPECT_EQ(j["ok"], true) << j.dump();
  // With no tar inside there are no entries to count, and the check still succeeds.
  EXPECT_EQ(j["entries"], 0);
  // The same bytes under a site archive's name fail the tar check.
  testutil::WriteFile(root / "db.tar.gz", gzip("CREATE TABLE t (id int);\n"));
  j = body(get("POST /api/files/verify", "db.tar.gz"));
  EXPECT_EQ(j["ok"], false);
  EXPECT_FALSE(j["message"].get<std::string>().empty());

  EXPECT_ANSWER(get("POST /api/files/verify", ""), 400, "缺少文件路径");
}

TEST_F(FilesTest, DeleteRemovesAndRefreshesUsage) {
  EXPECT_EQ(eng->Usage().Files, 2);  // blog.tar.gz, top.txt; links never count
  // An empty path or a dot would name the whole backup folder; refusing both keeps one call from
  // removing every backup.
  EXPECT_ANSWER(get("DELETE /api/files", ""), 400, "缺少文件路径");
  EXPECT_ANSWER(get("DELETE /api/files", "."), 400, "缺少文件路径");
  EXPECT_EQ(get("DELETE /api/files", "missing").status, 404);

  auto res = get("DELETE /api/files", "srv");
  EXPECT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(body(res), (core::Json{{"ok", true}}));
  EXPECT_FALSE(fs::exists(root / "srv"));
  // The folder took blog.tar.gz with it, so the count falls from 2 to 1. The figure has to be
  // renewed by the deletion, as the test asks for no refresh itself.
  EXPECT_EQ(eng->Usage().Files, 1);
}

}  // namespace
}  // namespace pelora::web
