// The settings override file: a package manager's app center (or an
// administrator) drops "settings-override" into the data directory to change
// a few settings without the browser.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/log.h"
#include "core/strings.h"
#include "engine/engine.h"

namespace pelora::engine {

namespace {

constexpr std::string_view kOverrideFileName = "settings-override";
// The longest line accepted, not counting its line break. A longer line makes
// the whole file unreadable: it is kept and reported at every tick.
constexpr std::size_t kMaxLineBytes = 65535;

// Removes an override file that must not be read, so it cannot be used later
// either, and reports `why`; a removal that fails is reported instead.
core::Error removeUnread(const std::string& path, core::Error why) {
  if (std::remove(path.c_str()) != 0) {
    return core::Wrap("删除设置覆盖文件失败", core::PathError("remove", path, errno));
  }
  return why;
}

// Why an override file with this status must not be read, if it must not.
// The type comes first: a link is refused as a link, whatever it points to.
std::optional<core::Error> refusal(const struct stat& st) {
  if (!S_ISREG(st.st_mode)) return core::Error("设置覆盖文件不是普通文件，已删除");
  if ((st.st_mode & 0077) != 0) return core::Errorf("设置覆盖文件权限不安全（{:04o}），已删除", st.st_mode & 0777);
  return std::nullopt;
}

// A whole decimal integer narrowed to int: settings hold ints, and a value
// beyond their range means the same as the range's end.
std::optional<int> parseIntSetting(std::string_view value) {
  auto n = core::ParseInt(value);
  if (!n) return std::nullopt;
  if (*n > INT_MAX) return INT_MAX;
  if (*n < INT_MIN) return INT_MIN;
  return static_cast<int>(*n);
}

}  // namespace

core::Result<bool> Engine::ConsumeSettingsOverride(const std::string& dir) {
  const std::string path = (std::filesystem::path(dir) / kOverrideFileName).string();

  // Judged by its status before any attempt to open it, so a file with
  // unsafe permissions that this process may not even read is still removed.
  // lstat: a link planted under the name is judged (and removed) as itself.
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return false;
    return core::Fail(core::Wrap("检查设置覆盖文件失败", core::PathError("lstat", path, errno)));
  }
  if (auto why = refusal(st)) return core::Fail(removeUnread(path, *why));

  // The name may be swapped between the lstat and the open, so the open
  // never follows a link (O_NOFOLLOW) nor waits on a FIFO (O_NONBLOCK), and
  // what was opened is judged again.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    if (err == ENOENT) return false;
    if (err == ELOOP) return core::Fail(removeUnread(path, core::Error("设置覆盖文件不是普通文件，已删除")));
    return core::Fail(core::Wrap("读取设置覆盖文件失败", core::PathError("open", path, err)));
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  if (::fstat(fd, &st) != 0) {
    return core::Fail(core::Wrap("检查设置覆盖文件失败", core::PathError("fstat", path, errno)));
  }
  if (auto why = refusal(st)) return core::Fail(removeUnread(path, *why));

  store::Settings s = Settings();
  bool taken = false;
  auto apply = [&](std::string_view line) {
    line = core::TrimSpace(line);
    if (line.empty() || line.front() == '#') return;
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) return;
    const std::string_view key = core::TrimSpace(line.substr(0, eq));
    const std::string value(core::TrimSpace(line.substr(eq + 1)));
    if (value.empty()) return;
    if (key == "dest_root") {
      if (auto ok = CheckDestRoot(value); !ok) {
        core::Logf("忽略来自应用中心的备份目录 {}: {}", core::Quote(value), ok.error());
        return;
      }
      s.DestRoot = value;
    } else if (key == "site_root") {
      s.SiteRoot = value;
    } else if (key == "webhook_url") {
      s.WebhookURL = value;
    } else if (key == "history_days") {
      auto days = parseIntSetting(value);
      if (!days || *days < 0) return;
      s.HistoryDays = *days;
    } else if (key == "max_parallel") {
      auto parallel = parseIntSetting(value);
      if (!parallel) return;
      s.MaxParallel = *parallel;  // clamped to 1..8 by SaveSettings
    } else {
      return;
    }
    taken = true;
  };

  // Read in chunks and cut lines as they come: only the line being cut is
  // held, never the whole file.
  std::string pending;
  int lineNo = 1;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::Fail(core::Wrap("解析设置覆盖文件失败", core::PathError("read", path, errno)));
    }
    const bool eof = n == 0;
    std::string_view chunk(buf, static_cast<std::size_t>(n));
    while (!chunk.empty()) {
      const std::size_t lf = chunk.find('\n');
      pending.append(chunk.substr(0, lf));
      if (lf == std::string_view::npos) break;
      chunk.remove_prefix(lf + 1);
      if (!pending.empty() && pending.back() == '\r') pending.pop_back();
      if (pending.size() > kMaxLineBytes) break;
      apply(pending);
      pending.clear();
      ++lineNo;
    }
    // A line still without its break may already be too long; a CR at its
    // end may be half of a CRLF and does not count.
    const std::size_t len = pending.size() - (!pending.empty() && pending.back() == '\r' ? 1 : 0);
    if (len > kMaxLineBytes) {
      return core::Fail(core::Errorf("解析设置覆盖文件失败: 第 {} 行超过 {} 字节", lineNo, kMaxLineBytes));
    }
    if (eof) break;
  }
  if (!pending.empty()) {
    if (pending.back() == '\r') pending.pop_back();
    apply(pending);
  }

  // Deleted before saving, so a refused save is not retried at every tick.
  (void)::unlink(path.c_str());
  if (!taken) return false;
  if (auto saved = SaveSettings(std::move(s)); !saved) return core::Fail(saved.error());
  return true;
}

}  // namespace pelora::engine
