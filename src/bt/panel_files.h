// Reading a BT panel's own files over SSH: its SQLite records and the MySQL root password.
//
// The panel keeps its sites, databases and the MySQL root password in SQLite
// files under /www/server/panel/data; they are read by a small Python 3
// script sent on standard input, so nothing is installed on the server and
// the files are opened read-only. /root/.my.cnf is the fallback for the
// password.
//
// Free functions, safe from any thread; each command runs on its own channel
// of the given connection. `prefix` is put before every panel file path and
// before /root/.my.cnf: it is empty in production and lets tests plant a
// panel's files where an unprivileged login can read them.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bt/panel.h"
#include "bt/ssh.h"
#include "core/context.h"
#include "core/error.h"

namespace pelora::bt {

inline const core::Error ErrNoMySQLRoot = core::Error::Sentinel("面板未保存可用的 MySQL root 密码");

// The panel's files, in the order each reader tries them (before `prefix`).
inline constexpr std::string_view kPanelDefaultDB = "/www/server/panel/data/default.db";
inline constexpr std::string_view kPanelDefaultDBNew = "/www/server/panel/data/db/default.db";
inline constexpr std::string_view kPanelSiteDB = "/www/server/panel/data/db/site.db";
inline constexpr std::string_view kPanelDatabaseDB = "/www/server/panel/data/db/database.db";
// The panel's port file, read by a connection test.
inline constexpr std::string_view kPanelPortFile = "/www/server/panel/data/port.pl";

// The panel's saved root password unless empty or the placeholder "admin";
// else a non-empty password of /root/.my.cnf; else the panel query's error
// (Python missing, say), or ErrNoMySQLRoot.
core::Result<std::string> readMySQLRootViaSSH(const core::Context& ctx, SSH& ssh, std::string_view prefix = "");
// Site name -> absolute folder from the panel's records (a later site of the
// same name wins; relative paths are left out); nullopt when the records
// cannot be read.
std::optional<std::map<std::string, std::string>> sitePathsOnPanel(const core::Context& ctx, SSH& ssh,
                                                                   std::string_view prefix = "");
// The panel's sites / databases in id order. Missing files or tables give
// empty lists; only a failure to run the script is an error.
core::Result<std::vector<Site>> listSitesViaSSH(const core::Context& ctx, SSH& ssh, std::string_view prefix = "");
core::Result<std::vector<Database>> listDatabasesViaSSH(const core::Context& ctx, SSH& ssh,
                                                        std::string_view prefix = "");

// Runs `query` on the first of `files` that opens and answers it, read-only,
// and returns its rows as tab-joined lines (NULL as empty). No file working
// is not an error: the output is then empty. RunPython's error otherwise.
core::Result<std::string> panelQuery(const core::Context& ctx, SSH& ssh, const std::vector<std::string>& files,
                                     std::string_view query);
// The Python 3 script panelQuery sends.
std::string buildPythonScript(const std::vector<std::string>& files, std::string_view query);
// `s` as a single-quoted Python string literal; invalid UTF-8 becomes U+FFFD.
std::string pyStr(std::string_view s);
// The password of <prefix>/root/.my.cnf; empty when unreadable or absent.
std::string mysqlPasswordFromMyCnf(const core::Context& ctx, SSH& ssh, std::string_view prefix = "");
// The value of the first "password" or "pass" key of a .my.cnf text (in any
// section, even when empty), one pair of enclosing quotes removed.
std::string parseMyCnf(std::string_view text);

// Text helpers of the readers.
// Lines split at "\n", trailing carriage returns removed, blank lines dropped;
// the kept lines are not trimmed.
std::vector<std::string> splitLines(std::string_view text);
// The first of splitLines, trimmed; empty when there is none.
std::string firstLine(std::string_view text);
// Leading decimal digits after trimming (no sign); 0 when there are none.
std::int64_t parseInt(std::string_view s);

}  // namespace pelora::bt
