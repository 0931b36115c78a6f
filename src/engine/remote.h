// Reading what a managed server holds over SSH: the BT panel's own SQLite
// files (read by a small Python 3 script sent on standard input, so nothing
// is installed on the server), the MySQL root password the panel or
// /root/.my.cnf keeps, the host probe's listings of a plain Linux host, and
// the host summary texts of a run's log.
//
// Free functions, safe from any thread; each command runs on its own channel
// of the shared connection. `prefix` is put before every panel file path and
// before /root/.my.cnf: it is empty in production and lets tests plant a
// panel's files where an unprivileged login can read them.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bt/panel.h"
#include "bt/ssh.h"
#include "core/context.h"
#include "core/error.h"
#include "probe/probe.h"
#include "store/records.h"

namespace pelora::engine {

struct Credentials;

inline const core::Error ErrNoMySQLRoot = core::Error::Sentinel("面板未保存可用的 MySQL root 密码");

// The panel's files, in the order each reader tries them (before `prefix`).
inline constexpr std::string_view kPanelDefaultDB = "/www/server/panel/data/default.db";
inline constexpr std::string_view kPanelDefaultDBNew = "/www/server/panel/data/db/default.db";
inline constexpr std::string_view kPanelSiteDB = "/www/server/panel/data/db/site.db";
inline constexpr std::string_view kPanelDatabaseDB = "/www/server/panel/data/db/database.db";
// The panel's port file, read by a connection test.
inline constexpr std::string_view kPanelPortFile = "/www/server/panel/data/port.pl";

// The dial parameters of a server: its address and login, the decrypted SSH
// password and key, and the fingerprint recorded at first contact.
// Holds a pooled connection for one operation and gives it back to the
// pool when it goes, however the operation ends.
class Lease {
 public:
  Lease(bt::Pool& pool, std::shared_ptr<bt::SSH> conn) : pool_(&pool), conn_(std::move(conn)) {}
  Lease(Lease&& other) noexcept : pool_(other.pool_), conn_(std::move(other.conn_)) {}
  Lease& operator=(Lease&&) = delete;
  ~Lease() {
    if (conn_) pool_->Release(conn_);
  }
  bt::SSH& operator*() const { return *conn_; }
  bt::SSH* operator->() const { return conn_.get(); }
  const std::shared_ptr<bt::SSH>& shared() const { return conn_; }

 private:
  bt::Pool* pool_;
  std::shared_ptr<bt::SSH> conn_;
};

bt::SSHTarget sshTarget(const store::Server& server, const Credentials& creds);

// The panel's saved root password unless empty or the placeholder "admin";
// else a non-empty password of /root/.my.cnf; else the panel query's error
// (Python missing, say), or ErrNoMySQLRoot.
core::Result<std::string> readMySQLRootViaSSH(const core::Context& ctx, bt::SSH& ssh, std::string_view prefix = "");
// Site name -> absolute folder from the panel's records (a later site of the
// same name wins; relative paths are left out); nullopt when the records
// cannot be read.
std::optional<std::map<std::string, std::string>> sitePathsOnPanel(const core::Context& ctx, bt::SSH& ssh,
                                                                   std::string_view prefix = "");
// The panel's sites / databases in id order. Missing files or tables give
// empty lists; only a failure to run the script is an error.
core::Result<std::vector<bt::Site>> listSitesViaSSH(const core::Context& ctx, bt::SSH& ssh,
                                                    std::string_view prefix = "");
core::Result<std::vector<bt::Database>> listDatabasesViaSSH(const core::Context& ctx, bt::SSH& ssh,
                                                            std::string_view prefix = "");

// The sites and databases a server holds, in the panel client's records
// whatever way they were read.
struct RemoteLists {
  std::vector<bt::Site> Sites;
  std::vector<bt::Database> Databases;
};

// Sites and databases of a plain Linux host, from the host probe (ids 0,
// database types as display labels such as "MySQL / MariaDB").
core::Result<RemoteLists> genericListRemote(const core::Context& ctx, bt::SSH& ssh);
std::vector<bt::Database> hostDatabases(const probe::Host& host);

// The two halves of the run log line "通过 SSH 执行备份（%s%s）": the system
// label (with "（容器）" and " · <panel>" when they apply), then "，" and the
// tools ("GNU tar" or "busybox/其它 tar", and "mariadb-dump" when used).
std::string hostSummary(const probe::Host& host);
std::string hostToolSummary(const probe::Host& host);

// Runs `query` on the first of `files` that opens and answers it, read-only,
// and returns its rows as tab-joined lines (NULL as empty). No file working
// is not an error: the output is then empty. RunPython's error otherwise.
core::Result<std::string> panelQuery(const core::Context& ctx, bt::SSH& ssh, const std::vector<std::string>& files,
                                     std::string_view query);
// The Python 3 script panelQuery sends.
std::string buildPythonScript(const std::vector<std::string>& files, std::string_view query);
// `s` as a single-quoted Python string literal; invalid UTF-8 becomes U+FFFD.
std::string pyStr(std::string_view s);
// The password of <prefix>/root/.my.cnf; empty when unreadable or absent.
std::string mysqlPasswordFromMyCnf(const core::Context& ctx, bt::SSH& ssh, std::string_view prefix = "");
// The value of the first "password" or "pass" key of a .my.cnf text (in any
// section, even when empty), one pair of enclosing quotes removed.
std::string parseMyCnf(std::string_view text);

// Text helpers of the listings.
// Lines split at "\n", trailing carriage returns removed, blank lines dropped;
// the kept lines are not trimmed.
std::vector<std::string> splitLines(std::string_view text);
// The first of splitLines, trimmed; empty when there is none.
std::string firstLine(std::string_view text);
// Leading decimal digits after trimming (no sign); 0 when there are none.
std::int64_t parseInt(std::string_view s);

}  // namespace pelora::engine
