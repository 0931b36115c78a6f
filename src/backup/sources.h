// The three Sources of the run pipeline: what produces an object's archive.
//
//   GenericSource  a plain Linux host over SSH: tar for directories, the
//                  dump program of each database engine, as the host probe
//                  found them.
//   SSHSource      a BT panel host over SSH: site folders from the panel's
//                  records, MySQL dumps with the root password, and the
//                  panel's own export when a dump yields nothing.
//   APISource      a BT panel host reached only through its HTTP API: the
//                  panel makes the archive and the source downloads it.
//
// The remote side compresses, so only compressed bytes cross the network,
// and the stream goes straight into the writer. Secrets travel on the remote
// command's standard input, never on its command line. Sources hold no
// mutable state: a run calls BackupItem from several workers at once. A
// source never retries and never closes the connection.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backup/runner.h"
#include "bt/panel.h"
#include "bt/ssh.h"
#include "probe/probe.h"

namespace pelora::backup {

// Where a BT panel keeps its sites: the folder of a site the panel does not
// name, and the site root a fresh installation's settings start with.
inline constexpr std::string_view kDefaultSiteRoot = "/www/wwwroot";

// What the SSH sources need of a connection: one command whose standard
// output streams into `out`. Safe for concurrent use.
class Shell {
 public:
  virtual ~Shell() = default;
  virtual bt::StreamResult StreamDetail(const core::Context& ctx, const std::string& command, core::Writer& out,
                                        const std::optional<std::string>& stdinData) = 0;
};

// An open SSH connection as a Shell.
std::shared_ptr<Shell> OverSSH(std::shared_ptr<bt::SSH> ssh);

class GenericSource : public Source {
 public:
  std::shared_ptr<Shell> SSH;         // the open connection, held for the run
  std::string DBPassword;             // the server's database password; may be empty
  std::string SiteRoot;               // parent of site folders; empty: "/var/www"
  std::vector<std::string> Excludes;  // already checked by NormalizeExcludes
  std::optional<probe::Host> Host;    // what the probe found; absent: GNU tar, nice, default dump names
  std::shared_ptr<Logger> Log;        // may be null

  SourceResult BackupItem(const core::Context& ctx, const Item& item, core::Writer& w) override;
};

class SSHSource : public Source {
 public:
  std::shared_ptr<Shell> SSH;
  std::string MySQLRootPassword;                 // tried first; may be empty
  std::string MySQLFallbackPassword;             // second candidate; may be empty
  std::optional<bt::Panel> Panel;                // for the export fallback; may be absent
  std::map<std::string, std::string> SitePaths;  // the panel's folder of each site
  std::string SiteRoot;                          // empty: kDefaultSiteRoot
  std::vector<std::string> Excludes;
  std::shared_ptr<Logger> Log;  // may be null

  // Only the item's Kind and Name are used; databases are always MySQL.
  SourceResult BackupItem(const core::Context& ctx, const Item& item, core::Writer& w) override;

 private:
  SourceResult backupDatabase(const core::Context& ctx, const Item& item, core::Writer& w) const;
  std::string chooseMySQLPassword(const core::Context& ctx) const;
};

class APISource : public Source {
 public:
  std::optional<bt::Panel> Panel;

  // The archive keeps the panel's own file name (no time stamp added).
  SourceResult BackupItem(const core::Context& ctx, const Item& item, core::Writer& w) override;
};

}  // namespace pelora::backup
