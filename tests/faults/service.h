// The assembled service as the administrator meets it: the built program run
// as a child process in a data folder of its own, a signed-in client of its
// API over plain HTTP, and an sshd of the test's own that a test may kill
// without disturbing the suites that share the machine's peer.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/json.h"
#include "front_fixture.h"

namespace pelora::faults {

using namespace std::chrono_literals;
using web::testing::HttpReply;

// Runs `command` with /bin/sh; its standard output, or nullopt when it fails.
inline std::optional<std::string> shell(const std::string& command) {
  auto r = testutil::RunShell(command);
  if (r.status != 0) {
    ADD_FAILURE() << command << " -> " << r.status << "\n" << r.out;
    return std::nullopt;
  }
  return r.out;
}

// The built program serving 127.0.0.1:port with `data` as its data folder
// and "NAME=value" texts of `env` in its environment. Its standard error is
// read all the time (the pipe never fills) and kept across restarts.
class Service {
 public:
  explicit Service(std::filesystem::path data, std::vector<std::string> env = {})
      : data_(std::move(data)), env_(std::move(env)), port_(testutil::FreePort()) {}
  ~Service() {
    if (pid_ > 0) Kill();
  }
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Starts the program; true once it logs that it serves.
  bool Start(std::chrono::milliseconds limit = 60s) {
    int err[2];
    if (::pipe2(err, O_CLOEXEC) != 0) return false;
    const std::string listen = "127.0.0.1:" + std::to_string(port_);
    pid_ = testutil::Spawn(PELORA_BINARY, {"-listen", listen, "-data", data_.string()},
                           {.env = env_, .passEnv = {"TZ"}, .stderrFd = err[1]});
    ::close(err[1]);
    std::size_t from;
    {
      std::lock_guard lock(mu_);
      from = log_.size();
      eof_ = false;
    }
    reader_ = std::thread([this, fd = err[0]] {
      char buf[4096];
      ssize_t n;
      while ((n = ::read(fd, buf, sizeof buf)) > 0) {
        std::lock_guard lock(mu_);
        log_.append(buf, static_cast<std::size_t>(n));
        cv_.notify_all();
      }
      ::close(fd);
      std::lock_guard lock(mu_);
      eof_ = true;
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return eof_ || log_.find("已启动", from) != std::string::npos; }) && !eof_;
  }

  // Sends `sig` and waits for the process; its exit status, -1 when a
  // signal ended it.
  int Kill(int sig = SIGKILL) {
    if (pid_ <= 0) return -1;  // kill(-1) would signal every process we may
    ::kill(pid_, sig);
    return Reap();
  }
  // Waits for the process to end by itself.
  int Reap() {
    if (pid_ <= 0) return -1;
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    if (reader_.joinable()) reader_.join();
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  bool WaitLog(std::string_view text, std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return log_.find(text) != std::string::npos; });
  }
  std::string Log() {
    std::lock_guard lock(mu_);
    return log_;
  }

  pid_t Pid() const { return pid_; }
  int Port() const { return port_; }
  const std::filesystem::path& Data() const { return data_; }

 private:
  const std::filesystem::path data_;
  const std::vector<std::string> env_;
  const int port_;
  pid_t pid_ = -1;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string log_;   // guarded by mu_
  bool eof_ = false;  // guarded by mu_
};

// The API as the browser application uses it: the session cookie, the
// marker on every write, JSON both ways.
class Client {
 public:
  explicit Client(int port) : port_(port) {}

  // Sets the password on a fresh service, or signs in with it.
  void SignIn(const std::string& password) {
    const std::string body = core::Json{{"password", password}}.dump();
    auto r = Call("POST", "/api/auth/setup", body);
    if (r.status == 409) r = Call("POST", "/api/auth/login", body);
    ASSERT_EQ(r.status, 200) << r.body;
    const std::string set = r.Header("Set-Cookie");
    cookie_ = set.substr(0, set.find(';'));
  }

  HttpReply Call(std::string_view method, const std::string& target, std::string_view body = {}) const {
    std::vector<std::pair<std::string, std::string>> headers;
    if (!cookie_.empty()) headers.emplace_back("Cookie", cookie_);
    if (method != "GET") headers.emplace_back("X-Requested-With", std::string(web::kRequestMarker));
    if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
    return web::testing::Fetch(port_, method, target, headers, body);
  }
  // The answer's JSON; a test failure and null unless the status is `want`.
  core::Json JSON(std::string_view method, const std::string& target, const core::Json& body = nullptr,
                  int want = 200) const {
    auto r = Call(method, target, body.is_null() ? "" : body.dump());
    EXPECT_EQ(r.status, want) << method << " " << target << ": " << r.body;
    auto j = core::ParseJson(r.body);
    return j && r.status == want ? *j : core::Json();
  }

  // Starts a run of the job; its id (0 on failure). A job leaves the table
  // of running jobs a moment after its last run's record is final, so a
  // refusal as "already running" is retried for a while.
  std::int64_t Run(std::int64_t jobID) const {
    const std::string target = "/api/jobs/" + std::to_string(jobID) + "/run";
    HttpReply r;
    for (int i = 0; i < 250; ++i) {
      r = Call("POST", target);
      if (r.status != 409) break;
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(r.status, 202) << target << ": " << r.body;
    auto j = core::ParseJson(r.body);
    return j && r.status == 202 ? j->value("runId", std::int64_t{0}) : 0;
  }
  // The run's view ({"run", "items", "live"}) once `done` says so.
  template <typename Pred>
  core::Json WaitRun(std::int64_t runID, Pred done, std::chrono::milliseconds limit = 180s) const {
    const auto end = std::chrono::steady_clock::now() + limit;
    core::Json view;
    do {
      view = JSON("GET", "/api/runs/" + std::to_string(runID));
      if (!view.is_object() || done(view)) return view;
      std::this_thread::sleep_for(20ms);
    } while (std::chrono::steady_clock::now() < end);
    ADD_FAILURE() << "run " << runID << " still reads " << view.dump();
    return view;
  }
  // The view of the finished run.
  core::Json WaitFinished(std::int64_t runID, std::chrono::milliseconds limit = 180s) const {
    return WaitRun(
        runID, [](const core::Json& v) { return v["run"]["status"] != "running"; }, limit);
  }

  const std::string& Cookie() const { return cookie_; }

 private:
  int port_;
  std::string cookie_;
};

// An sshd of the test's own (tests/peers/sshd.sh), logging in as the shared
// test user with a key of its own; stopped with every connection it serves
// when the object goes.
class OwnSshd {
 public:
  explicit OwnSshd(const std::filesystem::path& dir) : dir_(dir) {
    auto out = shell(ctl("start") + " --keep-password");
    if (!out) return;
    for (const auto& line : core::Split(*out, "\n")) {
      if (!line.starts_with("export ")) continue;
      auto eq = line.find('=');
      std::string value = line.substr(eq + 1);
      if (value.size() >= 2 && value.front() == '\'') value = value.substr(1, value.size() - 2);
      env_[line.substr(7, eq - 7)] = value;
    }
  }
  ~OwnSshd() { (void)shell(ctl("stop")); }
  OwnSshd(const OwnSshd&) = delete;
  OwnSshd& operator=(const OwnSshd&) = delete;

  bool ok() const { return env_.count("PELORA_TEST_SSH_PORT") > 0; }
  std::string env(const std::string& name) const {
    auto it = env_.find(name);
    return it == env_.end() ? "" : it->second;
  }
  // Kills the listener and every connection and command it serves, then
  // listens again on the same port.
  bool Restart() { return shell(ctl("restart")).has_value(); }

  // Every process below the listener: the per-connection sshd processes and
  // the commands they run.
  std::vector<pid_t> Descendants() const {
    std::vector<pid_t> out;
    std::string pidText = testutil::ReadFile(dir_ / "sshd.pid");
    if (pidText.empty()) return out;
    std::vector<pid_t> todo = {static_cast<pid_t>(std::stol(pidText))};
    while (!todo.empty()) {
      pid_t p = todo.back();
      todo.pop_back();
      auto children = shell("ps -o pid= --ppid " + std::to_string(p) + " || true");
      if (!children) continue;
      for (const auto& c : core::Split(*children, "\n")) {
        auto t = core::TrimSpace(c);
        if (t.empty()) continue;
        out.push_back(static_cast<pid_t>(std::stol(std::string(t))));
        todo.push_back(out.back());
      }
    }
    return out;
  }

  // The server record the API takes for this sshd, with the key.
  core::Json ServerBody(const std::string& name, const std::string& dbPassword = "") const {
    core::Json j = {{"name", name},
                    {"kind", "generic"},
                    {"host", env("PELORA_TEST_SSH_HOST")},
                    {"sshPort", std::stoi(env("PELORA_TEST_SSH_PORT"))},
                    {"sshUser", env("PELORA_TEST_SSH_USER")},
                    {"mode", "ssh"},
                    {"sshKey", testutil::ReadFile(env("PELORA_TEST_SSH_KEY"))}};
    if (!dbPassword.empty()) j["dbPassword"] = dbPassword;
    return j;
  }

 private:
  std::string ctl(const std::string& cmd) const {
    return "bash '" PELORA_SOURCE_DIR "/tests/peers/sshd.sh' " + cmd + " '" + dir_.string() + "' 2>&1";
  }

  std::filesystem::path dir_;
  std::map<std::string, std::string> env_;
};

// The name of a process (its "comm").
inline std::string processName(pid_t pid) {
  std::string comm = testutil::ReadFile("/proc/" + std::to_string(pid) + "/comm");
  while (!comm.empty() && comm.back() == '\n') comm.pop_back();
  return comm;
}

// A site folder the test login can read: `megabytes` files of 1 MiB that do
// not compress, so that streaming it takes a while.
inline void makeSite(const std::filesystem::path& dir, int megabytes) {
  std::filesystem::create_directories(dir);
  (void)shell(
      fmt::format("cd '{}' && for i in $(seq 1 {}); do head -c 1048576 /dev/urandom > blob-$i.bin; done && "
                  "chmod -R a+rX .",
                  dir.string(), megabytes));
}

// Files below `root` whose names begin with `prefix`.
inline std::vector<std::filesystem::path> filesNamed(const std::filesystem::path& root, std::string_view prefix) {
  std::vector<std::filesystem::path> out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_regular_file(ec) && it->path().filename().string().starts_with(prefix)) out.push_back(it->path());
  }
  return out;
}

// A signed-in administrator of a freshly started service whose data folder
// lies in a folder the test login can read (site folders go beside it).
class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(svc.Start()) << svc.Log();
    api.SignIn("fault-admin");
  }

  std::int64_t addServer(const core::Json& body) {
    auto j = api.JSON("POST", "/api/servers", body, 201);
    return j.is_object() ? j.value("id", std::int64_t{0}) : 0;
  }
  std::int64_t addJob(std::int64_t serverID, core::Json targets) {
    auto j = api.JSON("POST", "/api/jobs",
                      {{"serverId", serverID},
                       {"name", "job " + std::to_string(++jobs_)},
                       {"targets", std::move(targets)},
                       {"interval", "manual"},
                       {"keepCount", 3},
                       {"enabled", true}},
                      201);
    return j.is_object() ? j.value("id", std::int64_t{0}) : 0;
  }
  // Waits until the run streams bytes; false when it ended first.
  bool waitStreaming(std::int64_t runID) {
    auto v = api.WaitRun(runID, [](const core::Json& view) {
      return view["run"]["status"] != "running" || (view.contains("live") && view["live"]["bytes"] > 0);
    });
    return v.is_object() && v["run"]["status"] == "running";
  }
  std::filesystem::path backups() const { return svc.Data() / "backups"; }

  engine::testing::PublicDir home;
  Service svc{home.path() / "data"};
  Client api{svc.Port()};

 private:
  int jobs_ = 0;
};

}  // namespace pelora::faults
