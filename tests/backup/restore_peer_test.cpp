// Database restore commands against the test peers: a real dump imported
// under a new name and over its source, its rows counted, the copy dropped.
// The commands run through /bin/sh as the remote shell would run them, with
// the client defaults a server's login would have: ~/.my.cnf for MariaDB,
// PGHOST/PGPORT/PGUSER for PostgreSQL; the password comes on standard input.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "backup/commands.h"
#include "backup/dumpscan.h"
#include "backup/restore.h"
#include "bt/ssh.h"
#include "testutil.h"

namespace pelora::backup {
namespace {

namespace fs = std::filesystem;
using testutil::PeerEnv;
using testutil::ReadFile;
using testutil::TempDir;
using testutil::WriteFile;
using Counts = std::vector<std::pair<std::string, std::int64_t>>;

constexpr const char* kStamp = "20261218-101010";

class RestorePeer : public ::testing::Test {
 protected:
  // Runs `command` with /bin/sh and `env`, standard input `input` (bytes);
  // its standard output, and standard error in the failure message.
  std::string run(const std::string& command, const std::string& input = "", bool expectOk = true) {
    WriteFile(tmp_ / "in", input);
    auto r =
        testutil::RunShell(env_ + " /bin/sh -c " + bt::ShellQuote(command) + " < " +
                           bt::ShellQuote((tmp_ / "in").string()) + " 2> " + bt::ShellQuote((tmp_ / "err").string()));
    ok_ = r.status == 0;
    if (expectOk) {
      EXPECT_EQ(r.status, 0) << command << "\n" << ReadFile(tmp_ / "err");
    }
    return r.out;
  }
  // Runs a restore command with `archive` after its Head.
  std::string exec(const core::Result<RemoteCommand>& cmd, const std::string& archive = "") {
    EXPECT_TRUE(cmd) << cmd.error().Text();
    if (!cmd) return "";
    return run(cmd->Command, cmd->Head + archive);
  }
  // The tables a real dump creates, as the scanner counts them while the
  // archive is sent.
  static std::int64_t scannedTables(const std::string& archive) {
    DumpScanner s;
    EXPECT_TRUE(s.Write(archive));
    EXPECT_TRUE(s.Finish());
    return s.CreateTables();
  }
  Counts counts(const core::Result<RemoteCommand>& cmd) {
    auto parsed = parseRowCounts(exec(cmd));
    EXPECT_TRUE(parsed) << parsed.error().Text();
    return parsed.value_or(Counts{});
  }
  // The archive a backup makes, as bytes.
  std::string dump(const core::Result<DumpCommand>& cmd) {
    EXPECT_TRUE(cmd) << cmd.error().Text();
    if (!cmd) return "";
    const fs::path file = tmp_ / "dump.gz";
    run("{ " + cmd->Command + "; } > " + bt::ShellQuote(file.string()), cmd->Stdin.value_or(""));
    return ok_ ? ReadFile(file) : "";
  }

  TempDir tmp_;
  std::string env_;
  bool ok_ = false;
};

TEST_F(RestorePeer, MariaDB) {
  PELORA_REQUIRE_PEER("PELORA_TEST_MYSQL_PORT");
  const std::string password = *PeerEnv("PELORA_TEST_MYSQL_PASSWORD");
  WriteFile(tmp_ / ".my.cnf",
            "[client]\nhost=127.0.0.1\nport=" + *PeerEnv("PELORA_TEST_MYSQL_PORT") + "\nuser=peloratest\n", 0600);
  env_ = "HOME=" + bt::ShellQuote(tmp_.str());
  auto sql = [&](const std::string& q) {
    return run("MYSQL_PWD=" + bt::ShellQuote(password) + " mariadb -N -B -e " + bt::ShellQuote(q));
  };
  const std::optional<DumpTools> tools = DumpTools{"mariadb-dump", "", "", true};
  const std::string source = "pelora_rsrc";
  const std::string target = restoreDatabaseName(source, kStamp);
  sql("DROP DATABASE IF EXISTS " + source + "; DROP DATABASE IF EXISTS " + target + "; CREATE DATABASE " + source +
      "; CREATE TABLE " + source + ".t (id INT PRIMARY KEY, name VARCHAR(50)) DEFAULT CHARSET=utf8mb4; " +
      "INSERT INTO " + source + ".t VALUES (1, 'plain'), (2, '中文'), (3, 'it\\'s'); " + "CREATE TABLE " + source +
      ".`empty one` (x INT); CREATE VIEW " + source + ".v AS SELECT id FROM " + source + ".t");
  const std::string archive = dump(dumpCommand("mariadb", source, "", password, tools));
  ASSERT_FALSE(archive.empty());

  const Counts want = {{"empty one", 0}, {"t", 3}};
  EXPECT_EQ(counts(countRowsCommand("mariadb", source, password, tools)), want);
  EXPECT_EQ(scannedTables(archive), 2) << "the view is no table";

  // A copy under a new name: the source is left as it was.
  exec(createDatabaseCommand("mariadb", target, password, tools));
  exec(importCommand("mariadb", source, target, "", password, true, tools), archive);
  EXPECT_EQ(counts(countRowsCommand("mariadb", target, password, tools)), want);
  EXPECT_EQ(sql("SELECT name FROM " + target + ".t ORDER BY id"), "plain\n中文\nit's\n");
  // The view came along and reads the copy's table, not the source's.
  sql("INSERT INTO " + target + ".t VALUES (4, 'new')");
  EXPECT_EQ(sql("SELECT COUNT(*) FROM " + target + ".v"), "4\n");
  EXPECT_EQ(sql("SELECT COUNT(*) FROM " + source + ".v"), "3\n");

  // A copy never lands in a database that exists.
  auto again = createDatabaseCommand("mariadb", target, password, tools);
  ASSERT_TRUE(again);
  run(again->Command, again->Head, false);
  EXPECT_FALSE(ok_);

  // Over the source itself: the dump's own tables replace the changed ones.
  sql("DELETE FROM " + source + ".t WHERE id > 1; INSERT INTO " + source + ".`empty one` VALUES (9)");
  exec(importCommand("mariadb", source, source, "", password, false, tools), archive);
  EXPECT_EQ(counts(countRowsCommand("mariadb", source, password, tools)), want);

  exec(dropDatabaseCommand("mariadb", target, password, tools));
  EXPECT_EQ(sql("SHOW DATABASES LIKE '" + target + "'"), "");
  exec(dropDatabaseCommand("mariadb", target, password, tools));  // already gone: fine
  sql("DROP DATABASE " + source);
}

TEST_F(RestorePeer, PostgreSQL) {
  PELORA_REQUIRE_PEER("PELORA_TEST_PG_PORT");
  const std::string password = *PeerEnv("PELORA_TEST_PG_PASSWORD");
  env_ = "HOME=" + bt::ShellQuote(tmp_.str()) + " PGHOST=127.0.0.1 PGPORT=" + *PeerEnv("PELORA_TEST_PG_PORT") +
         " PGUSER=peloratest PGOPTIONS='-c client_min_messages=warning'";
  auto sql = [&](const std::string& db, const std::string& q) {
    return run("PGPASSWORD=" + bt::ShellQuote(password) + " psql -X -q -At -v ON_ERROR_STOP=1 -d " + db + " -c " +
               bt::ShellQuote(q));
  };
  const std::string source = "pelora_rpg";
  const std::string target = restoreDatabaseName(source, kStamp);
  sql("postgres", "DROP DATABASE IF EXISTS " + source);
  sql("postgres", "DROP DATABASE IF EXISTS " + target);
  sql("postgres", "CREATE DATABASE " + source);
  sql(source,
      "CREATE TABLE t (id int PRIMARY KEY, name text); INSERT INTO t VALUES (1, 'plain'), (2, '中文'), (3, 'it''s'); "
      "CREATE SCHEMA s2; CREATE TABLE s2.t3 (x int); INSERT INTO s2.t3 VALUES (7); CREATE VIEW v AS SELECT id FROM t");
  const std::string archive = dump(dumpCommand("postgres", source, "", password, std::nullopt));
  ASSERT_FALSE(archive.empty());

  const Counts want = {{"s2.t3", 1}, {"t", 3}};
  EXPECT_EQ(counts(countRowsCommand("postgres", source, password, std::nullopt)), want);
  EXPECT_EQ(scannedTables(archive), 2) << "the view is no table";

  exec(createDatabaseCommand("postgres", target, password, std::nullopt));
  exec(importCommand("postgres", source, target, "", password, false, std::nullopt), archive);
  EXPECT_EQ(counts(countRowsCommand("postgres", target, password, std::nullopt)), want);
  EXPECT_EQ(sql(target, "SELECT name FROM t ORDER BY id"), "plain\n中文\nit's\n");
  EXPECT_EQ(sql(target, "SELECT count(*) FROM v"), "3\n");

  // Over the source itself (the dump drops and recreates its objects).
  sql(source, "DELETE FROM t WHERE id > 1; INSERT INTO s2.t3 VALUES (8)");
  exec(importCommand("postgres", source, source, "", password, false, std::nullopt), archive);
  EXPECT_EQ(counts(countRowsCommand("postgres", source, password, std::nullopt)), want);

  // Without the password nothing gets in, and nothing waits for a prompt.
  auto noPassword = countRowsCommand("postgres", target, "", std::nullopt);
  ASSERT_TRUE(noPassword);
  run(noPassword->Command, "", false);
  EXPECT_FALSE(ok_);

  exec(dropDatabaseCommand("postgres", target, password, std::nullopt));
  EXPECT_EQ(sql("postgres", "SELECT count(*) FROM pg_database WHERE datname = '" + target + "'"), "0\n");
  sql("postgres", "DROP DATABASE " + source);
}

}  // namespace
}  // namespace pelora::backup
