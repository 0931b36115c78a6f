// Browsing the backup folder: listing, opening and removing entries, never outside its root.

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/strings.h"
#include "files/dirstream.h"
#include "files/files.h"
#include "safedir/lexical.h"
#include "safedir/safedir.h"

namespace pelora::files {

namespace {

// As many links as the kernel follows in one path before ELOOP.
constexpr int kMaxLinks = 40;

// Absolute and lexically clean; a relative path is taken from the current
// folder, and stays as it is when that cannot be learnt.
std::string absolutePath(std::string_view p) {
  if (p.starts_with('/')) return safedir::CleanPath(p, safedir::PathStyle::kSlash);
  std::unique_ptr<char, decltype(&std::free)> cwd(::getcwd(nullptr, 0), &std::free);
  if (!cwd) return std::string(p);
  return safedir::CleanPath(JoinPath(cwd.get(), p), safedir::PathStyle::kSlash);
}

// Links resolved; `p` itself when that fails (typically: it does not exist).
std::string linksResolved(const std::string& p) {
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(p.c_str(), nullptr), &std::free);
  return real ? std::string(real.get()) : p;
}

std::string parentOf(const std::string& p) {
  std::size_t slash = p.rfind('/');
  if (slash == std::string::npos || slash == 0) return "/";
  return p.substr(0, slash);
}

bool within(const std::string& root, const std::string& p) {
  if (root == "/") return p.starts_with('/');
  return p == root || (p.size() > root.size() && p.starts_with(root) && p[root.size()] == '/');
}

// `p` relative to `root`, which holds it: "" for the root itself.
std::string relativeTo(const std::string& root, const std::string& p) {
  if (p.size() <= root.size()) return std::string();
  return p.substr(root == "/" ? 1 : root.size() + 1);
}

core::Error pathError(std::string_view prefix, std::string_view op, std::string_view path, int e) {
  return core::PathError(op, path, e).Wrap(prefix);
}

// Where `rel` (relative to `root`, already a real folder path) really is:
// every existing link on the way is followed, by its text, so a dangling
// link and a link in a parent element are judged by where they point. Once
// an element does not exist, nothing below it can be a link, and the rest is
// appended as written. ".." from a link's text steps back lexically, which
// is exact because the path before it has no links left.
core::Result<std::string> realLocation(const std::string& root, std::string_view rel) {
  std::vector<std::string> pending;  // a stack: back() is the next element
  auto push = [&pending](std::string_view text) {
    std::vector<std::string> parts = core::Split(text, "/");
    for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
      if (!it->empty() && *it != ".") pending.push_back(std::move(*it));
    }
  };
  push(rel);
  std::string cur = root;
  bool exists = true;
  int links = 0;
  while (!pending.empty()) {
    std::string name = std::move(pending.back());
    pending.pop_back();
    if (name == "..") {
      cur = parentOf(cur);
      continue;
    }
    std::string next = JoinPath(cur, name);
    if (!exists) {
      cur = std::move(next);
      continue;
    }
    struct stat st {};
    if (::lstat(next.c_str(), &st) != 0) {
      if (errno != ENOENT) return core::Fail(pathError("解析路径失败", "lstat", next, errno));
      exists = false;
      cur = std::move(next);
      continue;
    }
    if (!S_ISLNK(st.st_mode)) {
      cur = std::move(next);
      continue;
    }
    if (++links > kMaxLinks) return core::Fail(pathError("解析路径失败", "lstat", next, ELOOP));
    char buf[PATH_MAX];
    ssize_t n = ::readlink(next.c_str(), buf, sizeof buf);
    if (n < 0) return core::Fail(pathError("解析路径失败", "readlink", next, errno));
    if (static_cast<std::size_t>(n) == sizeof buf) {
      return core::Fail(pathError("解析路径失败", "readlink", next, ENAMETOOLONG));
    }
    std::string_view target(buf, static_cast<std::size_t>(n));
    if (target.starts_with('/')) {
      // Not `cur = "/"`: g++ 12 -O2 warns (-Wrestrict, a false positive) on that assignment.
      cur.clear();
      cur.push_back('/');
    }
    push(target);
  }
  return cur;
}

std::chrono::system_clock::time_point modTime(const struct stat& st) {
  return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

// Removes what lies in the open folder `fd` (at `path`, for messages)
// without following any link. Keeps going past failures and returns the
// first; entries that are already gone count as removed.
core::Status removeContents(int fd, const std::string& path) {
  DirStream dir(::dup(fd));
  if (!dir.Ok()) return core::Fail(pathError("删除失败", "open", path, dir.Errno()));
  std::vector<std::pair<std::string, bool>> names;  // name, is a folder
  while (const dirent* d = dir.Next()) names.emplace_back(d->d_name, d->d_type == DT_DIR);
  if (dir.Errno() != 0) return core::Fail(pathError("删除失败", "readdir", path, dir.Errno()));

  core::Status first;
  auto note = [&first](core::Error e) {
    if (first) first = core::Fail(std::move(e));
  };
  for (const auto& [name, isDir] : names) {
    std::string child = JoinPath(path, name);
    if (!isDir) {
      if (::unlinkat(fd, name.c_str(), 0) == 0 || errno == ENOENT) continue;
      // An unknown entry type (some file systems report none) may be a folder.
      if (errno != EISDIR) {
        note(pathError("删除失败", "unlinkat", child, errno));
        continue;
      }
    }
    int sub = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub < 0) {
      if (errno != ENOENT) note(pathError("删除失败", "openat", child, errno));
      continue;
    }
    File subDir(sub);
    if (auto st = removeContents(sub, child); !st) note(st.error());
    if (::unlinkat(fd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
      note(pathError("删除失败", "unlinkat", child, errno));
    }
  }
  return first;
}

}  // namespace

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.Release();
  }
  return *this;
}

int File::Release() { return std::exchange(fd_, -1); }

core::Result<std::size_t> File::Read(char* buf, std::size_t size) {
  for (;;) {
    ssize_t n = ::read(fd_, buf, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return core::Fail(core::FromErrno(errno).Wrap("read"));
  }
}

Browser NewWithData(std::string_view backupFolder, std::string_view dataDir) {
  Browser b;
  // An empty setting must not turn into the current folder.
  if (core::TrimSpace(backupFolder).empty()) {
    b.unusable_ = ErrUnusable;
    return b;
  }
  b.root_ = linksResolved(absolutePath(backupFolder));
  // The data directory is resolved like the root, so that a link on either
  // side cannot hide that the folder holds it.
  std::string data = dataDir.empty() ? std::string() : linksResolved(absolutePath(dataDir));
  if (!safedir::CheckRoot(b.root_, data)) b.unusable_ = ErrUnusable;
  return b;
}

core::Result<std::string> Browser::resolve(const Rel& rel) const {
  if (unusable_) return core::Fail(*unusable_);
  auto real = realLocation(root_, rel.String());
  if (!real) return real;
  if (!within(root_, *real)) return core::Fail(ErrOutside);
  return real;
}

core::Result<std::string> Browser::Path(const Rel& rel) const { return resolve(rel); }

core::Result<Listing> Browser::List(const Rel& rel) const {
  auto dirPath = resolve(rel);
  if (!dirPath) return core::Fail(dirPath.error());
  struct stat st {};
  if (::stat(dirPath->c_str(), &st) != 0) return core::Fail(pathError("读取目录失败", "stat", *dirPath, errno));
  if (!S_ISDIR(st.st_mode)) return core::Fail(ErrNotDir);
  DirStream dir(::open(dirPath->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.Ok()) return core::Fail(pathError("读取目录失败", "open", *dirPath, dir.Errno()));

  Listing out;
  out.Path = relativeTo(root_, *dirPath);
  while (const dirent* d = dir.Next()) {
    struct stat es {};
    if (::fstatat(dir.Fd(), d->d_name, &es, AT_SYMLINK_NOFOLLOW) != 0) continue;
    Entry e;
    e.Name = d->d_name;
    e.Path = out.Path.empty() ? e.Name : out.Path + "/" + e.Name;
    e.IsDir = S_ISDIR(es.st_mode);
    e.Size = es.st_size;
    e.ModTime = modTime(es);
    out.Entries.push_back(std::move(e));
  }
  if (dir.Errno() != 0) return core::Fail(pathError("读取目录失败", "readdir", *dirPath, dir.Errno()));
  std::sort(out.Entries.begin(), out.Entries.end(), [](const Entry& a, const Entry& b) {
    if (a.IsDir != b.IsDir) return a.IsDir;
    return a.Name < b.Name;
  });
  return out;
}

core::Result<OpenedFile> Browser::Open(const Rel& rel) const {
  auto path = resolve(rel);
  if (!path) return core::Fail(path.error());
  struct stat st {};
  if (::stat(path->c_str(), &st) != 0) return core::Fail(pathError("读取文件失败", "stat", *path, errno));
  if (S_ISDIR(st.st_mode)) return core::Fail(ErrIsDir);
  // The resolved path has no link left; one found now appeared since, and
  // is not followed.
  File f(::open(path->c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!f.IsOpen()) return core::Fail(pathError("打开文件失败", "open", *path, errno));
  if (::fstat(f.Fd(), &st) != 0) return core::Fail(pathError("读取文件失败", "fstat", *path, errno));
  if (S_ISDIR(st.st_mode)) return core::Fail(ErrIsDir);
  OpenedFile out;
  out.Stream = std::move(f);
  out.Size = st.st_size;
  out.Name = path->substr(path->rfind('/') + 1);
  return out;
}

core::Status Browser::Remove(const Rel& rel) const {
  if (unusable_) return core::Fail(*unusable_);
  if (rel.Empty()) return core::Fail(ErrRootItself);
  // Judged by where it leads: a link to the folder itself or out of it is
  // refused like the path it points to.
  auto target = resolve(rel);
  if (!target) return core::Fail(target.error());
  if (*target == root_) return core::Fail(ErrRootItself);

  // What goes is the entry the path names, in its resolved parent folder: a
  // link is removed itself, never the folder or file it points to.
  const std::string& text = rel.String();
  std::size_t slash = text.rfind('/');
  std::string base = slash == std::string::npos ? text : text.substr(slash + 1);
  auto parent =
      realLocation(root_, slash == std::string::npos ? std::string_view() : std::string_view(text).substr(0, slash));
  if (!parent) return core::Fail(parent.error());
  if (!within(root_, *parent)) return core::Fail(ErrOutside);
  std::string entry = JoinPath(*parent, base);

  struct stat st {};
  if (::lstat(entry.c_str(), &st) != 0) return core::Fail(pathError("读取失败", "lstat", entry, errno));
  if (!S_ISDIR(st.st_mode)) {
    if (::unlink(entry.c_str()) != 0) return core::Fail(pathError("删除失败", "remove", entry, errno));
    return {};
  }
  File dir(::open(entry.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.IsOpen()) return core::Fail(pathError("删除失败", "open", entry, errno));
  core::Status contents = removeContents(dir.Fd(), entry);
  if (::rmdir(entry.c_str()) != 0 && contents) return core::Fail(pathError("删除失败", "remove", entry, errno));
  return contents;
}

}  // namespace pelora::files
