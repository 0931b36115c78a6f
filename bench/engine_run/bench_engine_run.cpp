// One job of 20 small SQLite databases on one server, run through the
// engine against the sshd given by PELORA_TEST_SSH_* : counts the TCP
// connections to that sshd seen while the run lasts (sampling
// /proc/net/tcp), which must be one: the run shares one pooled connection
// among all its objects. Last line: ssh_connections=N objects=20 run_ms=T.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "engine/engine.h"

using namespace pelora;
namespace fs = std::filesystem;

// Builds an engine whose paths all lie in one temporary directory, creates 20 databases there, and
// stores a server and then a job that names them. It triggers the job and polls the run's record
// until the status leaves "running", adding the local endpoints found in the kernel's TCP table to
// one shared set on each turn; the size of that set is the connection count. The SSH settings come
// from the environment, and an unset one ends the process with code 2.
static std::string env(const char* n) {
  const char* v = std::getenv(n);
  if (v == nullptr) {
    std::fprintf(stderr, "%s is not set\n", n);
    std::exit(2);
  }
  return v;
}

// Local ports of established IPv4 connections to 127.0.0.1:port.
static void sample(int port, std::set<std::string>& seen) {
  std::ifstream f("/proc/net/tcp");
  std::string line;
  std::getline(f, line);
  char want[16];
  // The table prints ports as four upper-case hex digits, so port 2222 is searched for as ":08AE".
  std::snprintf(want, sizeof want, ":%04X", port);
  while (std::getline(f, line)) {
    std::istringstream in(line);
    std::string sl, local, remote, st;
    in >> sl >> local >> remote >> st;
    // State 01 is established. Matching the remote column picks the client's end, and a connection
    // sampled many times stays one entry, while a second one has another local port and adds an
    // entry.
    if (st == "01" && remote.ends_with(want)) seen.insert(local);
  }
}

int main() {
  const std::string host = env("PELORA_TEST_SSH_HOST");
  const int port = std::stoi(env("PELORA_TEST_SSH_PORT"));
  const std::string user = env("PELORA_TEST_SSH_USER");
  const std::string keyPath = env("PELORA_TEST_SSH_KEY");

  char tmpl[] = "/tmp/pelora-bench-run-XXXXXX";
  const fs::path dir = ::mkdtemp(tmpl);
  // mkdtemp creates the directory with mode 0700; 0755 lets an SSH user with a different account
  // reach the databases inside.
  fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                           fs::perms::others_exec);
  engine::Config cfg;
  cfg.DefaultDestRoot = (dir / "backups").string();
  cfg.DBPath = (dir / "pelora.db").string();
  cfg.KeyPath = (dir / "secret.key").string();
  cfg.DropDir = dir.string();
  int rc = 0;
  {
    // The enclosing block destroys the engine before remove_all deletes the directory that holds
    // its database.
    auto eng = engine::Engine::New(cfg);
    if (!eng) {
      std::fprintf(stderr, "%s\n", eng.error().Text().c_str());
      return 1;
    }
    engine::Engine& e = **eng;

    std::vector<store::Target> targets;
    for (int i = 0; i < 20; ++i) {
      const fs::path db = dir / ("db" + std::to_string(i) + ".sqlite");
      const std::string cmd = "sqlite3 '" + db.string() + "' 'CREATE TABLE t (x); INSERT INTO t VALUES (" +
                              std::to_string(i) + ");' && chmod a+r '" + db.string() + "'";
      if (std::system(cmd.c_str()) != 0) return 1;
      targets.push_back({"database", "db" + std::to_string(i), db.string(), "sqlite"});
    }
    std::ifstream kf(keyPath);
    std::stringstream key;
    key << kf.rdbuf();
    store::Server s;
    s.Name = "bench";
    s.Kind = "generic";
    s.Host = host;
    s.SSHPort = port;
    s.SSHUser = user;
    s.Mode = "ssh";
    s.SSHKeyEnc = e.SealSecrets(engine::Credentials{"", key.str(), "", ""})->SSHKey;
    const std::int64_t sid = *e.Store().CreateServer(s);
    store::Job j;
    j.ServerID = sid;
    j.Name = "twenty";
    j.Targets = targets;
    j.Interval = "manual";
    j.Enabled = true;
    const std::int64_t jid = *e.Store().CreateJob(j);

    std::set<std::string> seen;
    const auto t0 = std::chrono::steady_clock::now();
    auto run = e.TriggerRun(jid, "manual");
    if (!run) return 1;
    while (e.Store().GetRun(*run)->Status == "running") {
      sample(port, seen);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // Taken after the loop has seen the run end, so it can include up to one 2 ms sleep.
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    auto r = e.Store().GetRun(*run);
    std::printf("run %s: %s\n", r->Status.c_str(), r->Message.c_str());
    std::printf("ssh_connections=%zu objects=20 run_ms=%lld\n", seen.size(), static_cast<long long>(ms));
    // The exit code follows the run's status alone; the connection count is only printed.
    rc = r->Status == "success" ? 0 : 1;
  }
  fs::remove_all(dir);
  return rc;
}
