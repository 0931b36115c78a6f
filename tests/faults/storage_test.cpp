// Local faults under a running service: the backup volume fills up in the
// middle of a transfer, the database file turns read-only, the key file goes
// away.

#include <fcntl.h>

#include "service.h"
#include "settings_body.h"

namespace pelora::faults {
namespace {

namespace fs = std::filesystem;

TEST_F(ServiceTest, FullDiskFailsTheObjectKeepsNothingAndTheServiceStaysUp) {
  OwnSshd sshd(home.path() / "sshd");
  ASSERT_TRUE(sshd.ok());
  // A volume just above the 512 MiB the run asks to find free.
  const fs::path vol = home.path() / "vol";
  fs::create_directories(vol);
  ASSERT_TRUE(shell("mount -t tmpfs -o size=530m pelora-fault-full '" + vol.string() + "'"));
  struct Unmount {
    fs::path at;
    ~Unmount() { (void)shell("umount '" + at.string() + "' || umount -l '" + at.string() + "'"); }
  } unmount{vol};
  api.JSON("PUT", "/api/settings", web::testing::SettingsBody(vol));
  makeSite(home.path() / "www", 128);
  const auto job = addJob(addServer(sshd.ServerBody("web")),
                          {{{"kind", "site"}, {"name", "www"}, {"path", (home.path() / "www").string()}}});

  const auto run = api.Run(job);
  ASSERT_TRUE(waitStreaming(run));
  // Take every byte left, racing the transfer for it.
  {
    const int fd = ::open((vol / "filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const std::string chunk(1 << 20, '\0');
    ssize_t n;
    while ((n = ::write(fd, chunk.data(), chunk.size())) > 0) {
    }
    EXPECT_EQ(errno, ENOSPC);
    ::close(fd);
  }

  auto view = api.WaitFinished(run);
  EXPECT_EQ(view["run"]["status"], "failed") << view.dump();
  ASSERT_EQ(view["items"].size(), 1u);
  EXPECT_EQ(view["items"][0]["status"], "failed");
  EXPECT_NE(view["items"][0]["error"].get<std::string>().find("no space left on device"), std::string::npos)
      << view["items"][0]["error"];
  EXPECT_TRUE(filesNamed(vol, ".partial-").empty());
  EXPECT_EQ(filesNamed(vol, "").size(), 1u) << "only the filler";

  // Still serving; and once there is room again, the next run works.
  EXPECT_EQ(web::testing::Fetch(svc.Port(), "GET", "/healthz").status, 200);
  EXPECT_EQ(api.Call("GET", "/api/jobs").status, 200);
  fs::remove(vol / "filler");
  view = api.WaitFinished(api.Run(job));
  EXPECT_EQ(view["run"]["status"], "success") << view.dump();
}

TEST_F(ServiceTest, ReadOnlyDatabaseGivesClearErrorsAndTheServiceKeepsAnswering) {
  const core::Json server = {
      {"name", "plain"}, {"kind", "generic"}, {"host", "192.0.2.1"}, {"mode", "ssh"}, {"sshPassword", "pw"}};
  addServer(server);
  const fs::path db = svc.Data() / "pelora.db";
  const std::string files = "'" + db.string() + "' '" + db.string() + "-wal'";
  ASSERT_TRUE(shell("chattr +i " + files));
  struct Writable {
    std::string files;
    ~Writable() { (void)shell("chattr -i " + files); }
  } writable{files};

  // Writes fail with the step and the database's reason, not a crash or a
  // silent success.
  for (const auto& [method, target, body] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"POST", "/api/servers", server.dump()},
           {"PUT", "/api/settings", web::testing::SettingsBody(svc.Data() / "backups").dump()}}) {
    auto r = api.Call(method, target, body);
    EXPECT_EQ(r.status, 500) << method << " " << target << ": " << r.body;
    auto err = core::ParseJson(r.body);
    ASSERT_TRUE(err && err->contains("error")) << r.body;
    EXPECT_NE((*err)["error"].get<std::string>().find(": "), std::string::npos) << r.body;
  }
  // Reads, sign-in and the health check go on.
  EXPECT_EQ(web::testing::Fetch(svc.Port(), "GET", "/healthz").status, 200);
  EXPECT_EQ(api.JSON("GET", "/api/servers").size(), 1u);
  Client other(svc.Port());
  other.SignIn("fault-admin");
  EXPECT_EQ(other.Call("GET", "/api/overview").status, 200);

  // Writable again: writes work again without a restart.
  ASSERT_TRUE(shell("chattr -i " + files));
  addServer(server);
  EXPECT_EQ(api.JSON("GET", "/api/servers").size(), 2u);
}

TEST_F(ServiceTest, KeyFileRemovedWhileRunningThenTheNextStartRefusesToRun) {
  OwnSshd sshd(home.path() / "sshd");
  ASSERT_TRUE(sshd.ok());
  makeSite(home.path() / "www", 64);
  const auto job = addJob(addServer(sshd.ServerBody("web")),
                          {{{"kind", "site"}, {"name", "www"}, {"path", (home.path() / "www").string()}}});
  const fs::path key = svc.Data() / "secret.key";

  // Running work carries on with the key it holds in memory: the run under
  // way, the next one, and sealing a new credential.
  const auto run = api.Run(job);
  ASSERT_TRUE(waitStreaming(run));
  ASSERT_TRUE(fs::remove(key));
  EXPECT_EQ(api.WaitFinished(run)["run"]["status"], "success");
  EXPECT_EQ(api.WaitFinished(api.Run(job))["run"]["status"], "success");
  addServer({{"name", "later"}, {"kind", "generic"}, {"host", "192.0.2.1"}, {"mode", "ssh"}, {"sshPassword", "pw"}});

  // A new key would make every stored credential unreadable for good: the
  // next start refuses, names the file, and makes none.
  EXPECT_EQ(svc.Kill(SIGTERM), 0) << svc.Log();
  ASSERT_FALSE(svc.Start());  // a service that starts anyway is killed by the fixture, not waited for
  EXPECT_EQ(svc.Reap(), 1);
  EXPECT_NE(svc.Log().find(" 初始化失败: key file " + key.string() +
                           " is missing, but the database holds credentials sealed with it\n"),
            std::string::npos)
      << svc.Log();
  EXPECT_FALSE(fs::exists(key));
}

}  // namespace
}  // namespace pelora::faults
