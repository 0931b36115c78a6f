#include <sys/stat.h>

#include <filesystem>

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
