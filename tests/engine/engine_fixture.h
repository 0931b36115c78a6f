// An engine in a temporary data directory, and the records the engine suites
// share: a server on the sshd test peer, a job of some targets.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/log.h"
#include "engine/engine.h"
#include "engine/internal.h"
#include "testutil.h"

namespace pelora::engine::testing {

// A data directory with the database, the key file and the default backup
// folder "backups" inside it.
struct EngineHome {
  testutil::TempDir dir;

  Config config() const {
    Config c;
    c.DefaultDestRoot = (dir.path() / "backups").string();
    c.DBPath = (dir.path() / "pelora.db").string();
    c.KeyPath = (dir.path() / "secret.key").string();
    c.DropDir = dir.str();
    return c;
  }

  std::unique_ptr<Engine> open(const Config& c) const {
    auto e = Engine::New(c);
    EXPECT_TRUE(e) << (e ? "" : e.error().Text());
    return e ? std::move(*e) : nullptr;
  }
  std::unique_ptr<Engine> open() const { return open(config()); }
};

// A server record reaching the sshd test peer with its key (not the
// password: each sshd peer started on this machine resets the password).
inline std::int64_t addPeerServer(Engine& e, const std::string& kind, const std::string& name = "peer") {
  store::Server s;
  s.Name = name;
  s.Kind = kind;
  s.Host = *testutil::PeerEnv("PELORA_TEST_SSH_HOST");
  s.SSHPort = std::stoi(*testutil::PeerEnv("PELORA_TEST_SSH_PORT"));
  s.SSHUser = *testutil::PeerEnv("PELORA_TEST_SSH_USER");
  s.Mode = "ssh";
  Credentials plain;
  plain.SSHKey = testutil::ReadFile(*testutil::PeerEnv("PELORA_TEST_SSH_KEY"));
  auto sealed = e.SealSecrets(plain);
  EXPECT_TRUE(sealed);
  s.SSHKeyEnc = sealed->SSHKey;
  auto id = e.Store().CreateServer(s);
  EXPECT_TRUE(id) << (id ? "" : id.error().Text());
  return id ? *id : 0;
}

// A generic server without credentials on 127.0.0.1:22: a record for jobs
// and counts, which a run never reaches (it fails at once, wanting SSH).
inline std::int64_t addPlainServer(Engine& e, const std::string& name = "plain") {
  store::Server s;
  s.Name = name;
  s.Kind = "generic";
  s.Host = "127.0.0.1";
  s.SSHPort = 22;
  s.Mode = "ssh";
  auto id = e.Store().CreateServer(s);
  EXPECT_TRUE(id) << (id ? "" : id.error().Text());
  return id ? *id : 0;
}

inline std::int64_t addJob(Engine& e, std::int64_t serverID, const std::string& name,
                           std::vector<store::Target> targets) {
  store::Job j;
  j.ServerID = serverID;
  j.Name = name;
  j.Targets = std::move(targets);
  j.KeepCount = 5;
  j.Interval = "manual";
  j.Every = 1;
  j.DayOfMonth = 1;
  j.Enabled = true;
  auto id = e.Store().CreateJob(j);
  EXPECT_TRUE(id) << (id ? "" : id.error().Text());
  return id ? *id : 0;
}

// Collects the process log for the life of the object.
class LogCapture {
 public:
  LogCapture() {
    core::SetLogSink([this](std::string_view l) {
      std::lock_guard g(mu_);
      text_.append(l);
      cv_.notify_all();
    });
  }
  ~LogCapture() { core::SetLogSink({}); }
  std::string all() {
    std::lock_guard g(mu_);
    return text_;
  }
  // Waits up to `limit` for `needle` to appear in the log.
  bool waitFor(std::string_view needle, std::chrono::milliseconds limit) {
    std::unique_lock g(mu_);
    return cv_.wait_for(g, limit, [&] { return text_.find(needle) != std::string::npos; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::string text_;  // every line, prefix and line feed included
};

// A temporary folder the test login can read.
struct PublicDir : testutil::TempDir {
  PublicDir() { ::chmod(path().c_str(), 0755); }
};

}  // namespace pelora::engine::testing
