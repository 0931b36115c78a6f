// Reading a folder through its descriptor, shared by the listing, the
// recursive delete and the usage walk. Private to files.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

namespace pelora::files {

class DirStream {
 public:
  // Takes `fd`, an open folder, and closes it in every case.
  explicit DirStream(int fd) : dir_(fd >= 0 ? ::fdopendir(fd) : nullptr) {
    if (!dir_) {
      err_ = fd >= 0 ? errno : EBADF;
      if (fd >= 0) ::close(fd);
    }
  }
  ~DirStream() {
    if (dir_) ::closedir(dir_);
  }
  DirStream(const DirStream&) = delete;
  DirStream& operator=(const DirStream&) = delete;

  bool Ok() const { return dir_ != nullptr; }
  int Fd() const { return ::dirfd(dir_); }

  // The next entry other than "." and "..", or nullptr at the end or on a
  // failure; Errno() then tells which (0 at the end).
  const dirent* Next() {
    if (!dir_) return nullptr;
    for (;;) {
      errno = 0;
      const dirent* d = ::readdir(dir_);
      if (!d) {
        err_ = errno;
        return nullptr;
      }
      const char* n = d->d_name;
      if (n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0'))) continue;
      return d;
    }
  }
  int Errno() const { return err_; }

 private:
  DIR* dir_;
  int err_ = 0;
};

// `dir` + "/" + `name` (no doubled slash after the file system root).
inline std::string JoinPath(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (out.empty() || out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

}  // namespace pelora::files
