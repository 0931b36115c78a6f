// Retention, clean-up of temporary files and free space.
#include "backup/retention.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <filesystem>

#include "helpers.h"
#include "testutil.h"

namespace pelora::backup {
namespace {

namespace fs = std::filesystem;
using testutil::TempDir;
using testutil::WriteFile;

// A file whose modification time lies `hoursAgo` in the past.
void aged(const fs::path& p, double hoursAgo) {
  // Write first, set the time after: writing the file later would move its modification time back
  // to the present.
  WriteFile(p, "x");
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  // utimensat takes the access time in slot 0 and the modification time in slot 1, so only the
  // second is shifted. An age of 1.5 days arrives as 36 hours and moves it back 129600 seconds.
  struct timespec times[2] = {now, now};
  times[1].tv_sec -= static_cast<time_t>(hoursAgo * 3600);
  ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

// A directory iterator promises no order, so the names are sorted by bytes. Expected lists must be
// written in that same order.
std::vector<std::string> names(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(Prune, CountAndAge) {
  struct Case {
    const char* name;
    // 0 switches a limit off, as the last case shows with a file 100 days old that stays.
    int keepCount, keepDays;
    std::vector<double> ageDays;  // files f0, f1, ... with these ages
    std::vector<std::string> left;
  };
  // With both limits set, a file must pass both to stay. In the last but one case the count of 3
  // would keep all three files, but the 5-day-old f2 is past the 2 days and goes.
  std::vector<Case> cases = {
      {"count 3 of five", 3, 0, {1, 2, 3, 4, 5}, {"f0", "f1", "f2"}},
      {"7 days", 0, 7, {1, 6, 8}, {"f0", "f1"}},
      {"count 2 and 30 days", 2, 30, {1, 2, 3, 40}, {"f0", "f1"}},
      {"count 3 and 2 days", 3, 2, {1, 1.5, 5}, {"f0", "f1"}},
      {"no limits", 0, 0, {1, 100}, {"f0", "f1"}},
  };
  for (const auto& c : cases) {
    TempDir dir;
    // Ages rise with the index in each case, so f0 is the newest file and the survivors are the
    // first few names.
    for (std::size_t i = 0; i < c.ageDays.size(); ++i) aged(dir / ("f" + std::to_string(i)), c.ageDays[i] * 24);
    // Never counted, never deleted: the temporary file of a running
    // transfer (even an old one), copies made before a restore (the newest
    // would take a place among those kept, the oldest is past every limit)
    // and a folder.
    aged(dir / ".partial-123.tmp", 100 * 24);
    aged(dir / "new_20261218_101010.before-restore.tar.gz", 0);
    aged(dir / "old_20260101_101010.before-restore.sql.gz", 100 * 24);
    fs::create_directory(dir / "sub");
    PruneResult r = Prune(dir.str(), c.keepCount, c.keepDays);
    ASSERT_TRUE(r.status) << c.name;
    auto want = c.left;
    // The extra names go where the byte order puts them: "." before "f", then "n", "o" and "s"
    // after it.
    want.insert(want.begin(), ".partial-123.tmp");
    want.push_back("new_20261218_101010.before-restore.tar.gz");
    want.push_back("old_20260101_101010.before-restore.sql.gz");
    want.push_back("sub");
    EXPECT_EQ(names(dir.path()), want) << c.name;
    EXPECT_EQ(r.Removed, static_cast<int>(c.ageDays.size() - c.left.size())) << c.name;
  }
}

TEST(Prune, MissingFolderAndFailures) {
  TempDir dir;
  // A folder that does not exist yet counts as having nothing to prune, not as an error.
  PruneResult none = Prune((dir / "nope").string(), 3, 0);
  EXPECT_TRUE(none.status);
  EXPECT_EQ(none.Removed, 0);

  WriteFile(dir / "file", "x");
  PruneResult notDir = Prune((dir / "file").string(), 1, 0);
  ASSERT_FALSE(notDir.status);
  // Only the start of the message is compared, because the rest depends on the random or local
  // path of the temporary folder.
  EXPECT_TRUE(notDir.status.error().Text().starts_with("读取备份目录失败: open ")) << notDir.status.error().Text();

  // The first deletion that fails ends the walk: a read-only volume.
  testing::Tmpfs vol("1m");
  if (!vol.ok()) GTEST_SKIP() << "mounting a tmpfs needs root";
  // The files must exist before the volume turns read-only. With a count of 1, "new" is kept and
  // both others are due. The error names "old", not "older", so the walk goes from newest to
  // oldest and stops there.
  aged(fs::path(vol.mnt()) / "new", 24);
  aged(fs::path(vol.mnt()) / "old", 48);
  aged(fs::path(vol.mnt()) / "older", 72);
  ASSERT_TRUE(vol.MakeReadOnly());
  PruneResult r = Prune(vol.mnt(), 1, 0);
  ASSERT_FALSE(r.status);
  EXPECT_EQ(r.Removed, 0);
  EXPECT_EQ(r.status.error().Text(), "删除 old 失败: remove " + vol.mnt() + "/old: read-only file system");
}

TEST(CleanupPartial, RemovesOnlyTemporaryFiles) {
  TempDir dir;
  fs::create_directories(dir / "a/b/c");
  // The two removed files show that the search goes down through subfolders. The other entries
  // stay because ".tmp" is not the end of the name, the name has no such prefix, or the entry is a
  // folder.
  aged(dir / ".partial-1.tmp", 0);
  aged(dir / "a/b/c/.partial-2.tmp", 0);
  aged(dir / "a/.partial-3.tmp.gz", 5);
  aged(dir / "a/archive.tar.gz", 5);
  fs::create_directory(dir / "a/.partial-4.tmp");
  EXPECT_EQ(CleanupPartial(dir.str(), std::chrono::nanoseconds(0)), 2);
  EXPECT_FALSE(fs::exists(dir / ".partial-1.tmp"));
  EXPECT_FALSE(fs::exists(dir / "a/b/c/.partial-2.tmp"));
  EXPECT_TRUE(fs::exists(dir / "a/.partial-3.tmp.gz"));
  EXPECT_TRUE(fs::exists(dir / "a/archive.tar.gz"));
  EXPECT_TRUE(fs::is_directory(dir / "a/.partial-4.tmp"));

  // With an age limit, young files stay.
  aged(dir / "a/.partial-5.tmp", 0);
  aged(dir / "a/.partial-6.tmp", 2);
  // The limit of one hour lies between the two new files, aged 0 and 2 hours, so exactly one is
  // removed.
  EXPECT_EQ(CleanupPartial(dir.str(), std::chrono::hours(1)), 1);
  EXPECT_TRUE(fs::exists(dir / "a/.partial-5.tmp"));
  EXPECT_EQ(CleanupPartial((dir / "missing").string(), std::chrono::nanoseconds(0)), 0);
}

TEST(DiskSpace, NearestExistingParent) {
  TempDir dir;
  // None of these three levels exists, so the figures must come from the temporary folder itself,
  // which is what the total is compared with below.
  auto space = DiskSpace((dir / "not/yet/made").string());
  ASSERT_TRUE(space) << space.error().Text();
  struct statvfs vfs;
  ASSERT_EQ(statvfs(dir.path().c_str(), &vfs), 0);
  // f_blocks is counted in units of f_frsize, so the product is the size in bytes.
  EXPECT_EQ(space->Total, static_cast<std::int64_t>(vfs.f_blocks * vfs.f_frsize));
  // Other processes may write to the same volume between two calls, so free space is not compared
  // with an exact figure.
  EXPECT_GT(space->Free, 0);
  EXPECT_EQ(core::DumpJson(space->ToJson()),
            "{\"free\":" + std::to_string(space->Free) + ",\"total\":" + std::to_string(space->Total) + "}");

  // The explicit length keeps the NUL byte inside the string. Without it the path would end after
  // "a" and be a valid relative name.
  auto bad = DiskSpace(std::string("a\0b", 3));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "读取磁盘空间失败: invalid argument");
}

}  // namespace
}  // namespace pelora::backup
