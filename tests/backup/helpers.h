// Helpers shared by the backup suites.
#pragma once

#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "testutil.h"

namespace pelora::backup::testing {

// A small tmpfs mounted on a fresh folder for the life of the object: a
// volume that fills up or turns read-only on demand. Needs root; ok() is
// false elsewhere (the caller skips).
class Tmpfs {
 public:
  explicit Tmpfs(const std::string& size) {
    std::filesystem::create_directories(dir_ / "mnt");
    ok_ = ::mount("tmpfs", mnt().c_str(), "tmpfs", 0, ("size=" + size + ",mode=0755").c_str()) == 0;
  }
  ~Tmpfs() {
    if (ok_) ::umount2(mnt().c_str(), MNT_DETACH);
  }
  Tmpfs(const Tmpfs&) = delete;
  Tmpfs& operator=(const Tmpfs&) = delete;

  bool ok() const { return ok_; }
  std::string mnt() const { return (dir_ / "mnt").string(); }
  bool MakeReadOnly() { return ::mount("tmpfs", mnt().c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, nullptr) == 0; }

 private:
  testutil::TempDir dir_;
  bool ok_ = false;
};

}  // namespace pelora::backup::testing
