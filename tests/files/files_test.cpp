/*
 * Tries the backup-folder browser on real directories, links and permissions in a temporary tree.
 * A request string is first turned into a Rel by ParseRel, and that Rel is what List, Open, Path
 * and Remove take; the Browser itself holds the resolved root, or the reason why that root must
 * not be used. Two kinds of failure are kept apart: refusals, which IsBrowserRefusal recognises,
 * and ordinary file-system errors, told by the prefix of their text. The fixture builds the same
 * tree for each test, with the outside and data folders next to the root, so a link that climbs
 * too far really lands somewhere.
 */
#include "files/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/timefmt.h"
#include "testutil.h"

namespace pelora::files {
namespace {

namespace fs = std::filesystem;
using testutil::TempDir;
using testutil::WriteFile;

// For paths that must be valid. A refused one is reported but does not stop the test, which then
// goes on with the empty Rel, and that names the backup folder itself.
Rel R(std::string_view p) {
  auto rel = ParseRel(p);
  EXPECT_TRUE(rel.has_value()) << p;
  return rel.value_or(Rel());
}

// ---- Relative paths ----

TEST(SafeRelPath, CleansOrRefuses) {
  struct Case {
    const char* name;
    std::string in;
    std::optional<std::string> want;  // nullopt: refused with ErrBadPath
  };
  // A ".." element is refused even where it would stay inside, as in "a/../b"; it is never
  // resolved away. Backslashes are turned into slashes first, so "a\..\..\etc" is caught by the
  // same rule. The NUL cases give their length because a plain literal would end at the NUL and
  // leave the valid "a.tar.gz": 8 characters, the NUL and 10 more make 19.
  const Case cases[] = {
      {"empty is the folder itself", "", ""},
      {"dot is the folder itself", ".", ""},
      {"dot slash", "./", ""},
      {"plain", "srv/job/a.tar.gz", "srv/job/a.tar.gz"},
      {"dots and slashes cleaned", "a/./b/", "a/b"},
      {"doubled slashes", "a//b///c", "a/b/c"},
      {"backslashes are separators", "a\\b\\c.gz", "a/b/c.gz"},
      {"dots inside names are names", "..a/b..", "..a/b.."},
      {"percent forms are literal names", "%2e%2e/%2E%2E%2fetc", "%2e%2e/%2E%2E%2fetc"},
      {"hidden file", ".partial-1.tmp", ".partial-1.tmp"},
      {"exactly 1024 bytes", std::string(1024, 'a'), std::string(1024, 'a')},
      {"parent", "..", std::nullopt},
      {"climbs out", "../x", std::nullopt},
      {"climbs out later", "a/../..", std::nullopt},
      {"dot-dot anywhere", "a/../b", std::nullopt},
      {"dot-dot at the end", "a/b/..", std::nullopt},
      {"backslash dot-dot", "a\\..\\..\\etc", std::nullopt},
      {"absolute", "/etc", std::nullopt},
      {"absolute backslash", "\\etc\\passwd", std::nullopt},
      {"drive letter", "C:/x", std::nullopt},
      {"drive letter backslash", "c:\\x", std::nullopt},
      {"drive relative", "C:x", std::nullopt},
      {"1025 bytes", std::string(1025, 'a'), std::nullopt},
      {"NUL inside", std::string("a.tar.gz\0/../../etc", 19), std::nullopt},
      {"NUL at the end", std::string("a.tar.gz\0", 9), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = SafeRelPath(c.in);
    if (!c.want) {
      ASSERT_FALSE(got.has_value()) << *got;
      EXPECT_TRUE(got.error().Is(ErrBadPath));
      EXPECT_EQ(got.error().Text(), "文件路径不合法");
      // The callers' test for a refusal must agree with the error value.
      EXPECT_TRUE(IsBrowserRefusal(got.error()));
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().Text();
      EXPECT_EQ(*got, *c.want);
      // ParseRel must accept the same input and give the same cleaned text. Empty() is true just
      // for the folder itself.
      auto rel = ParseRel(c.in);
      ASSERT_TRUE(rel.has_value());
      EXPECT_EQ(rel->String(), *c.want);
      EXPECT_EQ(rel->Empty(), c.want->empty());
    }
  }
}

TEST(Refusals, AreTellApartFromOtherErrors) {
  // Wrapping adds a prefix to the text but keeps the value, so a refusal is still known after it
  // has passed through other layers.
  for (const core::Error& e : {ErrBadPath, ErrOutside, ErrUnusable, ErrIsDir, ErrRootItself, ErrNotDir}) {
    EXPECT_TRUE(IsBrowserRefusal(e)) << e.Text();
    EXPECT_TRUE(IsBrowserRefusal(e.Wrap("prefix"))) << e.Text();
  }
  // A system error is not a refusal, whatever it is wrapped in.
  EXPECT_FALSE(IsBrowserRefusal(core::PathError("stat", "/x", ENOENT).Wrap("读取文件失败")));
  EXPECT_FALSE(IsBrowserRefusal(core::Error("目标是目录")));  // same text, not the value
}

// ---- The browser ----

// A backup folder with a little of everything, beside an "outside" folder
// that no path may reach:
//   root/srv/job/a.tar.gz (5 bytes), root/srv/job/b.sql.gz (3)
//   root/srv/empty/            root/top.txt (2)    root/.hidden (1)
//   outside/secret.txt         data/ (the service's data directory)
class BrowserTest : public ::testing::Test {
 protected:
  // The sizes matter: the listing and usage tests count on 5, 3, 2 and 1 bytes. The data folder
  // lies beside the root, not inside or above it, which keeps the root usable.
  void SetUp() override {
    root = tmp / "backups";
    outside = tmp / "outside";
    data = tmp / "data";
    fs::create_directories(root / "srv" / "job");
    fs::create_directories(root / "srv" / "empty");
    fs::create_directories(outside / "sub");
    fs::create_directories(data);
    WriteFile(root / "srv" / "job" / "a.tar.gz", "aaaaa");
    WriteFile(root / "srv" / "job" / "b.sql.gz", "bbb");
    WriteFile(root / "top.txt", "tt");
    WriteFile(root / ".hidden", "h");
    WriteFile(outside / "secret.txt", "secret");
    WriteFile(outside / "sub" / "deep.txt", "deep");
  }

  // Made anew for each call, so a test can change the tree or add links between two calls.
  Browser browser() const { return NewWithData(root.string(), data.string()); }

  TempDir tmp;
  fs::path root, outside, data;
};

// The text must equal the refusal's own, so a prefix or a path added on the way fails here. The
// ASSERT leaves only this function; the calling test carries on.
void ExpectRefused(const core::Status& st, const core::Error& want, const std::string& what) {
  SCOPED_TRACE(what);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Is(want)) << st.error().Text();
  EXPECT_EQ(st.error().Text(), want.Text());
}

// Drops the value and keeps the error, so results of different types can all go through
// ExpectRefused.
template <typename T>
core::Status statusOf(const core::Result<T>& r) {
  if (r) return {};
  return core::Fail(r.error());
}

// Every operation on `rel` must be refused with `want`, and leave the files
// where they were.
void ExpectAllRefused(const Browser& b, const Rel& rel, const core::Error& want) {
  ExpectRefused(statusOf(b.List(rel)), want, "List " + rel.String());
  ExpectRefused(statusOf(b.Open(rel)), want, "Open " + rel.String());
  ExpectRefused(statusOf(b.Path(rel)), want, "Path " + rel.String());
  // Remove comes last: a delete that went through by mistake would take away what the other three
  // checks look at.
  ExpectRefused(b.Remove(rel), want, "Remove " + rel.String());
}

TEST_F(BrowserTest, RootIsAbsoluteAndResolved) {
  // The root is reached through a link but kept as the real folder. Paths are compared with it
  // after links are resolved, and an unresolved root would make every file look as if it were
  // outside.
  fs::create_symlink(root, tmp / "via-link");
  Browser b = NewWithData((tmp / "via-link").string(), data.string());
  EXPECT_FALSE(b.Unusable().has_value());
  EXPECT_EQ(b.Root(), fs::canonical(root).string());

  // A relative folder is taken from the current folder.
  fs::path cwd = fs::current_path();
  // The current folder belongs to the whole process, so it is changed just for the constructor and
  // put back at once. Root() still gives the full path afterwards, as it was worked out at
  // construction.
  fs::current_path(tmp.path());
  Browser rel = NewWithData("backups/./srv/..", data.string());
  fs::current_path(cwd);
  EXPECT_EQ(rel.Root(), fs::canonical(root).string());

  // A folder that does not exist yet keeps its cleaned absolute form.
  Browser missing = NewWithData((tmp / "not-yet" / "x" / "..").string(), "");
  // "x/.." cancels out by name alone, since neither folder exists to be looked up. A missing
  // folder does not count as unusable.
  EXPECT_EQ(missing.Root(), (tmp / "not-yet").string());
  EXPECT_FALSE(missing.Unusable().has_value());
}

TEST_F(BrowserTest, ListsFoldersFirstThenByName) {
  WriteFile(root / "B.txt", "");
  fs::create_directories(root / "a-dir");
  fs::create_symlink(root / "srv", root / "link-to-srv");
  auto got = browser().List(Rel());
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(got->Path, "");
  std::vector<std::string> names;
  for (const Entry& e : got->Entries) names.push_back(e.Name);
  // Byte order: upper case before lower case, "." before letters; a link is
  // not a folder even when it points to one.
  EXPECT_EQ(names, (std::vector<std::string>{"a-dir", "srv", ".hidden", "B.txt", "link-to-srv", "top.txt"}));

  // The trailing slash is cleaned off, and each entry's path starts with the cleaned form. It can
  // be handed back as the next request.
  auto sub = browser().List(R("srv/job/"));
  ASSERT_TRUE(sub.has_value()) << sub.error().Text();
  EXPECT_EQ(sub->Path, "srv/job");
  ASSERT_EQ(sub->Entries.size(), 2u);
  const Entry& a = sub->Entries[0];
  EXPECT_EQ(a.Name, "a.tar.gz");
  EXPECT_EQ(a.Path, "srv/job/a.tar.gz");
  EXPECT_FALSE(a.IsDir);
  EXPECT_EQ(a.Size, 5);

  // Keys in order; the time with its fraction of a second.
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  // The first element is the access time, left alone by UTIME_OMIT; the second sets the
  // modification time to 1700000000 s plus 250000000 ns, which must come out as 22:13:20.25.
  struct timespec times[2] = {{0, UTIME_OMIT}, {1700000000, 250000000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (root / "srv" / "job" / "a.tar.gz").c_str(), times, 0), 0);
  // Only a.tar.gz has a fixed time. The time of b.sql.gz is whenever SetUp wrote it, so the
  // expected text takes it from the entry.
  auto again = browser().List(R("srv/job"));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(core::DumpJson(again->ToJson()),
            R"({"path":"srv/job","entries":[{"name":"a.tar.gz","path":"srv/job/a.tar.gz","isDir":false,"size":5,)"
            R"("modTime":"2023-11-14T22:13:20.25Z"},{"name":"b.sql.gz","path":"srv/job/b.sql.gz","isDir":false,)" +
                std::string(R"("size":3,"modTime":")") + core::FormatRFC3339Nano(again->Entries[1].ModTime) +
                R"("}]})");
}

TEST_F(BrowserTest, ListingErrors) {
  auto missing = browser().List(R("nope"));
  ASSERT_FALSE(missing.has_value());
  // A missing folder is a plain read error. Only asking to list a file is a refusal.
  EXPECT_FALSE(IsBrowserRefusal(missing.error()));
  EXPECT_TRUE(missing.error().Text().starts_with("读取目录失败: ")) << missing.error().Text();

  ExpectRefused(statusOf(browser().List(R("top.txt"))), ErrNotDir, "a file");
}

TEST_F(BrowserTest, OpensFilesForStreaming) {
  // Backslashes work as separators here too, and Name is the last element alone.
  auto f = browser().Open(R("srv\\job\\a.tar.gz"));
  ASSERT_TRUE(f.has_value()) << f.error().Text();
  EXPECT_EQ(f->Size, 5);
  EXPECT_EQ(f->Name, "a.tar.gz");
  std::string content;
  // Smaller than the 5-byte file, so the content has to arrive over at least three reads. A read
  // of 0 bytes is the end of the file, not an error.
  char buf[2];
  for (;;) {
    auto n = f->Stream.Read(buf, sizeof buf);
    ASSERT_TRUE(n.has_value());
    if (*n == 0) break;
    content.append(buf, *n);
  }
  EXPECT_EQ(content, "aaaaa");

  ExpectRefused(statusOf(browser().Open(R("srv"))), ErrIsDir, "a folder");
  ExpectRefused(statusOf(browser().Open(Rel())), ErrIsDir, "the folder itself");
  auto missing = browser().Open(R("srv/none.gz"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_FALSE(IsBrowserRefusal(missing.error()));
  EXPECT_TRUE(missing.error().Text().starts_with("读取文件失败: ")) << missing.error().Text();
}

TEST_F(BrowserTest, PathResolvesInsideTheFolder) {
  const std::string real = fs::canonical(root).string();
  EXPECT_EQ(browser().Path(Rel()).value(), real);
  EXPECT_EQ(browser().Path(R("srv/job/a.tar.gz")).value(), real + "/srv/job/a.tar.gz");
  // Names that do not exist yet, even below a missing folder.
  EXPECT_EQ(browser().Path(R("srv/new.gz")).value(), real + "/srv/new.gz");
  EXPECT_EQ(browser().Path(R("no/such/x")).value(), real + "/no/such/x");
  // Percent forms are names, not a way up.
  EXPECT_EQ(browser().Path(R("%2e%2e/%2e%2e/etc")).value(), real + "/%2e%2e/%2e%2e/etc");
  // A link that stays inside is followed.
  fs::create_symlink("srv/job", root / "latest");
  EXPECT_EQ(browser().Path(R("latest/b.sql.gz")).value(), real + "/srv/job/b.sql.gz");
  // The target counts from the folder that holds the link: two steps up from root/srv/job is the
  // root, so this one climbs but stays inside.
  fs::create_symlink("../../top.txt", root / "srv" / "job" / "up");
  EXPECT_EQ(browser().Path(R("srv/job/up")).value(), real + "/top.txt");
}

TEST_F(BrowserTest, LinksOutOfTheFolderAreRefused) {
  const std::string out = outside.string();
  fs::create_symlink(outside / "secret.txt", root / "file-out");      // to a file outside
  fs::create_symlink(outside, root / "dir-out");                      // to a folder outside
  fs::create_symlink("../../outside/sub", root / "srv" / "rel-out");  // relative, climbing
  fs::create_symlink(outside / "missing", root / "dangling-out");     // dangling, outside
  // The link points to the folder that holds both the root and outside, so the path through it
  // comes to a real file that is not below the root.
  fs::create_symlink(tmp.path(), root / "srv" / "to-parent");         // above the root
  fs::create_symlink("dir-out", root / "chain");                      // a link to a link that leaves
  const char* cases[] = {"file-out",
                         "dir-out",
                         "dir-out/secret.txt",
                         "dir-out/sub/deep.txt",
                         "srv/rel-out",
                         "srv/rel-out/deep.txt",
                         "dangling-out",
                         "dangling-out/x",
                         "srv/to-parent/outside/secret.txt",
                         "chain/secret.txt",
                         "dir-out/not-there"};
  // Remove is refused as well, although the link itself lies in the backup folder: a link that
  // leads out cannot be deleted by its own name. It does go when a folder around it is removed, as
  // a later test shows.
  for (const char* c : cases) ExpectAllRefused(browser(), R(c), ErrOutside);
  // Nothing outside was touched, and the links are still in place.
  EXPECT_TRUE(fs::exists(outside / "secret.txt"));
  // Had Remove followed rel-out or dir-out, this file would be gone.
  EXPECT_TRUE(fs::exists(outside / "sub" / "deep.txt"));
  EXPECT_TRUE(fs::is_symlink(root / "file-out"));
  EXPECT_TRUE(fs::is_symlink(root / "dangling-out"));
}

TEST_F(BrowserTest, LinkLoopsFailWithoutHanging) {
  // Each link points to the other, so following them never reaches a file. Resolving has to give
  // up, and it reports an ordinary error, as neither link leads outside.
  fs::create_symlink("loop-b", root / "loop-a");
  fs::create_symlink("loop-a", root / "loop-b");
  auto got = browser().Path(R("loop-a"));
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().Text().starts_with("解析路径失败: ")) << got.error().Text();
  EXPECT_FALSE(IsBrowserRefusal(got.error()));
}

TEST_F(BrowserTest, RemovesFilesAndFolders) {
  ASSERT_TRUE(browser().Remove(R("srv/job/a.tar.gz")).has_value());
  EXPECT_FALSE(fs::exists(root / "srv" / "job" / "a.tar.gz"));

  // A folder goes with everything below it, links inside removed as links.
  fs::create_symlink(outside, root / "srv" / "job" / "out-link");
  // srv/job now holds a link to the outside folder. The link must be unlinked, not entered, or
  // deep.txt would be deleted with it.
  ASSERT_TRUE(browser().Remove(R("srv")).has_value());
  EXPECT_FALSE(fs::exists(root / "srv"));
  EXPECT_TRUE(fs::exists(outside / "sub" / "deep.txt"));
  EXPECT_TRUE(fs::exists(root / "top.txt"));

  // Names are taken as they are: blanks at either end are part of the name,
  // so the listed "a.gz " never reaches "a.gz".
  WriteFile(root / "a.gz", "keep");
  WriteFile(root / "a.gz ", "drop");
  WriteFile(root / " a.gz", "drop too");
  ASSERT_TRUE(browser().Remove(R("a.gz ")).has_value());
  ASSERT_TRUE(browser().Remove(R(" a.gz")).has_value());
  EXPECT_EQ(testutil::ReadFile(root / "a.gz"), "keep");
  EXPECT_FALSE(fs::exists(root / "a.gz "));
  EXPECT_FALSE(fs::exists(root / " a.gz"));

  // srv was removed above, so the parent is missing too. The answer is a plain read error, not a
  // silent success.
  auto missing = browser().Remove(R("srv/gone"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_FALSE(IsBrowserRefusal(missing.error()));
  EXPECT_TRUE(missing.error().Text().starts_with("读取失败: ")) << missing.error().Text();
}

TEST_F(BrowserTest, RemovingALinkKeepsWhatItPointsTo) {
  fs::create_symlink("srv/job", root / "latest");
  fs::create_symlink("srv/job/a.tar.gz", root / "newest.gz");
  // Its target does not exist but would lie inside, so the link can be removed. The dangling link
  // of the earlier test, whose target would lie outside, is refused.
  fs::create_symlink("missing-inside", root / "dangling");
  // The last element is not followed when removing: the link goes and srv/job stays.
  ASSERT_TRUE(browser().Remove(R("latest")).has_value());
  ASSERT_TRUE(browser().Remove(R("newest.gz")).has_value());
  ASSERT_TRUE(browser().Remove(R("dangling")).has_value());
  EXPECT_FALSE(fs::is_symlink(root / "latest"));
  EXPECT_FALSE(fs::is_symlink(root / "newest.gz"));
  EXPECT_FALSE(fs::is_symlink(root / "dangling"));
  EXPECT_TRUE(fs::exists(root / "srv" / "job" / "a.tar.gz"));
  EXPECT_TRUE(fs::exists(root / "srv" / "job" / "b.sql.gz"));
  // Through a link in a parent element, the entry in the real folder goes.
  fs::create_symlink("srv", root / "via");
  ASSERT_TRUE(browser().Remove(R("via/job/b.sql.gz")).has_value());
  EXPECT_FALSE(fs::exists(root / "srv" / "job" / "b.sql.gz"));
  EXPECT_TRUE(fs::is_symlink(root / "via"));
}

TEST_F(BrowserTest, TheFolderItselfCannotBeRemoved) {
  // Both links lead to the backup folder itself. Unlike a link to a folder below it, they are
  // refused instead of being unlinked, since what they resolve to is the root.
  fs::create_symlink(".", root / "self");
  fs::create_symlink("srv/..", root / "self-too");
  for (const char* c : {"", ".", "./", "self", "self-too", "srv/.."}) {
    auto rel = ParseRel(c);
    if (!rel) continue;  // "srv/.." never gets this far
    ExpectRefused(browser().Remove(*rel), ErrRootItself, c);
  }
  EXPECT_TRUE(fs::exists(root / "srv" / "job" / "a.tar.gz"));
}

TEST_F(BrowserTest, UnusableFolderRefusesEverything) {
  fs::create_directories(data / "backups");
  WriteFile(data / "key", "k");
  struct Case {
    // The folder to browse and the service's data directory; an empty data directory means there
    // is none to compare with.
    std::string name, folder, dataDir;
  };
  // Not only the data directory is refused but any folder above it, since browsing from there
  // would reach the stored key. The link case shows that both are compared after resolving, and
  // the last one that blanks count as empty.
  const Case cases[] = {
      {"file system root", "/", ""},
      {"system folder", "/etc", ""},
      {"the data directory", data.string(), data.string()},
      {"holds the data directory", tmp.str(), data.string()},
      {"a link to the data directory", (tmp / "to-data").string(), data.string()},
      {"empty", "  ", data.string()},
  };
  // The table holds only the link's name, so it is enough that the link exists before the first
  // Browser is made.
  fs::create_symlink(data, tmp / "to-data");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Browser b = NewWithData(c.folder, c.dataDir);
    ASSERT_TRUE(b.Unusable().has_value());
    // The unusable folder is reported before the path is looked at. Otherwise the empty path would
    // give "is a folder" from Open and "the root itself" from Remove, and "key" would be a missing
    // file in /etc.
    for (const char* p : {"", "key", "backups"}) ExpectAllRefused(b, R(p), ErrUnusable);
    ExpectRefused(statusOf(b.Usage()), ErrUnusable, "Usage");
  }
  // The key was within reach of the Remove calls above when the data directory itself was the
  // folder.
  EXPECT_TRUE(fs::exists(data / "key"));
  // A folder inside the data directory is fine.
  EXPECT_FALSE(NewWithData((data / "backups").string(), data.string()).Unusable().has_value());
}

// ---- Usage ----

TEST_F(BrowserTest, UsageCountsRegularFilesByTopLevelElement) {
  // Folders without files add to the folder count, but the top list leaves them out.
  fs::create_directories(root / "only-empty" / "e1" / "e2");
  fs::create_directories(root / "zzz");
  WriteFile(root / "zzz" / "z", "zz");                             // same bytes as top.txt: name decides
  fs::create_symlink(outside, root / "out-link");                  // never followed
  fs::create_symlink(outside / "secret.txt", root / "srv" / "l");  // a link is not a file
  // A pipe is not a regular file, so it must not be counted. Opening one could also block for want
  // of a writer.
  ASSERT_EQ(::mkfifo((root / "srv" / "fifo").c_str(), 0600), 0);

  auto u = browser().Usage();
  ASSERT_TRUE(u.has_value()) << u.error().Text();
  EXPECT_EQ(u->Files, 5);   // a.tar.gz, b.sql.gz, top.txt, .hidden, zzz/z
  EXPECT_EQ(u->Bytes, 13);  // 5 + 3 + 2 + 1 + 2
  // root, srv, srv/job, srv/empty, only-empty, e1, e2, zzz
  EXPECT_EQ(u->Dirs, 8);
  // The list goes by bytes, largest first, then by name: srv has 5 + 3 = 8, and top.txt comes
  // before zzz at 2 bytes each. The two links add neither files, folders nor entries.
  EXPECT_EQ(core::DumpJson(u->ToJson()), R"({"files":5,"dirs":8,"bytes":13,"top":[{"name":"srv","bytes":8,"files":2},)"
                                         R"({"name":"top.txt","bytes":2,"files":1},{"name":"zzz","bytes":2,"files":1},)"
                                         R"({"name":".hidden","bytes":1,"files":1}]})");
}

TEST_F(BrowserTest, UsageOfAnEmptyOrMissingFolder) {
  TempDir empty;
  auto u = NewWithData(empty.str(), "").Usage();
  ASSERT_TRUE(u.has_value());
  // The folder itself is counted, hence 1 folder, and the list is an empty array, not null.
  EXPECT_EQ(core::DumpJson(u->ToJson()), R"({"files":0,"dirs":1,"bytes":0,"top":[]})");

  auto missing = NewWithData((tmp / "not-yet").string(), "").Usage();
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Text().starts_with("统计备份目录失败: ")) << missing.error().Text();
}

TEST_F(BrowserTest, UsageSkipsUnreadableFolders) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every folder";
  fs::create_directories(root / "locked" / "inner");
  WriteFile(root / "locked" / "inner" / "x", "xxxx");
  ASSERT_EQ(::chmod((root / "locked").c_str(), 0), 0);
  // The mode is put back right after this call and before the assertions, so a failed one cannot
  // leave behind a folder that its owner can no longer empty.
  auto u = browser().Usage();
  ::chmod((root / "locked").c_str(), 0755);
  ASSERT_TRUE(u.has_value()) << u.error().Text();
  // Only the four files from SetUp, 5 + 3 + 2 + 1 = 11 bytes. The unreadable folder's 4 bytes are
  // left out without failing the whole count.
  EXPECT_EQ(u->Files, 4);
  EXPECT_EQ(u->Bytes, 11);
}

TEST_F(BrowserTest, UsageStopsWhenItsContextEnds) {
  auto ctx = core::Context::Background();
  // Cancelled before the call, so the result does not depend on how fast the folder is walked.
  ctx.Cancel();
  auto u = browser().Usage(ctx);
  ASSERT_FALSE(u.has_value());
  // The cancellation can still be told by value below the added prefix.
  EXPECT_TRUE(u.error().Is(core::ErrCanceled));
  EXPECT_TRUE(u.error().Text().starts_with("统计备份目录失败: ")) << u.error().Text();
  EXPECT_TRUE(browser().Usage(core::Context::Background()).has_value());
}

// ---- Download header ----

TEST(ContentDisposition, OffersAnAsciiFallbackAndTheEncodedName) {
  // The fallback has one underscore for each character, not each byte: the two Chinese characters
  // are six bytes, giving "__" in the first name and six percent codes in the second.
  EXPECT_EQ(contentDisposition("备份 2024.tar.gz"),
            "attachment; filename=\"__ 2024.tar.gz\"; filename*=UTF-8''%E5%A4%87%E4%BB%BD%202024.tar.gz");
  // A quote or a backslash would break the quoted fallback, and a tab is a control character, so
  // each becomes an underscore. The encoded name keeps them as %22, %5C and %09.
  EXPECT_EQ(contentDisposition("a\"b\\c\td~.gz"),
            "attachment; filename=\"a_b_c_d~.gz\"; filename*=UTF-8''a%22b%5Cc%09d~.gz");
  // An invalid byte is one character of the fallback.
  EXPECT_EQ(contentDisposition("x\xff.gz"), "attachment; filename=\"x_.gz\"; filename*=UTF-8''x%FF.gz");
  // Letters, digits and "-._~" stay as they are. The rest is encoded byte by byte with upper-case
  // hex digits; a space becomes %20, and a plus sign is encoded too, so the two cannot be
  // confused.
  EXPECT_EQ(percentEncode("AZaz09-._~ /%+"), "AZaz09-._~%20%2F%25%2B");
}

}  // namespace
}  // namespace pelora::files
