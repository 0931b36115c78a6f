#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "auth_fixture.h"
#include "testutil.h"

namespace pelora::auth {
namespace {

using testutil::ReadFile;
using testutil::TempDir;
using testutil::WriteFile;

class ResetTest : public AuthTest {
 protected:
  std::filesystem::path file() const { return dir_ / kResetFileName; }
  TempDir dir_;
};

TEST_F(ResetTest, MissingFileDoesNothing) {
  auto applied = manager_.ConsumeResetFile(dir_.path());
  ASSERT_TRUE(applied) << applied.error().Text();
  EXPECT_FALSE(*applied);
  EXPECT_FALSE(manager_.IsConfigured());
}

TEST_F(ResetTest, AppliesPasswordWithoutLineEndAndSignsEveryoneOut) {
  ASSERT_TRUE(manager_.SetPassword("old-password"));
  std::string token = login("a", "old-password");
  WriteFile(file(), " new pass \r\n\n", 0600);

  auto applied = manager_.ConsumeResetFile(dir_.path());
  ASSERT_TRUE(applied) << applied.error().Text();
  EXPECT_TRUE(*applied);
  EXPECT_FALSE(std::filesystem::exists(file()));
  EXPECT_FALSE(manager_.Validate(token));
  login("a", " new pass ");  // blanks are part of the password
}

TEST_F(ResetTest, FilesThatChangeNothingAreStillDeleted) {
  ASSERT_TRUE(manager_.SetPassword("old-password"));
  std::string token = login("a", "old-password");
  struct Case {
    const char* name;
    std::string content;
    int mode;
    std::string error;  // empty: no error, nothing applied
  } cases[] = {
      {"empty", "", 0600, ""},
      {"only line ends", "\r\n\n", 0400, ""},
      {"world readable", "new-password\n", 0644, "密码重置文件权限不安全（0644），已删除"},
      {"group writable", "new-password\n", 0620, "密码重置文件权限不安全（0620），已删除"},
      {"others execute", "new-password\n", 0601, "密码重置文件权限不安全（0601），已删除"},
      {"too short", "short\n", 0600, "应用新密码失败: 密码至少 6 位"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(file(), c.content, c.mode);
    auto applied = manager_.ConsumeResetFile(dir_.path());
    if (c.error.empty()) {
      ASSERT_TRUE(applied) << applied.error().Text();
      EXPECT_FALSE(*applied);
    } else {
      ASSERT_FALSE(applied);
      EXPECT_EQ(applied.error().Text(), c.error);
    }
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(file())));
  }
  EXPECT_TRUE(manager_.Validate(token));
  login("a", "old-password");
}

// Runs `f` on a thread of its own with the credentials of an unprivileged
// user, so that file permissions bind it as they bind a service that does
// not run as root. The raw system calls change the calling thread alone
// (glibc's wrappers would change every thread of the process).
template <typename F>
void AsUnprivilegedThread(uid_t uid, F f) {
  std::thread([&] {
    ASSERT_EQ(::syscall(SYS_setgroups, 0, nullptr), 0);
    ASSERT_EQ(::syscall(SYS_setresgid, uid, uid, uid), 0);
    ASSERT_EQ(::syscall(SYS_setresuid, uid, uid, uid), 0);
    f();
  }).join();
}

TEST_F(ResetTest, UnsafeFileIsDeletedEvenWhenItCannotBeOpened) {
  // A file the service may not read, such as 0640 root:root while the
  // service runs as another user, must still be judged by its permissions
  // and removed, not reported again on every pass.
  constexpr uid_t kNobody = 65534;
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the file to another user";
  ASSERT_TRUE(manager_.SetPassword("old-password"));
  std::filesystem::permissions(dir_.path(), std::filesystem::perms(0777));
  WriteFile(file(), "new-password\n", 0640);
  ASSERT_EQ(::chown(file().c_str(), 0, 0), 0);

  core::Result<bool> applied = false;
  bool couldOpen = true;
  AsUnprivilegedThread(kNobody, [&] {
    couldOpen = ::access(file().c_str(), R_OK) == 0;
    applied = manager_.ConsumeResetFile(dir_.path());
  });
  ASSERT_FALSE(couldOpen) << "the file should be unreadable for the service";
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().Text(), "密码重置文件权限不安全（0640），已删除");
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(file())));
  login("a", "old-password");
}

TEST_F(ResetTest, LinksAndSpecialFilesAreDeletedUnread) {
  ASSERT_TRUE(manager_.SetPassword("old-password"));
  TempDir elsewhere;
  auto target = elsewhere / "target";
  WriteFile(target, "attacker-password\n", 0600);

  std::filesystem::create_symlink(target, file());
  auto applied = manager_.ConsumeResetFile(dir_.path());
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().Text(), "密码重置文件不是普通文件，已删除");
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(file())));
  EXPECT_EQ(ReadFile(target), "attacker-password\n") << "the link's target is left alone";

  // A FIFO without a writer would block a plain open or read for ever.
  ASSERT_EQ(::mkfifo(file().c_str(), 0600), 0);
  applied = manager_.ConsumeResetFile(dir_.path());
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().Text(), "密码重置文件不是普通文件，已删除");
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(file())));

  login("a", "old-password");
}

}  // namespace
}  // namespace pelora::auth
