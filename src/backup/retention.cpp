// Housekeeping of the backup folder: retention of object folders and partial files.

#include "backup/retention.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <vector>

#include "backup/names.h"
#include "core/strings.h"

namespace pelora::backup {

namespace {

using Nanos = std::int64_t;  // nanoseconds since the Unix epoch

// Folding seconds and nanoseconds into one integer lets file times and cutoffs be compared with a
// plain operator; 64 bits last until the year 2262.
Nanos toNanos(const struct timespec& ts) { return static_cast<Nanos>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec; }

Nanos nowNanos() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return toNanos(ts);
}

// The names in `dir` (without "." and ".."), or the errno of opening it.
struct Listing {
  std::vector<std::string> Names;
  // 0 when the folder was opened. Prune reads it to tell a missing folder from an empty one, while
  // cleanupTree passes over it.
  int Errno = 0;
};

Listing listDir(const std::string& dir) {
  Listing l;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    l.Errno = errno;
    return l;
  }
  while (struct dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") l.Names.emplace_back(n);
  }
  ::closedir(d);
  return l;
}

std::string join(const std::string& dir, const std::string& name) {
  return !dir.empty() && dir.back() == '/' ? dir + name : dir + "/" + name;
}

bool isPartialName(std::string_view name) {
  return core::HasPrefix(name, kPartialPrefix) && core::HasSuffix(name, kPartialSuffix);
}

// Walks depth first. listDir has closed its handle before the recursion starts, so even a deep
// tree holds no more than one directory open at a time.
int cleanupTree(const std::string& dir, Nanos cutoff) {
  int removed = 0;
  for (const auto& name : listDir(dir).Names) {
    std::string path = join(dir, name);
    struct stat st;
    // lstat looks at a link itself, so a symbolic link to a folder does not count as a directory
    // and the walk cannot leave the tree or loop through it.
    if (::lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      removed += cleanupTree(path, cutoff);
    } else if (isPartialName(name) && toNanos(st.st_mtim) <= cutoff && ::unlink(path.c_str()) == 0) {
      ++removed;
    }
  }
  return removed;
}

}  // namespace

// The marker counts only at the end of the name or before a dot. In "a.before-restored.gz" it is
// followed by "d", so the search moves on and finds nothing.
bool isBeforeRestoreName(std::string_view name) {
  for (auto at = name.find(kBeforeRestoreMarker); at != std::string_view::npos;
       at = name.find(kBeforeRestoreMarker, at + 1)) {
    const auto end = at + kBeforeRestoreMarker.size();
    if (end == name.size() || name[end] == '.') return true;
  }
  return false;
}

PruneResult Prune(const std::string& folder, int keepCount, int keepDays) {
  PruneResult r;
  if (keepCount <= 0 && keepDays <= 0) return r;
  Listing l = listDir(folder);
  if (l.Errno == ENOENT) return r;
  if (l.Errno != 0) {
    r.status = core::Fail(core::Wrap("读取备份目录失败", core::PathError("open", folder, l.Errno)));
    return r;
  }

  struct Candidate {
    std::string Name;
    Nanos Mod;
  };
  std::vector<Candidate> files;
  for (auto& name : l.Names) {
    if (core::HasPrefix(name, kPartialPrefix) || isBeforeRestoreName(name)) continue;
    struct stat st;
    if (::lstat(join(folder, name).c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    files.push_back({std::move(name), toNanos(st.st_mtim)});
  }
  // With the newest first, a file's index is the number of files ranked before it, which is what
  // the count rule tests.
  std::sort(files.begin(), files.end(), [](const Candidate& a, const Candidate& b) { return a.Mod > b.Mod; });

  Nanos cutoff = 0;
  if (keepDays > 0) {
    // The same clock time `keepDays` calendar days ago, in local time.
    Nanos now = nowNanos();
    std::time_t secs = static_cast<std::time_t>(now / 1'000'000'000);
    std::tm tm{};
    localtime_r(&secs, &tm);
    // mktime accepts a day outside the month: 3 March minus 7 gives day -4, which becomes 24
    // February in a common year.
    tm.tm_mday -= keepDays;
    // -1 makes mktime work out daylight saving for the target date, so the clock time survives a
    // change of clocks in between.
    tm.tm_isdst = -1;
    cutoff = static_cast<Nanos>(std::mktime(&tm)) * 1'000'000'000 + now % 1'000'000'000;
  }

  for (std::size_t p = 0; p < files.size(); ++p) {
    // With keepCount 3, indexes 0 to 2 stay and 3 onwards go. The age test below is strict, so a
    // file exactly at the cutoff stays.
    bool tooMany = keepCount > 0 && p >= static_cast<std::size_t>(keepCount);
    bool tooOld = keepDays > 0 && files[p].Mod < cutoff;
    if (!tooMany && !tooOld) continue;
    std::string path = join(folder, files[p].Name);
    if (::unlink(path.c_str()) != 0) {
      r.status = core::Fail(core::Wrapf(core::PathError("remove", path, errno), "删除 {1} 失败: {0}", files[p].Name));
      return r;
    }
    ++r.Removed;
  }
  return r;
}

int CleanupPartial(const std::string& root, std::chrono::nanoseconds maxAge) {
  return cleanupTree(root, nowNanos() - maxAge.count());
}

core::OrderedJson Space::ToJson() const { return core::OrderedJson{{"free", Free}, {"total", Total}}; }

core::Result<Space> DiskSpace(const std::string& path) {
  // c_str() would end at an embedded NUL, and the space of a different path would be measured.
  if (path.find('\0') != std::string::npos) return core::Fail(core::Wrap("读取磁盘空间失败", core::FromErrno(EINVAL)));
  std::string p = path;
  for (;;) {
    struct stat st;
    // Only ENOENT leads up to the parent; after another error the loop stops and statvfs reports
    // on that path. If even the topmost parent is missing, the original path is restored for the
    // call.
    if (::stat(p.c_str(), &st) == 0 || errno != ENOENT) break;
    std::string parent = parentDir(p);
    if (parent == p) {
      p = path;
      break;
    }
    p = std::move(parent);
  }
  struct statvfs vfs;
  if (::statvfs(p.c_str(), &vfs) != 0) return core::Fail(core::Wrap("读取磁盘空间失败", core::FromErrno(errno)));
  return Space{static_cast<std::int64_t>(vfs.f_bavail) * static_cast<std::int64_t>(vfs.f_frsize),
               static_cast<std::int64_t>(vfs.f_blocks) * static_cast<std::int64_t>(vfs.f_frsize)};
}

}  // namespace pelora::backup
