// Connection tests and remote discovery over SSH: the dial parameters of a
// server, a lease on its pooled connection, the host probe's listings of a
// plain Linux host, and the host summary texts of a run's log. The BT panel's
// own files are read by bt/panel_files.h.
//
// Free functions, safe from any thread; each command runs on its own channel
// of the shared connection.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "bt/panel.h"
#include "bt/panel_files.h"
#include "bt/ssh.h"
#include "core/context.h"
#include "core/error.h"
#include "core/io.h"
#include "probe/probe.h"
#include "store/records.h"

namespace pelora::engine {

struct Credentials;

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

// The dial parameters of a server: its address and login, the decrypted SSH
// password and key, the fingerprint recorded at first contact, and
// backup::ErrorLine for the failures of the commands run on it.
bt::SSHTarget sshTarget(const store::Server& server, const Credentials& creds);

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

// A short command's standard output, trimmed (at most 4 MiB is kept; what it
// prints on standard error only shows in a failure's message). `stdinData`,
// when not empty, is its whole input: a password line.
core::Result<std::string> runForOutput(const core::Context& ctx, bt::SSH& conn, const std::string& command,
                                       const std::string& stdinData = {});

// Whether the server's MySQL client is MariaDB's.
bool runsMariaDB(const core::Context& ctx, bt::SSH& conn);

// A failed import as its run tells it: the client's own error line
// ("导入失败: ERROR 1064 …") when it said one, else the upload's error.
core::Error importFailure(const bt::UploadResult& up);

// The base tables of a database on the server and their rows, counted
// exactly.
struct TableCount {
  std::int64_t Tables = 0;
  std::int64_t Rows = 0;
};
core::Result<TableCount> countTables(const core::Context& ctx, bt::SSH& conn, std::string_view dbType,
                                     std::string_view name, std::string_view password);

// A local archive read for an upload, each chunk also handed to an optional
// observer (a dump scanner). Owns the descriptor.
class ArchiveReader : public core::Reader {
 public:
  static core::Result<std::unique_ptr<ArchiveReader>> Open(const std::string& path, core::Writer* observer);
  ~ArchiveReader() override;
  ArchiveReader(const ArchiveReader&) = delete;
  ArchiveReader& operator=(const ArchiveReader&) = delete;
  core::Result<std::size_t> Read(char* buf, std::size_t n) override;

 private:
  ArchiveReader(int fd, std::string path, core::Writer* observer)
      : fd_(fd), path_(std::move(path)), observer_(observer) {}
  int fd_;
  std::string path_;
  core::Writer* observer_;
};

// The two halves of the run log line "通过 SSH 执行备份（%s%s）": the system
// label (with "（容器）" and " · <panel>" when they apply), then "，" and the
// tools ("GNU tar" or "busybox/其它 tar", and "mariadb-dump" when used).
std::string hostSummary(const probe::Host& host);
std::string hostToolSummary(const probe::Host& host);

}  // namespace pelora::engine
