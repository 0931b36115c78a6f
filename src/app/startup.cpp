// Start-up before the service is assembled: flags, environment, data directory.

#include "app/startup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <initializer_list>

#include "app/flags.h"
#include "app/healthcheck.h"
#include "core/fsutil.h"
#include "core/log.h"
#include "core/strings.h"
#include "safedir/lexical.h"
#include "safedir/safedir.h"
#include "version/version.h"

namespace pelora::app {
namespace {

using safedir::PathStyle;

// This host's paths are in slash form.
constexpr PathStyle kHostStyle = PathStyle::kSlash;

// The order of the list is the order of priority, and an empty value counts as unset: {"", "",
// ":8899"} gives ":8899". The whole list is built before the call, so the environment is read even
// when a flag wins.
std::string firstNonEmpty(std::initializer_list<std::string> choices) {
  for (const std::string& c : choices) {
    if (!c.empty()) return c;
  }
  return "";
}

std::string joinPath(const std::string& dir, std::string_view name) {
  return safedir::CleanPath(dir + "/" + std::string(name), kHostStyle);
}

// The cleaned path made absolute against the working directory; the cleaned
// relative path when the working directory cannot be read.
std::string absolutePath(std::string_view text) {
  std::string cleaned = safedir::CleanPath(text, kHostStyle);
  if (cleaned.starts_with('/')) return cleaned;
  char cwd[PATH_MAX];
  if (::getcwd(cwd, sizeof cwd) == nullptr) return cleaned;
  return joinPath(cwd, cleaned);
}

// Compares whole components, so "a..b" and "..." pass. For "/a/../b" the loop looks at "", "a" and
// then "..", which starts at index 3.
bool hasDotDot(std::string_view path, std::string_view separators) {
  std::size_t start = 0;
  // `start` may equal the size, for an empty text or after a trailing separator. substr is still
  // valid there and yields "", and `end + 1` then ends the loop.
  while (start <= path.size()) {
    std::size_t end = path.find_first_of(separators, start);
    if (end == std::string_view::npos) end = path.size();
    if (path.substr(start, end - start) == "..") return true;
    start = end + 1;
  }
  return false;
}

}  // namespace

Getenv ProcessEnv() {
  return [](const std::string& name) -> std::string {
    const char* v = std::getenv(name.c_str());
    // getenv answers null for an unset name, and building a std::string from null is undefined.
    return v ? v : "";
  };
}

bool isTruthy(std::string_view value) {
  const std::string v = core::ToLower(core::TrimSpace(value));
  return v == "1" || v == "on" || v == "yes" || v == "true";
}

std::string detectInstall(const Getenv& env, std::string_view root) {
  // `env` returns a temporary; the named string keeps its text alive while `method` views it.
  const std::string label = env("QB_INSTALL_METHOD");
  if (std::string_view method = core::TrimSpace(label); !method.empty()) return std::string(method);
  if (!env("TRIM_PKGVAR").empty()) return "fnos";
  auto exists = [&](std::string_view path) {
    struct stat st {};
    // Any stat failure counts as absent, not only a missing file. Links are followed, so a
    // dangling one is absent too.
    return ::stat((std::string(root) + std::string(path)).c_str(), &st) == 0;
  };
  // The first marker found decides: a container image that also carries the systemd unit is still
  // "docker".
  if (exists("/.dockerenv")) return "docker";
  if (exists("/etc/openwrt_release") || exists("/lib/functions/procd.sh")) return "ipk";
  if (!exists("/lib/systemd/system/pelora-backup.service")) return "binary";
  return "deb";
}

core::Result<std::string> resolveDir(std::string_view text, std::string_view label) {
  const std::string path = absolutePath(text);
  if (hasDotDot(path, "/")) return core::Fail(core::Errorf("{}不能包含 ..：{}", label, text));
  if (auto st = core::MkdirAll(path, 0750); !st) return core::Fail(core::Errorf("创建{}失败: {}", label, st.error()));
  return path;
}

core::Result<std::string> ensureWritableDir(std::string_view path) {
  // Tested on the text as given, because cleaning can fold a ".." away before it is seen.
  // Backslashes separate here too, so "a\..\b" is refused by this rule.
  if (hasDotDot(path, "/\\")) return core::Fail(core::Errorf("路径不能包含 ..：{}", path));
  // The folder rules judge "D:\Backup" and "\backups" as absolute on any host,
  // and read every backslash as a separator; here such a text would name
  // another folder than the one they judged.
  if (auto st = safedir::CheckHostForm(path); !st) return core::Fail(st.error());
  // Comes after the form check: "D:\Backup" does not start with a slash and would be appended to
  // the working directory.
  const std::string dir = absolutePath(path);
  if (hasDotDot(dir, "/")) return core::Fail(core::Errorf("路径不能包含 ..：{}", path));
  if (auto st = core::MkdirAll(dir, 0750); !st) return core::Fail(st.error());

  // O_NOFOLLOW: a link planted under the probe's name must not make us
  // truncate whatever it points at.
  const std::string probe = joinPath(dir, ".pelora-write-test");
  // A real open also meets what mode bits do not show, such as a read-only mount. Without O_EXCL,
  // a probe file left by an interrupted run is reused instead of failing the test.
  const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return core::Fail(core::PathError("open", probe, errno));
  ::close(fd);
  ::unlink(probe.c_str());
  return dir;
}

// Must run before this process opens the database: closing any descriptor of a file drops the
// POSIX locks the process holds on it, and SQLite relies on such locks. Type, mode and change all
// go through one descriptor, so the file examined is the file changed even if the name is replaced
// meanwhile.
void tightenDataFiles(const std::string& dataDir) {
  for (std::string_view name : kPrivateDataFiles) {
    const std::string path = joinPath(dataDir, name);
    // O_NOFOLLOW: what a link points at is not ours to change. O_NONBLOCK:
    // a FIFO planted under the name must not stall the start.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
      // Saved at once, since later calls may overwrite errno.
      const int err = errno;
      // ENOENT is normal, on a first start for instance, and ELOOP is how O_NOFOLLOW reports a
      // link; neither is logged.
      if (err != ENOENT && err != ELOOP) core::Logf("检查 {} 的权限失败: {}", name, core::PathError("open", path, err));
      continue;
    }
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0077) != 0) {
      const unsigned was = st.st_mode & 0777;
      // Owner bits are kept and none are added: 0750 becomes 0700, 0440 becomes 0400.
      const unsigned tightened = st.st_mode & 0700;
      if (::fchmod(fd, tightened) == 0) {
        core::Logf("已将 {} 的权限收紧为 {:04o}（原为 {:04o}）", name, tightened, was);
      } else {
        core::Logf("收紧 {} 的权限失败（现为 {:04o}）: {}", name, was, core::PathError("chmod", path, errno));
      }
    }
    ::close(fd);
  }
}

std::string resolveDestDir(std::string_view chosen, const std::string& fallback, const std::string& dataDir) {
  std::string candidate(core::TrimSpace(chosen));
  if (candidate.empty()) candidate = fallback;
  // The rules come before ensureWritableDir, which creates folders, so a refused candidate leaves
  // nothing on disk.
  if (auto checked = safedir::CheckRoot(candidate, dataDir); !checked) {
    core::Logf("备份目录 {} 不可用（{}），改存到 {}", candidate, checked.error(), fallback);
  } else if (auto dir = ensureWritableDir(candidate); dir) {
    return *dir;
  } else {
    core::Logf("备份目录 {} 不可写（{}），改存到 {}", candidate, dir.error(), fallback);
  }
  // Also reached when the candidate was the fallback itself; it is then tried again, this time
  // without CheckRoot.
  auto dir = ensureWritableDir(fallback);
  if (dir) return *dir;
  core::Logf("兜底备份目录 {} 也不可用: {}", fallback, dir.error());
  return fallback;
}

std::variant<int, Startup> Start(std::span<const std::string> args, const Getenv& env, std::ostream& out,
                                 std::ostream& err) {
  std::string listen, data, dest;
  bool show_version = false, check_health = false;
  FlagSet flags(args.empty() ? "pelora-backup" : args[0]);
  flags.String("listen", &listen, "监听地址，例如 0.0.0.0:8899（默认读取 QB_BACKUP_LISTEN 或 :8899）");
  flags.String("data", &data, "数据目录（默认读取 QB_DATA_DIR、TRIM_PKGVAR 或 ./data）");
  flags.String("dest", &dest, "备份存放目录（默认读取 QB_BACKUP_DEST）");
  flags.Bool("version", &show_version, "打印版本号后退出");
  flags.Bool("healthcheck", &check_health, "检查本机服务是否正常后退出（供容器健康检查使用）");
  // The program name is skipped; subspan(1) on an empty span would be undefined.
  if (auto parsed = flags.Parse(args.empty() ? args : args.subspan(1)); !parsed) {
    if (parsed.error().Is(ErrHelp)) {
      err << flags.Usage() << std::flush;
      return 0;
    }
    err << parsed.error().Text() << '\n' << flags.Usage() << std::flush;
    return 2;
  }

  // Tested before the health check, so -version wins when both flags are given.
  if (show_version) {
    out << version::Full() << '\n' << std::flush;
    return 0;
  }

  Startup s;
  // Resolved before the health check, so a probe run with the service's flags and environment asks
  // the address the service listens on.
  s.Listen = firstNonEmpty({listen, env("QB_BACKUP_LISTEN"), ":8899"});
  // Returns before any directory is created or mode changed, so repeated probes leave the data
  // directory alone.
  if (check_health) {
    const int status = healthcheck(s.Listen, err);
    err << std::flush;
    return status;
  }

  const std::string method = detectInstall(env);
  version::SetInstallMethod(method);
  core::Logf("沛洛备份 {} 启动中（安装方式：{}）", version::Full(), method);

  // "./data" ends the list, so resolveDir never gets an empty text here.
  auto data_dir = resolveDir(firstNonEmpty({data, env("QB_DATA_DIR"), env("TRIM_PKGVAR"), "./data"}), "数据目录");
  if (!data_dir) {
    core::LogLine(data_dir.error().Text());
    return 1;
  }
  s.DataDir = *data_dir;
  tightenDataFiles(s.DataDir);
  // Needs s.DataDir, which anchors both the fallback and the safety rules. With neither flag nor
  // variable the choice is "", which selects <data>/backups.
  s.DestDir = resolveDestDir(firstNonEmpty({dest, env("QB_BACKUP_DEST")}), joinPath(s.DataDir, "backups"), s.DataDir);

  s.Cfg.DefaultDestRoot = s.DestDir;
  s.Cfg.DBPath = joinPath(s.DataDir, "pelora.db");
  s.Cfg.KeyPath = joinPath(s.DataDir, "secret.key");
  s.Cfg.DropDir = s.DataDir;
  s.Cfg.FeedbackURL = env("QB_FEEDBACK_URL");
  s.Cfg.AllowPrivateFeedback = false;
  s.TrustProxy = isTruthy(env("QB_TRUST_PROXY"));
  s.CookieSecure = isTruthy(env("QB_COOKIE_SECURE"));
  s.FrameAncestors = env("QB_FRAME_ANCESTORS");
  s.AllowedHosts = env("QB_ALLOWED_HOSTS");
  return s;
}

}  // namespace pelora::app
