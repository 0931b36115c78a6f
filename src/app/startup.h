// Start-up up to the hand-over to the service assembly: flags and
// environment, the one-shot modes (-version, -healthcheck), the install
// method, the data directory and the default backup folder.
//
// Everything here runs once on the main thread before any other thread of
// the service exists. The environment is read only through a Getenv, and the
// install-marker files through a root folder, so tests can supply both.
#pragma once

#include <functional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "core/error.h"

namespace pelora::app {

// Reads one environment variable; "" when it is unset.
using Getenv = std::function<std::string(const std::string& name)>;
// The process environment.
Getenv ProcessEnv();

// What the engine is built from.
struct Config {
  std::string DefaultDestRoot;  // the backup folder resolved at start
  std::string DBPath;           // <data>/pelora.db
  std::string KeyPath;          // <data>/secret.key
  std::string DropDir;          // the data directory, watched for dropped-in files
  std::string FeedbackURL;      // QB_FEEDBACK_URL as given; empty means the built-in one (none by default)
  bool AllowPrivateFeedback = false;
};

// The result handed to the service assembly.
struct Startup {
  std::string Listen;   // e.g. ":8899"
  std::string DataDir;  // cleaned absolute path, created
  std::string DestDir;  // the default backup folder (writable unless even the fallback failed)
  Config Cfg;
  bool TrustProxy = false;     // isTruthy(QB_TRUST_PROXY)
  bool CookieSecure = false;   // isTruthy(QB_COOKIE_SECURE)
  std::string FrameAncestors;  // QB_FRAME_ANCESTORS as given; the web front validates it
  std::string AllowedHosts;    // QB_ALLOWED_HOSTS as given; the web front validates it
};

// Runs the start sequence for `args` (args[0] is the program name). Returns
// the exit status when the process must end here (0 after -version, -h or a
// passing health check; 1 after a fatal error, which is logged, or a failing
// health check; 2 for a bad flag or an unusable health-check address), or
// the Startup to assemble the service from. -version writes to `out`;
// usage, flag errors and health-check messages go to `err`; everything else
// goes to the process log.
std::variant<int, Startup> Start(std::span<const std::string> args, const Getenv& env, std::ostream& out,
                                 std::ostream& err);

// The install method: QB_INSTALL_METHOD (trimmed) if set, "fnos" when
// TRIM_PKGVAR is set, then by marker files under `root` ("" for the real
// root): "docker", "ipk", "binary" without the systemd unit, else "deb".
std::string detectInstall(const Getenv& env, std::string_view root = "");

// "1", "on", "yes", "true" in any case, with blanks around: true.
bool isTruthy(std::string_view value);

// The data directory from `text`: cleaned, made absolute against the working
// directory and created (0750). Fails with "<label>不能包含 ..：<text>" or
// "创建<label>失败: <error>".
core::Result<std::string> resolveDir(std::string_view text, std::string_view label);

// The default backup folder: `chosen` (trimmed) or else `fallback`, if it
// passes the directory safety rules against `dataDir` and is writable;
// otherwise the fallback. Logs each refusal. Never fails: when even the
// fallback is unusable, that is logged and the fallback returned as it is.
std::string resolveDestDir(std::string_view chosen, const std::string& fallback, const std::string& dataDir);

// The files of the data directory that hold secrets or what they protect:
// the database (the password hash, the servers and robots with their keys),
// the files SQLite keeps beside it, and the key file.
inline constexpr std::string_view kPrivateDataFiles[] = {"pelora.db", "pelora.db-wal", "pelora.db-shm",
                                                          "pelora.db-journal", "secret.key"};

// Takes every group and other permission off those of kPrivateDataFiles
// that exist in `dataDir` (0644 becomes 0600), logging each change as
// "已将 pelora.db 的权限收紧为 0600（原为 0644）". New files are created
// owner-only by the store and the key code; this mends files left by an
// older version, a copy or a restore. Links and anything but regular files
// are left alone (the store refuses a link at the database's name). A
// failure is logged and does not stop the start.
void tightenDataFiles(const std::string& dataDir);

// Makes `path` an existing folder this process can write into, proved by
// creating and deleting ".pelora-write-test" in it, and returns it cleaned
// and absolute. A path with a ".." component is refused
// ("路径不能包含 ..：<path>"), and so is a Windows-form path or one with a
// backslash on a host that is not Windows ("路径不是本机的绝对路径：<path>").
core::Result<std::string> ensureWritableDir(std::string_view path);

}  // namespace pelora::app
