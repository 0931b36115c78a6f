// Remote command lines of the SSH sources, and the rules for what a job may ask.
//
// The command lines are a wire format to the remote shell and are produced
// byte for byte; every variable piece is single-quoted and secrets never
// appear in them: a password travels on standard input. All functions are
// pure and thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace pelora::backup {

// The dump programs of one host, from the host probe.
struct DumpTools {
  std::string MySQLDump;  // empty: "mysqldump"
  std::string PGDump;     // empty: "pg_dump"
  std::string MongoDump;  // empty: "mongodump"
  bool Nice = false;

  std::string mysqlDumpBinary() const { return MySQLDump.empty() ? "mysqldump" : MySQLDump; }
  std::string pgDumpBinary() const { return PGDump.empty() ? "pg_dump" : PGDump; }
  std::string mongoDumpBinary() const { return MongoDump.empty() ? "mongodump" : MongoDump; }
};

// Turns pipefail on where the shell has it; a shell without it (dash) still
// runs the pipeline. Every dump and restore pipeline starts with it.
inline constexpr std::string_view kPipefail = "if (set -o pipefail) 2>/dev/null; then set -o pipefail; fi; ";

// Whether `s` holds a line break or a NUL byte, which no command line or
// password line may carry.
bool hasLineBreakOrNul(std::string_view s);

// "mysql" and "mariadb": the types the MySQL clients serve.
bool isMySQLType(std::string_view dbType);

// "nice -n 10 " when the tools are unknown or include nice, else "".
std::string nicePrefix(const std::optional<DumpTools>& tools);

// The marker tar's wrapper prints on standard error when files changed while
// they were read (tar exit status 1, which the wrapper turns into success).
inline constexpr std::string_view kFilesChangedMarker = "pelora-backup:files-changed";

// Whether a remote path may go into a command: absolute, and free of line
// breaks and NUL bytes.
bool isRemoteAbsolutePath(std::string_view path);

// cd <parent> && ( [nice -n 10 ]tar -czf -[ --one-file-system][ --exclude=…]… <name>; … )
// The archive holds one top-level entry: the directory's own name, written
// as "./<name>" when it begins with "-" so that tar never reads it as an
// option.
std::string tarCommandFor(std::string_view dir, const std::vector<std::string>& excludes, bool gnuTar, bool nice);

struct DumpCommand {
  std::string Command;
  std::optional<std::string> Stdin;  // the password and "\n", when one is used
};

// The dump pipeline for a normalised database type ("mysql", "mariadb",
// "postgres", "mongodb", "sqlite"). `tools` absent: default program names
// with nice.
core::Result<DumpCommand> dumpCommand(std::string_view dbType, std::string_view name, std::string_view path,
                                      std::string_view password, const std::optional<DumpTools>& tools);

// 1 to 64 bytes of ASCII letters, digits, "-", "." and "_", not "." or ".."
// and not beginning with "-"; else "数据库名不合法: %q".
core::Status checkDBName(std::string_view name);

// The command that tests a MySQL password given on standard input.
extern const std::string kMySQLPasswordProbe;

// Trimmed, de-duplicated, checked exclude rules (at most 50, each at most
// 200 bytes, not starting with "-", without control line breaks).
core::Result<std::vector<std::string>> NormalizeExcludes(const std::vector<std::string>& rules);

// "postgres", "mysql", "mariadb", "mongodb" or "sqlite" from the names users
// write; else "不支持的数据库类型：%q" with the input as given.
core::Result<std::string> NormalizeDBType(std::string_view t);

// The display label of a database type; unknown types are returned as given.
std::string DBTypeLabel(std::string_view t);

// Whether a client's error output reads like a refused login.
bool looksLikeAuthFailure(std::string_view text);

// The last line of a command's error output, at most 200 characters (then
// "…"); "无输出" when there is none.
std::string summarize(std::string_view detail);

// The line of a failed remote command's output that its error message shows
// ("远程命令失败: 退出码 2 (<line>)"): the last non-empty line that is not one
// of tar's closing remarks ("tar: Error is not recoverable…", "tar: Error
// exit delayed…"), which say only that something went wrong earlier; cut to
// 300 bytes; "无输出" when there is none. The engine's SSH connections use it
// for every command they run.
std::string ErrorLine(std::string_view output);

}  // namespace pelora::backup
