/*
 * Checks which folders are accepted for backups, mostly through tables of paths with the result
 * each must give. CheckRoot is tried on raw input, first by text alone and then through real
 * symbolic links in a temporary folder. The steps of path handling (cleaning, splitting,
 * containment, disk names and the rules on a cleaned path) have tables of their own, so a failure
 * there helps to place one in CheckRoot. Unix and Windows spellings stand side by side, and
 * several strings get different answers depending on which function reads them.
 */
#include "safedir/safedir.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "safedir/internal.h"
#include "safedir/lexical.h"
#include "testutil.h"

namespace pelora::safedir {
namespace {

// The empty and relative verdicts are told apart by message text alone; the last two are also
// matched by error identity.
enum class Verdict { kOk, kEmpty, kRelative, kUnsuitable, kHoldsDataDir };

// An empty dataDir is used where the data directory plays no part in the verdict.
struct RootCase {
  const char* path;
  const char* dataDir;
  Verdict want;
};

// Turns a verdict into checks on the status, including the exact message. The ASSERT lines leave
// only this helper, so a failing row does not stop the table, and they keep error() from being
// read on a status that holds success.
void ExpectVerdict(const core::Status& st, Verdict want, const std::string& what) {
  SCOPED_TRACE(what);
  switch (want) {
    case Verdict::kOk:
      EXPECT_TRUE(st.has_value()) << st.error().Text();
      return;
    case Verdict::kEmpty:
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().Text(), "备份目录不能为空");
      return;
    case Verdict::kRelative:
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().Text(), "备份目录必须是绝对路径");
      return;
    case Verdict::kUnsuitable:
      ASSERT_FALSE(st.has_value());
      // Identity and text are checked separately: callers can branch on the first, while users see
      // the second.
      EXPECT_TRUE(st.error().Is(ErrUnsuitable)) << st.error().Text();
      EXPECT_EQ(st.error().Text(), "这个目录不适合作为备份目录，请选择专用的备份文件夹");
      return;
    case Verdict::kHoldsDataDir:
      ASSERT_FALSE(st.has_value());
      EXPECT_TRUE(st.error().Is(ErrHoldsDataDir)) << st.error().Text();
      EXPECT_EQ(st.error().Text(), "备份目录不能包含程序的数据目录（其中保存着密钥和数据库），请换一个专用文件夹");
      return;
  }
}

// Input here is as a user might type it: surrounding blanks, including the ideographic space, are
// dropped, and dot segments are resolved before the rules apply. Thus "/srv/../etc" is judged as
// "/etc", and "/.." as "/".
TEST(CheckRoot, JudgesFoldersByTheirPlace) {
  using enum Verdict;
  // The order of the rules shows where two could apply. "/" is unsuitable by itself but reports
  // the data directory once one lies below it, so that check comes first.
  // "/var/lib/app/data/backups" passes although it is under /var, because it is inside the data
  // directory; its neighbour "/var/lib/app/other" does not. Letter case matters for some names
  // only: "/TMP" is refused like "/tmp", while "/volumes" passes and "/Volumes" does not.
  // "C:backups" counts as relative, since it depends on the drive's current folder.
  const RootCase cases[] = {
      {"", "", kEmpty},
      {" \t\u3000", "", kEmpty},
      {"backups", "", kRelative},
      {"./backups", "", kRelative},
      {"C:", "", kRelative},
      {"C:backups", "", kRelative},
      // Roots of file systems and drives.
      {"/", "", kUnsuitable},
      {"\\", "", kUnsuitable},
      {"/.", "", kUnsuitable},
      {"//", "", kUnsuitable},
      {"/..", "", kUnsuitable},
      {"C:\\", "", kUnsuitable},
      {"c:/", "", kUnsuitable},
      // Temporary folders.
      {"/tmp", "", kUnsuitable},
      {"/TMP", "", kUnsuitable},
      {"/tmp/backups", "", kOk},
      // Whole mount points.
      {"/mnt", "", kUnsuitable},
      {"/media", "", kUnsuitable},
      {"/srv", "", kUnsuitable},
      {"/opt", "", kUnsuitable},
      {"/Volumes", "", kUnsuitable},
      {"/mnt/usb1", "", kOk},
      {"/Volumes/Backup", "", kOk},
      // Shared volumes and disks.
      {"/data", "", kUnsuitable},
      {"/share", "", kUnsuitable},
      {"/volume1", "", kUnsuitable},
      {"/disk2", "", kUnsuitable},
      {"/sda1", "", kUnsuitable},
      {"/md0", "", kUnsuitable},
      {"/nvme0n1", "", kUnsuitable},
      {"/Volume1/", "", kUnsuitable},
      {"/backups", "", kOk},
      {"/sda", "", kOk},
      {"/volumes", "", kOk},
      // Homes: the root and a user's own home are refused, folders inside are fine.
      {"/home", "", kUnsuitable},
      {"/home/alice", "", kUnsuitable},
      {"/Users/bob", "", kUnsuitable},
      {"C:\\Users\\bob", "", kUnsuitable},
      {"/home/alice/backups", "", kOk},
      {"C:\\Users\\bob\\Backups", "", kOk},
      // System folders at any depth.
      {"/etc/backups", "", kUnsuitable},
      {"/var/backups", "", kUnsuitable},
      {"/usr/local/share/backups", "", kUnsuitable},
      {"C:\\Windows\\Temp", "", kUnsuitable},
      {"C:\\Program Files\\Pelora\\backups", "", kUnsuitable},
      {"D:\\data", "", kUnsuitable},
      {"D:\\Backup", "", kOk},
      {"D:/NAS/Backup", "", kOk},
      // Slash form whatever the separators; UNC paths take the slash form.
      {"\\srv\\backups", "", kOk},
      {"\\\\server\\share", "", kOk},
      {"\\\\nas\\backups", "", kOk},
      // Cleaning happens before judging.
      {"/srv/../etc", "", kUnsuitable},
      {"/backups/../store", "", kOk},
      {"  /home/alice/./backups/  ", "", kOk},
      {"/home//alice", "", kUnsuitable},
      // The data directory and its ancestors are refused; inside it is fine.
      {"/opt/app", "/opt/app/data", kHoldsDataDir},
      {"/opt/app/data", "/opt/app/data", kHoldsDataDir},
      {"/", "/opt/app/data", kHoldsDataDir},
      {"/opt/app/data/backups", "/opt/app/data", kOk},
      {"/var/lib/app/data/backups", "/var/lib/app/data", kOk},
      {"/var/lib/app/other", "/var/lib/app/data", kUnsuitable},
      // A one-name data directory gives no exception to the system rule.
      {"/var/backups", "/var", kUnsuitable},
      {"/opt/app/database", "/opt/app/data", kOk},
      {"C:\\Pelora", "C:\\Pelora\\data", kHoldsDataDir},
      {"c:\\pelora", "C:\\Pelora\\data", kHoldsDataDir},
  };
  for (const RootCase& c : cases) {
    // Both inputs go into the trace, because the same path can appear in several rows with
    // different data directories.
    ExpectVerdict(CheckRoot(c.path, c.dataDir), c.want, std::string("path=") + c.path + " dataDir=" + c.dataDir);
  }
}

// The links are real ones on disk, because the text of these paths gives no reason to refuse them;
// only where they lead does.
TEST(CheckRoot, FollowsSymbolicLinksOfExistingFolders) {
  testutil::TempDir tmp;
  const std::string to_etc = tmp.str() + "/to-etc";
  const std::string to_nowhere = tmp.str() + "/to-nowhere";
  const std::string real = tmp.str() + "/real";
  std::filesystem::create_directory(real);
  // /etc is refused at any depth, so both the link and a folder below it must be refused once
  // resolved.
  std::filesystem::create_directory_symlink("/etc", to_etc);
  // The target is never created. With nothing to resolve to, the path is judged by its text and
  // passes.
  std::filesystem::create_directory_symlink(tmp.str() + "/missing", to_nowhere);
  // Inside the temporary folder every one of these passes on its text.
  ExpectVerdict(CheckRoot(real, ""), Verdict::kOk, "plain folder");
  ExpectVerdict(CheckRoot(to_etc, ""), Verdict::kUnsuitable, "link to /etc");
  ExpectVerdict(CheckRoot(to_etc + "/ssh", ""), Verdict::kUnsuitable, "folder below a link to /etc");
  ExpectVerdict(CheckRoot(to_nowhere, ""), Verdict::kOk, "dangling link");

  // A link into the data directory's ancestors is caught after resolution.
  const std::string data = real + "/data";
  // The text of "to-real" is no ancestor of "real/data". The containment shows only when the link
  // is replaced by "real", so comparing the unresolved strings would let this folder through.
  std::filesystem::create_directory(data);
  const std::string to_real = tmp.str() + "/to-real";
  std::filesystem::create_directory_symlink(real, to_real);
  ExpectVerdict(CheckRoot(to_real, data), Verdict::kHoldsDataDir, "link to the data directory's parent");
}

// CheckRoot reads a backslash as a separator, but on this host it is an ordinary character in a
// name, so the folder judged and the folder used could differ. Drive paths are refused even with
// forward slashes, since here "D:/Backup" would be a relative path.
TEST(CheckHostForm, RefusesWhatThisHostWouldReadOtherwise) {
  const struct {
    const char* path;
    bool ok;
  } cases[] = {
      {"/home/alice/backups", true},
      {"/srv/备份", true},
      {"relative/still/slash/form", true},  // CheckRoot refuses it on its own
      // Judged as /home/alice/x/evil, used as the name "x\evil".
      {"/home/alice/x\\evil", false},
      {"/home/alice/backups\\", false},
      {"\\backups", false},
      {"\\\\nas\\share\\backups", false},
      {"D:\\Backup", false},
      {"D:/Backup", false},
  };
  for (const auto& c : cases) {
    auto st = CheckHostForm(c.path);
    EXPECT_EQ(st.has_value(), c.ok) << c.path;
    // The second condition avoids reading an error from a status that wrongly succeeded; the line
    // above has already reported that row.
    if (!c.ok && !st) {
      EXPECT_EQ(st.error().Text(), std::string("路径不是本机的绝对路径：") + c.path);
    }
  }
}

// Calls the inner rules directly, without the trimming, slash conversion and relative-path checks
// seen in CheckRoot, so some answers differ. "C:" is unsuitable here because no folder name is
// left, not because it is relative.
TEST(CheckComponents, AppliesTheRulesToACleanedPath) {
  using enum Verdict;
  // A UNC path keeps its meaning here: "\\server\share" is the root of a share and is refused, and
  // a folder below it passes. CheckRoot accepts the same string because it reads it as the
  // two-level path "/server/share". "/etc" with its data directory below shows again that
  // containment is tested before the system rule.
  const RootCase cases[] = {
      {"C:", "", kUnsuitable},
      {"\\\\server\\share", "", kUnsuitable},
      {"\\\\server\\share\\\\", "", kUnsuitable},
      {"\\\\server\\share\\backups", "", kOk},
      {"/tmp", "", kUnsuitable},
      {"/tmp/x", "", kOk},
      {"/Tmp/x", "", kOk},
      {"/etc", "/etc/app/data", kHoldsDataDir},
      {"/etc/app/data/b", "/etc/app/data", kOk},
      {"/mnt/a", "", kOk},
      {"/Mnt", "", kUnsuitable},  // a share name, compared in lower case
      {"/OPT", "", kOk},          // mount names compare exactly
      {"/HOME/a", "", kOk},       // so do home names
      {"/users/a", "", kUnsuitable},
      {"/users/a/b", "", kOk},
  };
  for (const RootCase& c : cases) {
    ExpectVerdict(checkComponents(c.path, c.dataDir), c.want, std::string("path=") + c.path + " dataDir=" + c.dataDir);
  }
}

// These names mark a top-level folder as a whole disk or volume, which is why "/volume1" is
// refused by CheckRoot while "/sda", with no partition number, passes.
TEST(IsVolumeName, RecognisesDiskAndVolumeNames) {
  const std::vector<std::string> yes = {"volume1", "vol2", "share3", "disk1",        "nvme0n1",
                                        "md127",   "sda1", "sdb12",  "VOLUME1",      "Disk9",
                                        "vol0a",   "md1",  "sdz9",   "disk12345678", "DIS\u212A1"};
  // The near misses fix the limits. Eight digits after "disk" are accepted above and nine are
  // refused here. "sd" needs exactly one drive letter and then a number, so "sd12" and "sdab1"
  // both fail. "md" takes digits alone, and full-width letters are not folded to ASCII.
  const std::vector<std::string> no = {
      "volume", "disk", "sda",           "volumes", "sd1",   "md",   "mda", "sd12", "voltage", "diska",
      "vol-1",  "data", "disk123456789", "sdab1",   "share", "md1a", "",    "nvme", "ｖｏｌ1"};
  for (const auto& n : yes) EXPECT_TRUE(isVolumeName(n)) << n;
  for (const auto& n : no) EXPECT_FALSE(isVolumeName(n)) << n;
}

// Splitting only separates names: "." and empty names vanish, but ".." is kept, so a caller that
// needs it resolved must clean the path first. Roots and bare drives give an empty list, and "C:x"
// gives just "x".
TEST(SplitPath, DropsRootsDrivesAndEmptyNames) {
  const struct {
    const char* path;
    std::vector<std::string> want;
  } cases[] = {
      {"/", {}},
      {"", {}},
      {"/a/b", {"a", "b"}},
      {"\\a\\.\\b\\", {"a", "b"}},
      {"C:\\Users\\bob", {"Users", "bob"}},
      {"C:", {}},
      {"C:x", {"x"}},
      {"//server/share", {"server", "share"}},
      {"a//b", {"a", "b"}},
      {"/a/../b", {"a", "..", "b"}},
  };
  for (const auto& c : cases) EXPECT_EQ(splitPath(c.path), c.want) << c.path;
}

// Containment includes the folder itself and is decided by whole names after cleaning, so
// "/opt/app" holds "/opt/app/data" but not "/opt/application".
TEST(Contains, SlashAndWindowsForms) {
  // The form of the paths decides how they compare. Drive and UNC paths ignore case and accept
  // either separator; slash paths are case-sensitive and treat a backslash as part of a name. So
  // "/opt/app/x\..\.." is one oddly named entry inside "/opt/app", not a climb out of it. A path
  // in one form never contains a path in the other, nor an absolute path a relative one: "C:" does
  // not hold "C:\x".
  const struct {
    const char* base;
    const char* target;
    bool want;
  } cases[] = {
      {"/opt/app", "/opt/app", true},
      {"/opt/app", "/opt/app/", true},
      {"/opt/app", "/opt/app/data", true},
      {"/opt/app/", "/opt/./app/data/../data", true},
      {"/opt/app", "/opt/application", false},
      {"/opt/app", "/opt", false},
      {"/opt/app", "/opt/app/../other", false},
      {"/", "/anything", true},
      // In slash form a backslash is part of a name: "app\x" is a sibling of "app".
      {"/opt/app", "/opt/app\\x", false},
      {"/opt/app", "/opt/app/x\\..\\..", true},
      {"/opt/App", "/opt/app/x", false},  // slash form is case-sensitive
      {"/a", "a", false},
      {"a", "a/b", true},
      {".", "x", true},
      {".", "..", false},
      {"../a", "../a/b", true},
      {"a", "../a", false},
      {"C:\\Data", "c:\\data\\backups", true},
      {"C:\\Data", "C:/Data/x", true},
      {"C:\\Data", "D:\\Data\\x", false},
      {"C:\\Data", "C:\\Database", false},
      {"C:\\", "C:\\anything", true},
      {"C:", "C:\\x", false},
      {"\\\\nas\\share", "\\\\NAS\\Share\\x", true},
      {"\\\\nas\\share", "\\\\nas\\other\\x", false},
      {"/opt/app", "C:\\opt\\app", false},
      {"C:\\opt", "/opt", false},
  };
  for (const auto& c : cases) EXPECT_EQ(Contains(c.base, c.target), c.want) << c.base << " ⊇ " << c.target;
}

// An empty path becomes ".", and ".." cannot climb above a root, though it is kept when a relative
// path runs out of names: "a/../.." loses "a" and leaves "..".
TEST(CleanPath, BothForms) {
  // A drive or a leading backslash selects the Windows form, written with backslashes and with the
  // drive letter's case unchanged: "c:/x/../y/" gives "c:\y". The share in a UNC path acts as the
  // root, so removing "x" from "\\host\share\x\.." stops at "\\host\share\". In slash form "a\b"
  // is a single name, and one ".." removes all of it.
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "."},
      {"/", "/"},
      {"//a//b/", "/a/b"},
      {"/../a", "/a"},
      {"a/../..", ".."},
      {"./a/./b/.", "a/b"},
      {"/a\\b/..", "/"},
      {"C:", "C:."},
      {"C:\\", "C:\\"},
      {"c:/x/../y/", "c:\\y"},
      {"C:\\..\\a", "C:\\a"},
      {"C:a\\..\\..", "C:.."},
      {"\\\\host\\share", "\\\\host\\share"},
      {"//host/share/x/..", "/host/share"},  // slash form: no UNC here
      {"\\\\host\\share\\x\\..", "\\\\host\\share\\"},
      {"\\a\\\\b", "\\a\\b"},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace pelora::safedir
