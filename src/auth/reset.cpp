// The forgotten-password path: an administrator with access to the data
// directory drops a file named "reset-password" holding the new password.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <optional>

#include "auth/auth.h"

namespace pelora::auth {
namespace {

// Removes a reset file that must not be used, so it cannot be used later
// either, and reports `why`; a removal that fails is reported instead.
core::Error removeUnread(const std::string& path, core::Error why) {
  if (std::remove(path.c_str()) != 0) {
    return core::Wrap("删除密码重置文件失败", core::PathError("remove", path, errno));
  }
  return why;
}

// Why a reset file with this status must not be read, if it must not.
std::optional<core::Error> refusal(const struct stat& st) {
  if (!S_ISREG(st.st_mode)) return core::Error("密码重置文件不是普通文件，已删除");
  if ((st.st_mode & 0077) != 0) return core::Errorf("密码重置文件权限不安全（{:04o}），已删除", st.st_mode & 0777);
  return std::nullopt;
}

}  // namespace

core::Result<bool> Manager::ConsumeResetFile(const std::filesystem::path& dir) {
  const std::string path = (dir / kResetFileName).string();
  // Judged by its status before any attempt to open it: a file with unsafe
  // permissions that this process may not even read (0640 root:root while
  // the service runs as another user) is still removed. lstat, so that a
  // link is judged as a link and not by what it points to.
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    const int err = errno;
    if (err == ENOENT) return false;
    return core::Fail(core::Wrap("检查密码重置文件失败", core::PathError("lstat", path, err)));
  }
  if (auto why = refusal(st)) return core::Fail(removeUnread(path, *why));

  // The file may be swapped between the lstat and the open, so the open
  // never follows a link (O_NOFOLLOW) nor waits on a FIFO (O_NONBLOCK), and
  // what was opened is judged again.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    if (err == ENOENT) return false;
    if (err == ELOOP) return core::Fail(removeUnread(path, core::Error("密码重置文件不是普通文件，已删除")));
    return core::Fail(core::Wrap("读取密码重置文件失败", core::PathError("open", path, err)));
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};

  if (::fstat(fd, &st) != 0) {
    return core::Fail(core::Wrap("检查密码重置文件失败", core::PathError("stat", path, errno)));
  }
  if (auto why = refusal(st)) return core::Fail(removeUnread(path, *why));

  std::string content;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::Fail(core::Wrap("读取密码重置文件失败", core::PathError("read", path, errno)));
    }
    if (n == 0) break;
    content.append(buf, static_cast<std::size_t>(n));
  }

  // Deleted before the password is applied, so a failure below can never
  // leave the file to be applied again and again.
  if (::unlink(path.c_str()) != 0) {
    return core::Fail(core::Wrap("删除密码重置文件失败", core::PathError("remove", path, errno)));
  }

  // Only the line ending an editor adds is dropped; blanks may be part of
  // the password.
  while (!content.empty() && (content.back() == '\n' || content.back() == '\r')) content.pop_back();
  if (content.empty()) return false;
  if (auto applied = SetPassword(content); !applied) return core::Fail(core::Wrap("应用新密码失败", applied.error()));
  return true;
}

}  // namespace pelora::auth
