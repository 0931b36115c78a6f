// The database file holds the password hash and the sealed credentials: it
// and the files SQLite keeps beside it are the owner's alone, whatever the
// umask of the process that creates them.

#include <sys/stat.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "store/store.h"
#include "testutil.h"

namespace pelora::store {
namespace {

namespace fs = std::filesystem;
using testutil::TempDir;

// Sets the process umask for one scope.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

int modeOf(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

TEST(StoreFileModes, NewDatabaseAndItsCompanionsAreOwnerOnlyWhateverTheUmask) {
  for (mode_t mask : {0022, 0002, 0000, 0077, 0277}) {
    SCOPED_TRACE(fmt::format("umask {:04o}", mask));
    TempDir dir;
    ScopedUmask scoped(mask);
    const fs::path path = dir / "pelora.db";
    auto s = Store::Open(path.string());
    ASSERT_TRUE(s) << s.error().Text();
    ASSERT_TRUE((*s)->SetSecret("k", "v"));
    for (const char* suffix : {"", "-wal", "-shm"}) {
      EXPECT_EQ(modeOf(path.string() + suffix), 0600) << fmt::format("{:04o}", modeOf(path.string() + suffix))
                                                      << " for pelora.db" << suffix;
    }
  }
}

TEST(StoreFileModes, LinkAtTheDatabaseNameIsRefusedAndNotFollowed) {
  TempDir dir;
  const fs::path path = dir / "pelora.db";
  fs::create_symlink(dir / "elsewhere.db", path);

  auto dangling = Store::Open(path.string());
  ASSERT_FALSE(dangling);
  EXPECT_EQ(dangling.error().Text(),
            fmt::format("open sqlite: open {}: too many levels of symbolic links", path.string()));
  EXPECT_FALSE(fs::exists(dir / "elsewhere.db"));

  testutil::WriteFile(dir / "elsewhere.db", "", 0644);
  auto existing = Store::Open(path.string());
  ASSERT_FALSE(existing);
  EXPECT_EQ(fs::file_size(dir / "elsewhere.db"), 0u);
  EXPECT_EQ(modeOf(dir / "elsewhere.db"), 0644);
}

}  // namespace
}  // namespace pelora::store
