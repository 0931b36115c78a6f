// The usage walk. It must stay close to `du -s` on folders of a hundred
// thousand archives, so it works on descriptors (openat/fstatat, no path
// building per file), takes the entry type from the folder listing, and
// examines only regular files, whose sizes it needs.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>

#include "files/dirstream.h"
#include "files/files.h"

namespace pelora::files {

namespace {

constexpr int kEntriesPerContextCheck = 1024;

bool isPermission(int e) { return e == EACCES || e == EPERM; }

core::Error walkError(std::string_view op, std::string_view path, int e) {
  return core::PathError(op, path, e).Wrap("统计备份目录失败");
}

class Walker {
 public:
  explicit Walker(const core::Context* ctx) : ctx_(ctx) {}

  // Walks the open folder `fd` (closed here), found at `path`. `top` is the
  // index in top_ that its files count towards, or -1 for the backup folder.
  core::Status Walk(int fd, const std::string& path, int top) {
    if (auto st = checkContext(); !st) {
      if (fd >= 0) ::close(fd);
      return st;
    }
    std::vector<std::string> subdirs;
    {
      DirStream dir(fd);
      if (!dir.Ok()) {
        if (isPermission(dir.Errno())) return {};
        return core::Fail(walkError("open", path, dir.Errno()));
      }
      while (const dirent* d = dir.Next()) {
        if (++sinceCheck_ >= kEntriesPerContextCheck) {
          sinceCheck_ = 0;
          if (auto st = checkContext(); !st) return st;
        }
        unsigned char type = d->d_type;
        struct stat st {};
        bool examined = false;
        if (type == DT_UNKNOWN) {  // some file systems do not say; ask
          if (::fstatat(dir.Fd(), d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
          type = IFTODT(st.st_mode);
          examined = true;
        }
        if (type == DT_DIR) {
          subdirs.emplace_back(d->d_name);
          continue;
        }
        if (type != DT_REG) continue;  // links, devices, pipes, sockets
        if (!examined && ::fstatat(dir.Fd(), d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (!S_ISREG(st.st_mode)) continue;
        UsageEntry& owner = top_[top >= 0 ? static_cast<std::size_t>(top) : newTop(d->d_name)];
        owner.Files++;
        owner.Bytes += st.st_size;
        totals_.Files++;
        totals_.Bytes += st.st_size;
      }
      // What was read before a refusal still counts, as with an open refusal.
      if (dir.Errno() != 0 && !isPermission(dir.Errno())) {
        return core::Fail(walkError("readdir", path, dir.Errno()));
      }
      // The folders are entered with this one's descriptor still open: the
      // depth of the tree bounds the descriptors in use, not its width.
      for (const std::string& name : subdirs) {
        totals_.Dirs++;
        int sub = ::openat(dir.Fd(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (sub < 0) {
          // Unreadable, or gone or replaced by something else since the listing
          // (retention and run clean-up delete while we walk).
          if (isPermission(errno) || errno == ENOENT || errno == ENOTDIR || errno == ELOOP) continue;
          return core::Fail(walkError("openat", JoinPath(path, name), errno));
        }
        int subTop = top >= 0 ? top : static_cast<int>(newTop(name));
        if (auto st = Walk(sub, JoinPath(path, name), subTop); !st) return st;
      }
    }
    return {};
  }

  files::Usage Finish() && {
    std::erase_if(top_, [](const UsageEntry& e) { return e.Files == 0; });
    std::sort(top_.begin(), top_.end(), [](const UsageEntry& a, const UsageEntry& b) {
      if (a.Bytes != b.Bytes) return a.Bytes > b.Bytes;
      return a.Name < b.Name;
    });
    totals_.Top = std::move(top_);
    return std::move(totals_);
  }

  void CountRoot() { totals_.Dirs++; }

 private:
  std::size_t newTop(std::string_view name) {
    top_.push_back(UsageEntry{std::string(name), 0, 0});
    return top_.size() - 1;
  }

  core::Status checkContext() const {
    if (ctx_ && ctx_->Done()) return core::Fail(ctx_->ErrOrCanceled().Wrap("统计备份目录失败"));
    return {};
  }

  const core::Context* ctx_;
  files::Usage totals_;
  std::vector<UsageEntry> top_;  // one per top-level element met so far
  int sinceCheck_ = 0;
};

}  // namespace

core::Result<files::Usage> Browser::Usage() const { return usage(nullptr); }

core::Result<files::Usage> Browser::Usage(const core::Context& ctx) const { return usage(&ctx); }

core::Result<files::Usage> Browser::usage(const core::Context* ctx) const {
  if (unusable_) return core::Fail(*unusable_);
  int fd = ::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0 && !isPermission(errno)) return core::Fail(walkError("open", root_, errno));
  Walker walker(ctx);
  walker.CountRoot();
  if (fd >= 0) {
    if (auto st = walker.Walk(fd, root_, -1); !st) return core::Fail(st.error());
  }
  return std::move(walker).Finish();
}

}  // namespace pelora::files
