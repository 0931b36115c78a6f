// The pure rules of the backup folder and the remote command lines.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "backup/commands.h"
#include "backup/names.h"
#include "backup/runner.h"
#include "bt/ssh.h"
#include "core/strings.h"
#include "testutil.h"

namespace pelora::backup {
namespace {

struct NameCase {
  std::string in;
  std::string want;
};

// std::string's fill constructor repeats a single byte, so characters of several bytes in UTF-8
// need this loop.
std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(Names, Slug) {
  // Characters not allowed in a folder name become "-", control characters vanish, and the ends
  // are trimmed. "***" turns into "---", trims to nothing and falls back to "server". The literal
  // with \x01 is split because a hex escape would otherwise swallow the "b" that follows it.
  std::vector<NameCase> cases = {
      {"  My Server: prod/1  ", "My Server- prod-1"},
      {"***", "server"},
      {".env", "env"},
      {"", "server"},
      {"..", "server"},
      {"a\x01"
       "b\x7f"
       "c",
       "abc"},
      {"x.y", "x.y"},
      {"Daily / Web", "Daily - Web"},
      {"中文 服务器", "中文 服务器"},
      // A dot kept after a "-" that is trimmed later must not leave "." or
      // "..", which would climb out of the backup folder.
      {"-..", "server"},
      {"*..", "server"},
      {"/..", "server"},
      {"-.", "server"},
      {"-...", "..."},
      {"-..x", "..x"},
  };
  for (const auto& c : cases) EXPECT_EQ(Slug(c.in), c.want) << c.in;
  // The same after the cut to 60 characters.
  EXPECT_EQ(Slug("-.." + std::string(58, '-') + "x"), "server");

  // Cut to 60 characters, then blanks and "-" trimmed again.
  std::string longName = std::string(59, 'a') + " -" + std::string(9, 'b');
  // The input has 70 characters. The cut at 60 leaves 59 letters and the blank, and trimming the
  // blank gives 59.
  EXPECT_EQ(Slug(longName), std::string(59, 'a'));
  std::string chinese;
  for (int i = 0; i < 70; ++i) chinese += "站";
  // The limit counts characters, not bytes: 60 of these three-byte characters make 180 bytes.
  EXPECT_EQ(Slug(chinese), chinese.substr(0, 60 * 3));
}

TEST(Names, Sanitize) {
  // Slashes and backslashes become "_", then blanks and dots at the start go: "../../etc" turns
  // into ".._.._etc" and then "_.._etc". A name with nothing left becomes "unnamed".
  std::vector<NameCase> cases = {
      {"../../etc", "_.._etc"},
      {"  .hidden", "hidden"},
      {"...", "unnamed"},
      {"", "unnamed"},
      {"a\\b/c", "a_b_c"},
      {"tab\there", "tabhere"},
      {"example.com", "example.com"},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize(c.in), c.want) << c.in;
  // Here the limit of 100 characters decides. In the next cases the limit of 255 bytes is reached
  // first.
  EXPECT_EQ(sanitize(std::string(150, 'x')), std::string(100, 'x'));
  // 255 bytes at most, cut at a character boundary: 85 three-byte characters.
  EXPECT_EQ(sanitize(repeat("站", 90)), repeat("站", 85));
  // One byte plus 84 times three is 253. An 85th character would end at byte 256, so it is dropped
  // whole instead of being split.
  EXPECT_EQ(sanitize("a" + repeat("站", 90)), "a" + repeat("站", 84));
  // Invalid UTF-8 becomes U+FFFD, so names on disk are always valid text.
  EXPECT_EQ(sanitize("a\xff"), "a\xEF\xBF\xBD");
}

TEST(Names, LongArchiveNamesKeepStampAndExtension) {
  // The stamp has 16 characters and ".tar.gz" has 7, so 23 of the 100 are reserved and 77 remain
  // for the name. With four-byte characters, 255 - 23 leaves 232 bytes, which is 58 of them.
  const std::string stamp = "_20240131_235959";
  std::vector<NameCase> cases = {
      {"example-com_20240131_235959.tar.gz", "example-com_20240131_235959.tar.gz"},
      {"../../" + std::string(40, 'x') + stamp + ".tar.gz", "_.._" + std::string(40, 'x') + stamp + ".tar.gz"},
      // Over 100 characters: the name part gives way.
      {std::string(120, 'a') + stamp + ".tar.gz", std::string(77, 'a') + stamp + ".tar.gz"},
      // Over 255 bytes and 100 characters: 77 characters, 254 bytes.
      {repeat("数", 80) + stamp + ".tar.gz", repeat("数", 77) + stamp + ".tar.gz"},
      // Four-byte characters: the byte limit decides, 255 bytes exactly.
      {repeat("𠀀", 70) + stamp + ".sql.gz", repeat("𠀀", 58) + stamp + ".sql.gz"},
      // A panel's own name: the stamp and its suffix survive.
      {"web_" + std::string(120, 'b') + stamp + "_a1b2.tar.gz", "web_" + std::string(68, 'b') + stamp + "_a1b2.tar.gz"},
      // No stamp: the extension survives.
      {std::string(150, 'c') + ".tar.gz", std::string(93, 'c') + ".tar.gz"},
      {std::string(150, 'c') + ".archive.gz", std::string(89, 'c') + ".archive.gz"},
      // Neither: the plain cut.
      {std::string(150, 'd'), std::string(100, 'd')},
      {std::string(150, 'd') + ".not-an-extension", std::string(100, 'd')},
  };
  for (const auto& c : cases) {
    std::string got = sanitizeArchiveName(c.in);
    EXPECT_EQ(got, c.want) << c.in;
    // Both limits must hold for each result, whichever of them caused the cut.
    EXPECT_LE(got.size(), 255u);
    EXPECT_LE(core::RuneCount(got), 100u);
  }
}

TEST(Names, SafeName) {
  // Stricter than sanitize: a dot, a blank or a non-ASCII character becomes "-". Only "-" is
  // trimmed from the ends, so the underscores stay, and a name with nothing left becomes "item".
  std::vector<NameCase> cases = {
      {"example.com", "example-com"}, {"数据库", "item"}, {"__a b__", "__a-b__"}, {"-x-", "x"}, {"a数b", "a-b"},
  };
  for (const auto& c : cases) EXPECT_EQ(safeName(c.in), c.want) << c.in;
}

TEST(Names, DefaultArchiveName) {
  // mktime reads the time below as local time, so the zone is fixed and loaded before the call.
  setenv("TZ", "Asia/Shanghai", 1);
  tzset();
  std::tm tm{};
  // tm_year counts from 1900 and tm_mon from 0, so this is January 2024. The -1 in tm_isdst lets
  // mktime work out daylight saving time itself.
  tm.tm_year = 2024 - 1900;
  tm.tm_mon = 0;
  tm.tm_mday = 31;
  tm.tm_hour = 23;
  tm.tm_min = 59;
  tm.tm_sec = 59;
  tm.tm_isdst = -1;
  const std::int64_t t = std::mktime(&tm);
  // The kind and the database type choose the extension, and a database with an empty type gets
  // ".sql.gz". The dot in the site name becomes "-", while the underscore before the stamp is the
  // separator.
  EXPECT_EQ(archiveName("example.com", "site", "", t), "example-com_20240131_235959.tar.gz");
  EXPECT_EQ(archiveName("logs", "database", "mongodb", t), "logs_20240131_235959.archive.gz");
  EXPECT_EQ(archiveName("app", "database", "sqlite", t), "app_20240131_235959.sqlite.gz");
  EXPECT_EQ(archiveName("shop", "database", "", t), "shop_20240131_235959.sql.gz");

  // This call takes no time argument, so the stamp cannot be predicted. The test checks the parts
  // around it, with "2" as the first digit of the year, and then the total length.
  Item db{"database", "shop_db", "", "postgres", 0};
  std::string name = defaultArchiveName(db);
  EXPECT_TRUE(name.starts_with("shop_db_2")) << name;
  EXPECT_TRUE(name.ends_with(".sql.gz")) << name;
  EXPECT_EQ(name.size(), std::string("shop_db_20240131_235959.sql.gz").size());
}

TEST(Paths, CleanDirBase) {
  struct Case {
    const char* in;
    const char* clean;
    const char* dir;
    const char* base;
  };
  // parentDir and baseName split at the last slash before any ".." is resolved. For the second
  // path the parent is the cleaned "/srv//data/./x" and the base is "..", although the whole path
  // cleans to "/srv/data". Clean a path first if the two halves must describe the resolved
  // location.
  std::vector<Case> cases = {
      {"/srv/data", "/srv/data", "/srv", "data"},
      {"/srv//data/./x/..", "/srv/data", "/srv/data/x", ".."},
      {"/", "/", "/", "/"},
      {"/data", "/data", "/", "data"},
      {"a/../../b", "../b", "..", "b"},
      {"", ".", ".", "."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cleanPath(c.in), c.clean) << c.in;
    EXPECT_EQ(parentDir(c.in), c.dir) << c.in;
    EXPECT_EQ(baseName(c.in), c.base) << c.in;
  }
}

TEST(Commands, TarCommand) {
  // GNU tar exits with 1 when files changed while being read. That becomes success plus a marker,
  // and other codes pass through. The marker goes to stderr because stdout carries the archive.
  // The parentheses keep "exit" inside a subshell.
  const std::string tail =
      "; rc=$?; if [ \"$rc\" -eq 1 ]; then echo 'pelora-backup:files-changed' >&2; exit 0; fi; exit \"$rc\" )";
  struct Case {
    const char* dir;
    std::vector<std::string> excludes;
    bool gnu, nice;
    std::string want;
  };
  // tar runs from the parent folder, so the archive holds the last path element and not the full
  // path. A single quote closes the quoted text, adds an escaped quote and opens it again.
  // Trailing slashes are dropped before the split, and only a name that starts with "-" gets "./"
  // in front, so "a-b" stays as it is.
  std::vector<Case> cases = {
      {"/www/wwwroot/shop",
       {"*.log", "it's"},
       true,
       true,
       "cd '/www/wwwroot' && ( nice -n 10 tar -czf - --one-file-system --exclude='*.log' --exclude='it'\\''s' 'shop'" +
           tail},
      {"/srv/data", {}, false, false, "cd '/srv' && ( tar -czf - 'data'" + tail},
      {"/srv/data/", {}, false, false, "cd '/srv' && ( tar -czf - 'data'" + tail},
      {"/", {}, false, false, "cd '/' && ( tar -czf - '/'" + tail},
      {"///", {}, false, true, "cd '/' && ( nice -n 10 tar -czf - '/'" + tail},
      {"/a b/it's", {}, true, false, "cd '/a b' && ( tar -czf - --one-file-system 'it'\\''s'" + tail},
      // A folder named like an option is passed as a path.
      {"/www/wwwroot/-x",
       {"*.log"},
       true,
       true,
       "cd '/www/wwwroot' && ( nice -n 10 tar -czf - --one-file-system --exclude='*.log' './-x'" + tail},
      {"/srv/--checkpoint-action=exec=sh x/",
       {},
       false,
       false,
       "cd '/srv' && ( tar -czf - './--checkpoint-action=exec=sh x'" + tail},
      {"/srv/a-b", {}, false, false, "cd '/srv' && ( tar -czf - 'a-b'" + tail},
  };
  for (const auto& c : cases) EXPECT_EQ(tarCommandFor(c.dir, c.excludes, c.gnu, c.nice), c.want) << c.dir;
}

TEST(Commands, DumpCommand) {
  // Without pipefail a pipeline returns gzip's status, and a failed dump would look like a
  // success. The option is tried in a subshell first, because a shell that lacks it may exit on
  // the failed "set". The sqlite command has no pipe and so no such prefix.
  const std::string pre = "if (set -o pipefail) 2>/dev/null; then set -o pipefail; fi; ";
  const std::string mysqlOpts =
      " --single-transaction --quick --routines --triggers --events --default-character-set=utf8mb4 --databases ";
  // The first two fields name the dump programs for MySQL and PostgreSQL, and the flag says
  // whether "nice" is available. When no tools are passed at all, the expected commands use the
  // usual program names with "nice".
  DumpTools pgNoNice{"", "pg_dump", "", false};
  DumpTools mariaNice{"mariadb-dump", "", "", true};
  struct Case {
    const char* name;
    const char* type;
    const char* db;
    const char* path;
    const char* password;
    std::optional<DumpTools> tools;
    std::string command;
    std::optional<std::string> stdinData;
  };
  // The password travels on stdin, since a command line can be seen in the process list. "$(cat)"
  // strips the final line feed, so "s3cret\n" arrives as "s3cret". With an empty password both the
  // variable and the stdin data are left out, and mongodb and sqlite ignore a password that is
  // given.
  std::vector<Case> cases = {
      {"mysql with password", "mysql", "shop_db", "", "s3cret", std::nullopt,
       pre + "MYSQL_PWD=\"$(cat)\" nice -n 10 mysqldump" + mysqlOpts + "'shop_db' | gzip -c", "s3cret\n"},
      {"mysql without password", "mysql", "shop_db", "", "", std::nullopt,
       pre + "nice -n 10 mysqldump" + mysqlOpts + "'shop_db' | gzip -c", std::nullopt},
      {"mariadb-dump and nice", "mariadb", "shop_db", "", "", mariaNice,
       pre + "nice -n 10 mariadb-dump" + mysqlOpts + "'shop_db' | gzip -c", std::nullopt},
      {"postgres without nice", "postgres", "app", "", "pw", pgNoNice,
       pre + "PGPASSWORD=\"$(cat)\" pg_dump --clean --if-exists --no-owner --no-password 'app' | gzip -c", "pw\n"},
      {"mongodb ignores the password", "mongodb", "logs", "", "pw", std::nullopt,
       pre + "nice -n 10 mongodump --archive --gzip --db 'logs'", std::nullopt},
      {"sqlite", "sqlite", "x", "/var/lib/app/data.db", "pw", std::nullopt, "gzip -c '/var/lib/app/data.db'",
       std::nullopt},
      {"sqlite path with a quote", "sqlite", "x", "/srv/it's.db", "", std::nullopt, "gzip -c '/srv/it'\\''s.db'",
       std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = dumpCommand(c.type, c.db, c.path, c.password, c.tools);
    ASSERT_TRUE(got) << c.name << ": " << got.error().Text();
    EXPECT_EQ(got->Command, c.command) << c.name;
    EXPECT_EQ(got->Stdin, c.stdinData) << c.name;
    // Guards the rule above: the password must not turn up in the command text.
    EXPECT_EQ(got->Command.find("s3cret"), std::string::npos) << c.name;
  }

  struct Bad {
    const char* type;
    const char* path;
    std::string password;
    std::string want;
  };
  // An sqlite path must be absolute and without control characters, and the message quotes it with
  // escapes so that a line feed shows as \n. A line feed or NUL in a password is refused because
  // it could not pass intact through the shell's "$(cat)". The explicit length 5 keeps the NUL in
  // the test string.
  std::vector<Bad> bad = {
      {"sqlite", "data.db", "", "SQLite 数据库需要填写数据库文件的绝对路径: \"data.db\""},
      {"sqlite", "/a\nb", "", "SQLite 数据库需要填写数据库文件的绝对路径: \"/a\\nb\""},
      {"mysql", "", "pa\nss", "数据库密码含有不支持的字符"},
      {"postgres", "", std::string("pa\0ss", 5), "数据库密码含有不支持的字符"},
      {"", "", "", "不支持的数据库类型：\"\""},
      {"oracle", "", "", "不支持的数据库类型：\"oracle\""},
  };
  for (const auto& b : bad) {
    auto got = dumpCommand(b.type, "db", b.path, b.password, std::nullopt);
    ASSERT_FALSE(got) << b.want;
    EXPECT_EQ(got.error().Text(), b.want);
  }
}

TEST(Commands, DatabaseNameRule) {
  // 64 characters is the longest name accepted, and 65 is refused below.
  for (const std::string& ok : std::vector<std::string>{"a-b.c_1", std::string(64, 'n')})
    EXPECT_TRUE(checkDBName(ok)) << ok;
  // Shell quotes do not help against a leading "-": the dump program would still read the name as
  // an option. That is why such names are refused here instead of being escaped.
  for (const std::string& bad : std::vector<std::string>{".", "..", std::string(65, 'n'), "a b", "数据库", "",
                                                         // Options of the dump programs.
                                                         "-Ar.bashrc", "-f.bashrc", "-", "--all-databases"}) {
    auto st = checkDBName(bad);
    ASSERT_FALSE(st) << bad;
    EXPECT_EQ(st.error().Text(), "数据库名不合法: " + core::Quote(bad));
  }
}

TEST(Commands, NormalizeExcludes) {
  // Rules are trimmed before they are compared, so "  cache/  " and "cache/" count as one. Empty
  // rules are dropped, and the first occurrence sets the order.
  auto got = NormalizeExcludes({"  cache/  ", "cache/", "", "*.log"});
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (std::vector<std::string>{"cache/", "*.log"}));
  auto none = NormalizeExcludes({});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  std::vector<std::string> many;
  for (int i = 0; i < 51; ++i) many.push_back("r" + std::to_string(i));
  // These are r0 to r49 with r0 added again: 51 entries but 50 different rules, which is just
  // within the limit. The full list has 51 different ones and is refused below.
  std::vector<std::string> fifty(many.begin(), many.end() - 1);
  fifty.push_back("r0");  // a repeat does not count
  EXPECT_TRUE(NormalizeExcludes(fifty));

  struct Bad {
    std::vector<std::string> rules;
    std::string want;
  };
  // Rules are checked in the order given. The last case breaks two rules, and the message is about
  // "-first" because it comes before the overlong one. The length limit is in bytes, so 200 pass
  // and 201 do not.
  std::vector<Bad> bad = {
      {many, "排除规则最多 50 条"},
      {{"-rf", "ok"}, "排除规则不能以 - 开头：-rf"},
      {{"ok", std::string(201, 'x')}, "排除规则最长 200 字节"},
      {{"a\nb"}, "排除规则不能包含换行或控制字符"},
      {{std::string("a\0b", 3)}, "排除规则不能包含换行或控制字符"},
      {{"-first", std::string(201, 'x')}, "排除规则不能以 - 开头：-first"},
  };
  for (const auto& b : bad) {
    auto r = NormalizeExcludes(b.rules);
    ASSERT_FALSE(r) << b.want;
    EXPECT_EQ(r.error().Text(), b.want);
  }
}

TEST(Commands, DatabaseTypes) {
  // Case and surrounding blanks do not matter. "mariadb" stays a type of its own and is not folded
  // into "mysql".
  std::vector<NameCase> normal = {{" PostgreSQL ", "postgres"}, {"pg", "postgres"},     {"pgsql", "postgres"},
                                  {"MySQL", "mysql"},           {"mariadb", "mariadb"}, {"mongo", "mongodb"},
                                  {"sqlite3", "sqlite"}};
  for (const auto& c : normal) {
    auto got = NormalizeDBType(c.in);
    ASSERT_TRUE(got) << c.in;
    EXPECT_EQ(*got, c.want) << c.in;
  }
  // The message quotes the input as it was typed, with its blanks and capitals, not the trimmed
  // form.
  for (const char* bad : {"", " Oracle "}) {
    auto got = NormalizeDBType(bad);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), std::string("不支持的数据库类型：") + core::Quote(bad));
  }

  // The label function knows fewer aliases than NormalizeDBType: "pg" is accepted there but comes
  // back unchanged here. Unknown types are returned as given, including their blanks, so a label
  // can be shown for whatever is stored.
  std::vector<NameCase> labels = {
      {"mariadb", "MySQL / MariaDB"}, {" MySQL ", "MySQL / MariaDB"}, {"postgresql", "PostgreSQL"}, {"pg", "pg"},
      {"Mongo", "MongoDB"},           {"sqlite3", "SQLite"},          {" Other ", " Other "}};
  for (const auto& c : labels) EXPECT_EQ(DBTypeLabel(c.in), c.want) << c.in;
}

TEST(Commands, SummarizeAndAuthFailure) {
  // The last line that is not blank stands for the whole output, since tools tend to print the
  // cause of a failure last.
  EXPECT_EQ(summarize("one\ntwo\nthree\n"), "three");
  EXPECT_EQ(summarize(" \n\t "), "无输出");
  std::string longLine;
  for (int i = 0; i < 250; ++i) longLine += "错";
  std::string want;
  for (int i = 0; i < 200; ++i) want += "错";
  // The cut is at 200 characters, not bytes, so no three-byte character is split. The ellipsis
  // comes on top of the 200.
  EXPECT_EQ(summarize("first\n" + longLine), want + "…");

  // Any one of several phrases is enough, and capitals do not matter. A missing program also makes
  // a dump fail, but it must not be reported as a wrong password.
  EXPECT_TRUE(looksLikeAuthFailure("mysqldump: Got error: 1045: Access denied for user 'root'@'localhost'"));
  EXPECT_TRUE(looksLikeAuthFailure("ERROR 28000"));
  EXPECT_TRUE(looksLikeAuthFailure("(USING PASSWORD: YES)"));
  EXPECT_FALSE(looksLikeAuthFailure("mysqldump: command not found"));
}

}  // namespace
}  // namespace pelora::backup

namespace pelora::backup {
namespace {

// The site command run by each tar flavour a host may have (BusyBox's and
// libarchive's bsdtar besides GNU tar, which the end-to-end suite runs): a
// folder named like an option is archived as a folder, and nothing else.
TEST(Commands, TarFlavoursReadOptionLikeFoldersAsNames) {
  struct Flavour {
    const char* name;
    const char* binary;
    // Passed on to tarCommandFor, where it adds --one-file-system. It is set only for GNU tar
    // here.
    bool gnu;
  };
  const Flavour flavours[] = {
      {"busybox", "/bin/busybox", false}, {"bsdtar", "/usr/bin/bsdtar", false}, {"gnu", "/bin/tar", true}};
  for (const Flavour& f : flavours) {
    SCOPED_TRACE(f.name);
    // A missing tar is skipped on an ordinary machine but fails the test where the peers are
    // required. ADD_FAILURE does not leave the function, so "continue" is needed in both cases.
    if (::access(f.binary, X_OK) != 0) {
      if (testutil::PeersRequired()) ADD_FAILURE() << f.binary << " is missing (scripts/deps installs it)";
      continue;
    }
    testutil::TempDir dir;
    const auto bin = dir.path() / "bin";
    std::filesystem::create_directories(bin);
    // BusyBox picks its applet by the name it is called by.
    std::filesystem::create_symlink(f.binary, bin / "tar");
    // Each name is also a tar option. Read as one, it would extract instead of create, delete the
    // source files, or run a command that creates "pwned".
    for (const std::string name : {"-x", "--remove-files", "--checkpoint-action=exec=touch pwned"}) {
      SCOPED_TRACE(name);
      const auto site = dir.path() / "www" / name;
      std::filesystem::create_directories(site);
      testutil::WriteFile(site / "index.html", "hi");
      const std::string archive = (dir.path() / "out.tgz").string();
      // The folder with the symlink comes first in PATH, so the plain "tar" in the command finds
      // the flavour under test.
      const std::string cmd = "PATH='" + bin.string() + "':$PATH; " + tarCommandFor(site.string(), {}, f.gnu, false) +
                              " > '" + archive + "'";
      // std::system hands the text to sh, so the command is quoted once more to reach bash as a
      // single argument.
      ASSERT_EQ(std::system(("bash -c " + bt::ShellQuote(cmd)).c_str()), 0) << cmd;
      // This tar comes from the normal PATH, so the archive is read back by the system's own tar.
      // Sorting makes the listing independent of the order of the entries.
      FILE* p = ::popen(("tar -tzf '" + archive + "' | sort").c_str(), "r");
      std::string listing;
      char buf[512];
      while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) listing.append(buf, n);
      ::pclose(p);
      // An exact match also proves that nothing besides the folder and its one file went into the
      // archive.
      EXPECT_EQ(listing, "./" + name + "/\n./" + name + "/index.html\n");
      // Had "--remove-files" been obeyed, the page would be gone by now.
      EXPECT_TRUE(std::filesystem::exists(site / "index.html"));
      // The command changes into "www" before it runs tar, so a "touch" started by tar would leave
      // its file there.
      EXPECT_FALSE(std::filesystem::exists(dir.path() / "www" / "pwned"));
      // Clears the folder and any stray "pwned" before the next name. The archive needs no
      // clean-up, as ">" overwrites it.
      std::filesystem::remove_all(dir.path() / "www");
    }
  }
}

}  // namespace
}  // namespace pelora::backup
