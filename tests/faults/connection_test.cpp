// Remote faults in the middle of a transfer: the SSH server goes away, the
// remote dump program dies. The object fails, nothing half-written is kept,
// and the next run works.

#include "service.h"

namespace pelora::faults {
namespace {

namespace fs = std::filesystem;

// No archive and no temporary file anywhere in the backup folder.
void expectNothingKept(const fs::path& backups) {
  EXPECT_TRUE(filesNamed(backups, ".partial-").empty());
  EXPECT_TRUE(filesNamed(backups, "").empty()) << "an archive was kept";
}

TEST_F(ServiceTest, SshdKilledMidStreamFailsTheObjectAndTheNextRunReconnects) {
  OwnSshd sshd(home.path() / "sshd");
  ASSERT_TRUE(sshd.ok());
  makeSite(home.path() / "www", 128);
  const auto job = addJob(addServer(sshd.ServerBody("web")),
                          {{{"kind", "site"}, {"name", "www"}, {"path", (home.path() / "www").string()}}});

  const auto first = api.Run(job);
  ASSERT_TRUE(waitStreaming(first)) << "the run ended before the test could cut it";
  ASSERT_TRUE(sshd.Restart());
  auto view = api.WaitFinished(first);
  EXPECT_EQ(view["run"]["status"], "failed") << view.dump();
  ASSERT_EQ(view["items"].size(), 1u) << view.dump();
  EXPECT_EQ(view["items"][0]["status"], "failed");
  EXPECT_FALSE(view["items"][0]["error"].get<std::string>().empty());
  expectNothingKept(backups());

  // The pooled connection died with the server: the next run dials afresh.
  view = api.WaitFinished(api.Run(job));
  EXPECT_EQ(view["run"]["status"], "success") << view.dump();
  EXPECT_TRUE(filesNamed(backups(), ".partial-").empty());
  EXPECT_EQ(filesNamed(backups(), "").size(), 1u);
}

TEST_F(ServiceTest, DumpKilledMidDumpFailsWithTheDumpsMessageAndKeepsNothing) {
  PELORA_REQUIRE_PEER("PELORA_TEST_MYSQL_SOCKET");
  const std::string root = "mariadb --no-defaults -S '" + *testutil::PeerEnv("PELORA_TEST_MYSQL_SOCKET") + "' -u root";
  ASSERT_TRUE(shell(root + " -e 'DROP DATABASE IF EXISTS fault_dump; CREATE DATABASE fault_dump; "
                           "CREATE TABLE fault_dump.t (id INT PRIMARY KEY) ENGINE=InnoDB; "
                           "USE fault_dump; INSERT INTO t SELECT seq FROM seq_1_to_1000'"));
  struct Drop {
    std::string root;
    ~Drop() { (void)shell(root + " -e 'DROP DATABASE IF EXISTS fault_dump'"); }
  } drop{root};

  // Another session holds the table: the dump writes its header, then
  // waits for the rows, so it is caught in the middle.
  const pid_t locker = ::fork();
  if (locker == 0) {
    const std::string sock = *testutil::PeerEnv("PELORA_TEST_MYSQL_SOCKET");
    if (!::freopen("/dev/null", "w", stdout)) ::_exit(127);
    ::execlp("mariadb", "mariadb", "--no-defaults", "-S", sock.c_str(), "-u", "root", "-e",
             "LOCK TABLES fault_dump.t WRITE; SELECT SLEEP(300)", nullptr);
    ::_exit(127);
  }
  struct Reap {
    pid_t pid;
    ~Reap() {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  } reap{locker};

  OwnSshd sshd(home.path() / "sshd");
  ASSERT_TRUE(sshd.ok());
  const auto job =
      addJob(addServer(sshd.ServerBody("db")), {{{"kind", "database"}, {"name", "fault_dump"}, {"dbType", "mariadb"}}});
  const auto run = api.Run(job);

  pid_t dump = 0;
  for (int i = 0; i < 1500 && dump == 0; ++i) {
    for (pid_t p : sshd.Descendants()) {
      const std::string name = processName(p);
      if (name == "mysqldump" || name == "mariadb-dump") dump = p;
    }
    if (dump == 0) std::this_thread::sleep_for(20ms);
  }
  ASSERT_NE(dump, 0) << "no dump program ran: " << api.JSON("GET", "/api/runs/" + std::to_string(run)).dump();
  std::this_thread::sleep_for(300ms);  // well into its wait for the rows
  ASSERT_EQ(::kill(dump, SIGKILL), 0);

  auto view = api.WaitFinished(run);
  EXPECT_EQ(view["run"]["status"], "failed") << view.dump();
  ASSERT_EQ(view["items"].size(), 1u) << view.dump();
  EXPECT_EQ(view["items"][0]["status"], "failed");
  // A killed dump says nothing itself: the message is the remote command's
  // failure with its exit status (128 + SIGKILL).
  EXPECT_TRUE(view["items"][0]["error"].get<std::string>().starts_with("远程命令失败: 退出码 137 ("))
      << view["items"][0]["error"];
  expectNothingKept(backups());
}

}  // namespace
}  // namespace pelora::faults
