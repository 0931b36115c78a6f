// Archive checks over real tar and gzip output and damaged copies of it.
#include "backup/verify.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <thread>

#include "testutil.h"

namespace pelora::backup {
namespace {

namespace fs = std::filesystem;
using testutil::ReadFile;
using testutil::TempDir;
using testutil::WriteFile;

void sh(const std::string& cmd) { ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd; }

std::string randomBytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

class VerifyTest : public ::testing::Test {
 protected:
  // site/ with three incompressible 64 KiB files a, b, c (in that order),
  // a folder, a symlink and a file with a 150-character name.
  std::string makeSite(const std::string& extraTarFlags = "", bool longName = true) {
    fs::create_directories(dir_ / "src/site/sub");
    WriteFile(dir_ / "src/site/a", randomBytes(65536, 1));
    WriteFile(dir_ / "src/site/b", randomBytes(65536, 2));
    WriteFile(dir_ / "src/site/c", randomBytes(65536, 3));
    if (longName) WriteFile(dir_ / "src/site/sub" / std::string(150, 'L'), "long name\n");
    fs::create_symlink("a", dir_ / "src/site/link");
    std::string out = (dir_ / "site.tar.gz").string();
    sh("tar -C " + dir_.str() + "/src -czf " + out + " " + extraTarFlags + " site/a site/b site/c site/sub site/link");
    return out;
  }
  std::string path(const std::string& name) { return (dir_ / name).string(); }

  TempDir dir_;
};

TEST_F(VerifyTest, SoundArchives) {
  for (std::string flags : {"", "--format=pax", "--format=ustar"}) {
    const bool ustar = flags == "--format=ustar";  // ustar cannot hold the long name
    std::string archive = makeSite(flags, !ustar);
    EXPECT_TRUE(verifyArchive(archive, "site")) << flags;
    VerifyReport r = VerifyFull(core::Context::Background(), archive, "site");
    ASSERT_TRUE(r.status) << flags << ": " << r.status.error().Text();
    // a, b, c, sub/, link, and in the first two the long-named file.
    EXPECT_EQ(r.Entries, ustar ? 5 : 6) << flags;
    // Contents plus the zeros after the end marker up to tar's 10 KiB record.
    const std::int64_t content = 3 * 65536 + (ustar ? 0 : 10);
    EXPECT_GE(r.Bytes, content) << flags;
    EXPECT_LT(r.Bytes, content + 10240) << flags;
    fs::remove_all(dir_ / "src");
  }

  // A database dump, also as two concatenated gzip members.
  WriteFile(dir_ / "dump.sql", "CREATE TABLE t (x int);\n");
  sh("gzip -c " + path("dump.sql") + " > " + path("one.sql.gz"));
  sh("cat " + path("one.sql.gz") + " " + path("one.sql.gz") + " > " + path("two.sql.gz"));
  EXPECT_TRUE(verifyArchive(path("one.sql.gz"), "database"));
  VerifyReport r = VerifyFull(core::Context::Background(), path("two.sql.gz"), "database");
  ASSERT_TRUE(r.status) << r.status.error().Text();
  EXPECT_EQ(r.Bytes, 48);
  EXPECT_EQ(r.Entries, 0);

  // A few KiB on disk that inflate to megabytes: the small file's buffers
  // are refilled many times over, across an entry and a second member.
  fs::create_directory(dir_ / "zeros");
  WriteFile(dir_ / "zeros/z", std::string(3 << 20, '\0'));
  sh("tar -C " + dir_.str() + " -czf " + path("z.tar.gz") + " zeros/z");
  ASSERT_LT(fs::file_size(path("z.tar.gz")), 16384u);
  r = VerifyFull(core::Context::Background(), path("z.tar.gz"), "site");
  ASSERT_TRUE(r.status) << r.status.error().Text();
  EXPECT_EQ(r.Entries, 1);
  EXPECT_GE(r.Bytes, 3 << 20);
  sh("head -c 3000000 /dev/zero | gzip -c > " + path("z.sql.gz") + " && cat " + path("one.sql.gz") + " >> " +
     path("z.sql.gz"));
  r = VerifyFull(core::Context::Background(), path("z.sql.gz"), "database");
  ASSERT_TRUE(r.status) << r.status.error().Text();
  EXPECT_EQ(r.Bytes, 3000000 + 24);
}

TEST_F(VerifyTest, DamagedArchives) {
  std::string site = makeSite();
  std::string data = ReadFile(site);

  // Cut in the middle of the third entry's content.
  WriteFile(dir_ / "cut.tar.gz", data.substr(0, 10 + 3 * 512 + 2 * 65536 + 32768));
  // Trailer checksum wrong.
  std::string badCrc = data;
  badCrc[badCrc.size() - 8] ^= 0x55;
  WriteFile(dir_ / "crc.tar.gz", badCrc);
  // Compressed data damaged right after the header.
  std::string badData = data;
  for (std::size_t i = 10; i < 40; ++i) badData[i] = static_cast<char>(0xff);
  WriteFile(dir_ / "data.tar.gz", badData);
  WriteFile(dir_ / "data.sql.gz", badData);
  // gzip of an empty tar (two zero blocks), of nothing, of plain text.
  WriteFile(dir_ / "zero", std::string(1024, '\0'));
  sh("gzip -c " + path("zero") + " > " + path("empty.tar.gz"));
  sh("printf '' | gzip -c > " + path("empty.sql.gz"));
  std::string text;
  while (text.size() < 2048) text += "this is not a tar archive, only some text\n";
  WriteFile(dir_ / "text", text);
  sh("gzip -c " + path("text") + " > " + path("text.tar.gz"));
  WriteFile(dir_ / "plain.tar.gz", "just text, not gzip");
  WriteFile(dir_ / "void.tar.gz", "");

  struct Case {
    const char* file;
    const char* kind;
    std::string quick;  // "" = passes; otherwise the start of the message
    std::string full;
    std::int64_t entries;
  };
  std::vector<Case> cases = {
      {"cut.tar.gz", "site", "", "读取 site/c 失败: unexpected EOF", 3},
      {"crc.tar.gz", "site", "", "gzip 校验失败: incorrect data check", 6},
      {"data.tar.gz", "site", "tar 结构损坏: ", "tar 结构损坏（已读 0 个条目）: ", 0},
      {"data.sql.gz", "database", "解压失败: ", "解压失败: ", 0},
      {"empty.tar.gz", "site", "备份包内没有任何文件", "备份包内没有任何文件", 0},
      {"empty.sql.gz", "database", "备份包内容为空", "备份包内容为空", 0},
      {"text.tar.gz", "site", "tar 结构损坏: invalid tar header", "tar 结构损坏（已读 0 个条目）: invalid tar header",
       0},
      {"plain.tar.gz", "site", "gzip 头无效: ", "gzip 头无效: ", 0},
      {"void.tar.gz", "database", "gzip 头无效: EOF", "gzip 头无效: EOF", 0},
  };
  for (const auto& c : cases) {
    auto quick = verifyArchive(path(c.file), c.kind);
    if (c.quick.empty()) {
      EXPECT_TRUE(quick) << c.file << ": " << quick.error().Text();
    } else {
      ASSERT_FALSE(quick) << c.file;
      EXPECT_TRUE(quick.error().Text().starts_with(c.quick)) << c.file << ": " << quick.error().Text();
    }
    VerifyReport full = VerifyFull(core::Context::Background(), path(c.file), c.kind);
    ASSERT_FALSE(full.status) << c.file;
    EXPECT_TRUE(full.status.error().Text().starts_with(c.full)) << c.file << ": " << full.status.error().Text();
    EXPECT_EQ(full.Entries, c.entries) << c.file;
  }

  auto missing = verifyArchive(path("nothing-here"), "site");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "open " + path("nothing-here") + ": no such file or directory");
}

// The archive comes through a FIFO, so the test decides exactly when the
// check reads: it must stop at the first read after the cancellation.
TEST_F(VerifyTest, CancelStopsAtNextRead) {
  std::string archive = makeSite();
  std::string data = ReadFile(archive);
  std::string fifo = path("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

  auto ctx = core::Context::Background().Child();
  VerifyReport report;
  std::thread checker([&] { report = VerifyFull(ctx, fifo, "site"); });
  int fd = ::open(fifo.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, data.data(), 40000), 40000);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the checker drains the pipe and waits
  ctx.Cancel();
  // The checker may already have stopped and closed its end.
  std::signal(SIGPIPE, SIG_IGN);
  (void)!::write(fd, data.data() + 40000, 40000);
  checker.join();
  ::close(fd);
  ASSERT_FALSE(report.status);
  EXPECT_TRUE(report.status.error().Is(core::ErrCanceled)) << report.status.error().Text();
  EXPECT_LT(report.Bytes, 80000);

  // Cancelled before it began: the context's own error.
  auto done = core::Context::Background().Child();
  done.Cancel();
  VerifyReport early = VerifyFull(done, archive, "site");
  ASSERT_FALSE(early.status);
  EXPECT_EQ(early.status.error().Text(), "context canceled");
}

}  // namespace
}  // namespace pelora::backup
