// The Engine: assembly, start, shutdown and the record operations.

#include "engine/engine.h"

#include <algorithm>
#include <filesystem>
#include <thread>

#include "backup/sources.h"
#include "core/log.h"
#include "core/timefmt.h"
#include "engine/usage_cache.h"
#include "safedir/safedir.h"

namespace pelora::engine {

namespace {

// The sign-in manager reads and writes its password hash through the store.
class StoreSecrets : public auth::SecretStore {
 public:
  explicit StoreSecrets(store::Store& db) : db_(db) {}
  core::Result<std::string> GetSecret(const std::string& key) override { return db_.GetSecret(key); }
  core::Status SetSecret(const std::string& key, const std::string& value) override {
    return db_.SetSecret(key, value);
  }

 private:
  store::Store& db_;
};

// The folder rules, plus the refusal of a folder this host would not use as
// written (a backslash is judged as a separator but is a plain character
// in a file name here).
core::Status checkFolder(std::string_view path, std::string_view dataDir) {
  if (auto ok = safedir::CheckHostForm(path); !ok) return ok;
  return safedir::CheckRoot(path, dataDir);
}

// True when some server record holds a sealed credential.
core::Result<bool> holdsSealedCredentials(store::Store& db) {
  auto servers = db.ListServers();
  if (!servers) return core::Fail(servers.error());
  for (const auto& s : *servers) {
    if (!s.SSHPassEnc.empty() || !s.SSHKeyEnc.empty() || !s.PanelKeyEnc.empty() || !s.DBPassEnc.empty()) return true;
  }
  return false;
}

int clampParallel(int n) { return std::clamp(n, kMinParallel, kMaxParallel); }

store::Settings defaultSettings(const Config& cfg) {
  store::Settings s;
  s.DestRoot = cfg.DefaultDestRoot;
  s.MaxParallel = 2;
  s.Verify = true;
  s.RetainDays = 0;
  s.HistoryDays = 90;
  s.SiteRoot = backup::kDefaultSiteRoot;
  return s;
}

std::string dataDirOf(const Config& cfg) {
  if (!cfg.DropDir.empty()) return cfg.DropDir;
  return std::filesystem::path(cfg.DBPath).parent_path().string();
}

}  // namespace

Engine::Engine(const Config& cfg)
    : cfg_(cfg),
      dropDir_(cfg.DropDir),
      dataDir_(dataDirOf(cfg)),
      startedAt_(std::chrono::system_clock::now()),
      usage_(std::make_unique<UsageCache>()),
      ctx_(core::Context::Background()),
      schedCtx_(ctx_.Child()) {}

core::Result<std::unique_ptr<Engine>> Engine::New(const Config& cfg) {
  std::unique_ptr<Engine> e(new Engine(cfg));
  // On every failure below, dropping `e` closes the store it opened.

  auto db = store::Store::Open(cfg.DBPath);
  if (!db) return core::Fail(db.error());
  e->db_ = std::move(*db);

  // A missing key file would be created afresh, and every credential sealed
  // with the lost one would be unreadable for good while the service looked
  // healthy. Refuse to start instead, so the administrator can put it back.
  std::error_code ec;
  if (!std::filesystem::exists(cfg.KeyPath, ec) && !ec) {
    auto sealed = holdsSealedCredentials(*e->db_);
    if (!sealed || *sealed) {
      if (!sealed) return core::Fail(sealed.error());
      return core::Fail(
          core::Errorf("key file {} is missing, but the database holds credentials sealed with it", cfg.KeyPath));
    }
  }
  auto box = secret::Box::Load(cfg.KeyPath);
  if (!box) return core::Fail(box.error());
  e->box_ = std::move(*box);

  auto settings = e->db_->LoadSettings(defaultSettings(cfg));
  if (!settings) return core::Fail(settings.error());
  store::Settings s = std::move(*settings);
  if (s.DestRoot.empty()) s.DestRoot = cfg.DefaultDestRoot;

  if (auto ok = checkFolder(s.DestRoot, e->dataDir_); !ok) {
    std::string replacement = cfg.DefaultDestRoot;
    if (!checkFolder(replacement, e->dataDir_)) {
      replacement = (std::filesystem::path(e->dataDir_) / "backups").string();
    }
    core::Logf("备份目录 {} 不被接受（{}），改回 {}", s.DestRoot, ok.error().Text(), replacement);
    s.DestRoot = replacement;
    if (auto saved = e->db_->SaveSettings(s); !saved) {
      core::Logf("保存纠正后的备份目录失败: {}", saved.error().Text());
    }
  }
  e->settings_ = std::move(s);

  auto sender = newFeedbackSender(cfg);
  if (!sender) return core::Fail(sender.error());
  e->feedback_ = std::move(*sender);

  e->authStore_ = std::make_unique<StoreSecrets>(*e->db_);
  e->auth_ = std::make_unique<auth::Manager>(*e->authStore_);
  e->slots_ = std::make_shared<Slots>(clampParallel(e->settings_.MaxParallel));
  return e;
}

Engine::~Engine() {
  stopping_ = true;
  ctx_.Cancel();
  // Run tasks, loops and refreshes all end on the root context; join them
  // before the members they use go away. A task may start another (a run
  // task never does, a loop may start a usage refresh), so drain until empty.
  for (;;) {
    std::vector<Task> tasks;
    {
      std::lock_guard lock(tasksMu_);
      tasks.swap(tasks_);
    }
    if (tasks.empty()) break;
    for (auto& t : tasks) t.thread.join();
  }
  // The pool's and the store's own destructors close them, in that order
  // (pool_ is declared after db_), once no task can use them.
}

core::Status Engine::Close() {
  ctx_.Cancel();
  pool_.CloseAll();
  if (closed_.exchange(true)) return {};
  return db_->Close();
}

void Engine::Shutdown(const core::Context& deadline) {
  stopping_ = true;
  schedCtx_.Cancel();
  {
    // The deadline's end wakes the wait; taking mu_ first means the wake
    // cannot fall between the waiter's check and its sleep.
    core::CancelGuard wake(deadline, [this] {
      std::lock_guard lock(mu_);
      runsEnded_.notify_all();
    });
    std::unique_lock lock(mu_);
    runsEnded_.wait(lock, [&] { return running_.empty() || deadline.Done(); });
    if (running_.empty()) return;
  }
  ctx_.Cancel();
  // Cancelled runs need a moment to record themselves "canceled"; closing
  // the database under them would leave them "running" until the next start
  // marks them failed. Their remote commands are killed at once, so a short,
  // bounded wait is enough.
  std::unique_lock lock(mu_);
  runsEnded_.wait_for(lock, std::chrono::seconds(2), [&] { return running_.empty(); });
}

void Engine::spawn(std::function<void()> fn) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard lock(tasksMu_);
  // Finished threads are joined here (at once: they have ended) so a
  // long-lived engine does not keep one thread handle per run it ever made.
  std::erase_if(tasks_, [](Task& t) {
    if (!t.done->load()) return false;
    t.thread.join();
    return true;
  });
  tasks_.push_back(Task{std::thread([fn = std::move(fn), done] {
                          fn();
                          done->store(true);
                        }),
                        done});
}

std::int64_t Engine::now() const { return cfg_.Now ? cfg_.Now() : core::NowUnix(); }

// ---- Settings ----

store::Settings Engine::Settings() {
  std::shared_lock lock(settingsMu_);
  return settings_;
}

std::string Engine::DestRoot() {
  std::shared_lock lock(settingsMu_);
  return settings_.DestRoot;
}

core::Status Engine::CheckDestRoot(std::string_view path) const { return checkFolder(path, dataDir_); }

core::Status Engine::SaveSettings(store::Settings s) {
  s.MaxParallel = clampParallel(s.MaxParallel);
  if (s.DestRoot.empty()) s.DestRoot = cfg_.DefaultDestRoot;
  if (auto ok = checkFolder(s.DestRoot, dataDir_); !ok) return ok;
  if (auto saved = db_->SaveSettings(s); !saved) return saved;
  const int parallel = s.MaxParallel;
  {
    std::unique_lock lock(settingsMu_);
    settings_ = std::move(s);
  }
  {
    std::lock_guard lock(mu_);
    slots_ = std::make_shared<Slots>(parallel);
  }
  broker_.Publish("settings.changed");
  return {};
}

core::Result<std::int64_t> Engine::RecoverOnStart() { return db_->RecoverStaleRuns(); }

// ---- Change notices ----

void Engine::ServerRemoving(std::int64_t serverID) {
  auto ids = db_->JobIDsForServer(serverID);
  if (!ids) return;
  for (std::int64_t id : *ids) CancelRun(id);
  // Restores to the server, too.
  std::vector<core::Context> others;
  {
    std::lock_guard lock(mu_);
    for (const auto& [key, r] : running_) {
      if (key < 0 && r.serverID == serverID) others.push_back(r.ctx);
    }
  }
  for (auto& c : others) c.Cancel();
  pool_.Drop(serverID);
}

void Engine::ServerChanged(std::int64_t serverID) {
  pool_.Drop(serverID);
  broker_.Publish("servers.changed");
}

void Engine::ServersChanged() { broker_.Publish("servers.changed"); }
void Engine::JobsChanged() { broker_.Publish("jobs.changed"); }

// ---- Credentials ----

core::Result<Credentials> Engine::credentials(const store::Server& server) const {
  struct Field {
    const std::string& sealed;
    std::string Credentials::*plain;
    const char* prefix;
  };
  const Field fields[] = {
      {server.SSHPassEnc, &Credentials::SSHPassword, "读取 SSH 密码失败"},
      {server.SSHKeyEnc, &Credentials::SSHKey, "读取 SSH 私钥失败"},
      {server.PanelKeyEnc, &Credentials::PanelKey, "读取面板密钥失败"},
      {server.DBPassEnc, &Credentials::DBPassword, "读取数据库密码失败"},
  };
  Credentials out;
  for (const Field& f : fields) {
    auto opened = box_->Open(f.sealed);
    if (!opened) return core::Fail(opened.error().Wrap(f.prefix));
    out.*f.plain = std::move(*opened);
  }
  return out;
}

core::Result<Credentials> Engine::SealSecrets(const Credentials& plain) const {
  std::string Credentials::*const order[] = {&Credentials::SSHPassword, &Credentials::SSHKey, &Credentials::PanelKey,
                                             &Credentials::DBPassword};
  Credentials out;
  for (auto field : order) {
    auto sealed = box_->Seal(plain.*field);
    if (!sealed) return core::Fail(sealed.error());
    out.*field = std::move(*sealed);
  }
  return out;
}

}  // namespace pelora::engine
