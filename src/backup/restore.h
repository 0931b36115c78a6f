// Restore: the remote commands that put an archive back on a server, the
// checks they rely on, and what a local site archive holds.
//
// A restore streams a local archive up an SSH channel into one of these
// commands. Like the dump commands they are a wire format to the remote
// shell: every variable piece is single-quoted, a password travels only on
// standard input (its first line, ahead of the archive), and no command
// deletes anything that its plan did not create. The connection is the
// dump's: no user or host options, so the remote user's client defaults
// (~/.my.cnf, PGHOST, the local socket) apply to both directions.
//
// Everything here except ListSiteArchive is pure; all of it is thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backup/commands.h"
#include "core/context.h"
#include "core/error.h"

namespace pelora::backup {

// How a restore treats what is there: "copy" restores beside it under a new
// name and touches nothing that exists; "replace" moves the site folder
// aside (or has the engine dump the database first) and restores in place.
inline constexpr std::string_view kRestoreCopy = "copy", kRestoreReplace = "replace";

// The folder a site may be restored to: absolute, free of control
// characters, and, once cleaned, neither "/" nor a folder whose loss would
// break the system or the panel. Refused are the system folders themselves
// ("/bin", "/boot", "/dev", "/etc", "/lib", "/lib32", "/lib64", "/libx32",
// "/proc", "/root", "/sbin", "/sys", "/usr", "/var") and the folders that
// hold many others ("/home", "/media", "/mnt", "/opt", "/run", "/srv", "/tmp",
// "/usr/local", "/usr/share", "/var/lib", "/var/log", "/www", "/www/wwwroot"),
// and anything inside the kernel's and the boot loader's file systems
// ("/proc", "/sys", "/dev", "/boot", "/run"), the system's programs and
// settings ("/etc", "/bin", "/sbin", "/lib", "/lib32", "/lib64", "/libx32",
// "/usr/bin", "/usr/sbin", "/usr/lib", "/usr/lib32", "/usr/lib64") and the BT
// panel's programs ("/www/server"). "/var/www", "/root/site" or
// "/usr/local/x" are fine. The check is lexical: symbolic links on the server
// are not followed. Errors are of kind core::ErrInvalid, e.g.
// "不能恢复到系统目录 /etc".
core::Status checkRestoreFolder(std::string_view dir);

// The local time as 20261218-101010: the stamp in the names a restore makes.
std::string restoreStamp(std::int64_t unixSeconds);
// Whether `s` has restoreStamp's form.
bool isRestoreStamp(std::string_view s);

// What a local site archive holds, read once (streamed; nothing is kept but
// the names of the top-level entries).
struct SiteListing {
  std::vector<std::string> TopLevel;  // distinct first path elements in archive order; leading "/" and
                                      // "./" dropped, "." itself skipped
  bool SingleDir = false;             // exactly one top-level entry, a directory, named the same way by
                                      // every entry (the same number of "./" before it)
  int Strip = 0;                      // the --strip-components that drops that directory: 1, plus one per
                                      // "./" before it (tar counts those); 0 unless SingleDir
  std::int64_t Files = 0;             // regular files (hard links count as files)
  std::int64_t Bytes = 0;             // sum of regular files' sizes: the unpacked size
  core::Status status;                // VerifyFull's errors, the same texts
};

// Our own site archives hold one top-level directory (the site folder's own
// name, "./-name" when it begins with "-"); the BT panel's may hold the
// files at the top level instead. A restore strips the directory when
// SingleDir and extracts the archive as it is otherwise. Checks `ctx` between
// reads.
SiteListing ListSiteArchive(const core::Context& ctx, const std::string& path);

// A site restore: three remote commands that the engine runs in order,
// Space, Prepare, then Extract with the archive on standard input.
struct SiteRestorePlan {
  std::string Dir;    // the target folder, cleaned
  std::string Into;   // the folder that receives the files: "<Dir>.restore-<stamp>" (copy) or Dir (replace)
  std::string Aside;  // replace: "<Dir>.before-restore-<stamp>"; copy: empty
  // copy: fails when Into exists, creates Into's missing parents.
  // replace: fails when Aside exists or Dir is not a folder; moves Dir to
  // Aside when it exists, else creates its missing parents; prints one word,
  // "moved" or "fresh" (see parsePrepared). Never deletes anything.
  std::string Prepare;
  // Reads the tar.gz on standard input: creates Into with mkdir (never -p,
  // so an existing folder is never written into) and extracts into it,
  // stripping the top directory when asked. As root it keeps owners and
  // modes; as another user files become that user's (--no-same-owner).
  // When stripping, Into takes the owner and mode of the folder it stands
  // for (Aside when replacing, Dir when copying), as far as the user may.
  std::string Extract;
  // Prints `df -Pk` of the file system that will hold Into (its nearest
  // existing ancestor); parseFreeSpace reads it.
  std::string Space;
};

// `mode` is kRestoreCopy or kRestoreReplace, `stamp` a restoreStamp,
// `strip` SiteListing::Strip, `asRoot` whether the SSH user is root.
core::Result<SiteRestorePlan> siteRestorePlan(std::string_view dir, std::string_view mode, std::string_view stamp,
                                              int strip, bool asRoot);

// Prepare's output in replace mode: true for "moved", false for "fresh".
core::Result<bool> parsePrepared(std::string_view output);

// The command that undoes a failed or cancelled restore after Prepare
// succeeded; `moved` is what Prepare printed. copy: removes the partial
// Into. replace after "moved": removes the partial Dir and moves Aside back,
// and refuses (changing nothing) when Aside is missing. replace after
// "fresh": removes the partial Dir, and refuses when Aside exists, since then
// Dir is not the one the plan created.
std::string siteRollbackCommand(const SiteRestorePlan& plan, bool moved);

// Free bytes from `df -Pk` output: the "Available" column of its last line.
core::Result<std::int64_t> parseFreeSpace(std::string_view dfOutput);

// A site drill: the archive extracted into a scratch folder under the drill
// user's home, its files counted, the folder removed again.
struct SiteDrillPlan {
  std::string Dir;      // "<home>/.pelora-drill-<stamp>-<n>"
  std::string Extract;  // reads the tar.gz on standard input into Dir (mkdir, never -p)
  std::string Count;    // prints "<files> <bytes>" of the regular files below Dir
  std::string Remove;   // removes Dir, and only it
};
core::Result<SiteDrillPlan> siteDrillPlan(std::string_view home, std::string_view stamp, int n, int strip);
// Count's output.
core::Result<std::pair<std::int64_t, std::int64_t>> parseDrillCount(std::string_view output);

// ---- Databases ----

// Identifiers made here stay within PostgreSQL's 63 bytes (MySQL allows 64)
// and pass checkDBName: ASCII letters, digits, "_" and "-" kept, every run of
// other bytes one "_".
//
// "<name>_restore_<stamp with _ for ->", the name cut to fit.
std::string restoreDatabaseName(std::string_view name, std::string_view stamp);
// "pelora_drill_<object>_<stamp with _ for ->", the object cut to fit.
std::string drillDatabaseName(std::string_view object, std::string_view stamp);
// Where a copy restore of a SQLite file goes: "<path>.restore-<stamp>".
std::string sqliteRestorePath(std::string_view path, std::string_view stamp);

// The name of the copy kept of what a "replace" restore overwrites: the
// archive name with retention's kBeforeRestoreMarker before its extension
// ("shop_20261218_101010.sql.gz" → "shop_20261218_101010.before-restore.sql.gz";
// the extension is ".gz" with the short suffix before it, or else the last
// suffix). Within sanitizeArchiveName's limits, which it applies: a longer
// name loses characters before its time stamp.
std::string beforeRestoreName(std::string_view archiveName);

struct RemoteCommand {
  std::string Command;
  std::string Head;  // the first bytes of standard input: the password and "\n"; empty when none
};

// The database types are the normalised ones (NormalizeDBType); names must
// pass checkDBName. With a password the command reads it from its first
// input line (`IFS= read -r`) into MYSQL_PWD or PGPASSWORD.

// Creates an empty database for a copy restore or a drill: MySQL/MariaDB
// CREATE DATABASE … CHARACTER SET utf8mb4; PostgreSQL CREATE DATABASE …
// TEMPLATE template0 through psql on the "postgres" database; MongoDB needs
// none (an empty Command); SQLite has no databases to create (an error).
// Both fail when the database exists.
core::Result<RemoteCommand> createDatabaseCommand(std::string_view dbType, std::string_view name,
                                                  std::string_view password, const std::optional<DumpTools>& tools);

// Drops a database that a restore or a drill created, and only such a one:
// a name from restoreDatabaseName or drillDatabaseName; anything else is
// refused. Succeeds when the database is already gone.
core::Result<RemoteCommand> dropDatabaseCommand(std::string_view dbType, std::string_view name,
                                                std::string_view password, const std::optional<DumpTools>& tools);

// The import. Reads the archive on standard input after Head.
//  mysql/mariadb: gzip -dc | [LC_ALL=C sed …] | mysql <target>. A dump of
//    mysqldump --databases <source> names its database ("CREATE DATABASE …
//    `source`", "USE `source`;"); when target differs those two lines go,
//    so that the import lands in target. rewriteCollations turns
//    utf8mb4_0900_* collations (MySQL 8, unknown to MariaDB and MySQL 5.7)
//    into utf8mb4_unicode_ci everywhere but in INSERT lines, which are data.
//  postgres: gzip -dc | psql -X -q -v ON_ERROR_STOP=1 --no-password -d <target>
//    (the dump is pg_dump's plain format with --clean --if-exists --no-owner).
//  mongodb: mongorestore --archive --gzip --drop, renaming source.* to
//    target.* when they differ.
//  sqlite: source and target unused; gzip -dc into a temporary file beside
//    `targetPath`, which then replaces it (taking over the owner and mode of
//    the file it replaces). Refused while a "-wal" or "-journal" file beside
//    the target says that a program has the database open.
core::Result<RemoteCommand> importCommand(std::string_view dbType, std::string_view source, std::string_view target,
                                          std::string_view targetPath, std::string_view password,
                                          bool rewriteCollations, const std::optional<DumpTools>& tools);

// The line of a failed import's error output that says what went wrong: the
// client's own error ("ERROR 1064 (42000) at line 3: …" from mysql,
// "psql:<stdin>:3: ERROR:  syntax error …", mongorestore's "Failed: …"),
// rather than the last line, which psql fills with the position marker of
// the statement it quotes. ErrorLine's choice when none stands out.
std::string importErrorLine(std::string_view stderrText);

// Prints one line per base table, "<table>\t<exact row count>": MySQL/MariaDB (tab, newline and backslash in names
// escaped as the client's batch mode does), PostgreSQL (tables outside "public" as
// "<schema>.<table>"), MongoDB (collections and their document counts, with
// mongosh or the older mongo shell). SQLite is not supported.
core::Result<RemoteCommand> countRowsCommand(std::string_view dbType, std::string_view name, std::string_view password,
                                             const std::optional<DumpTools>& tools);

// The lines of countRowsCommand's output, sorted by name; empty lines are
// skipped.
core::Result<std::vector<std::pair<std::string, std::int64_t>>> parseRowCounts(std::string_view output);

}  // namespace pelora::backup
