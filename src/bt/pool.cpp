// The pool of shared SSH connections, one live entry per server.
#include <utility>
#include <vector>

#include "bt/ssh.h"

namespace pelora::bt {
namespace detail {

// A pooled connection's bookkeeping, guarded by the pool's lock.
struct PoolSlot {
  // Callers holding the connection: Get adds one, Release takes one away.
  int refs = 0;
  // Set when Get hands the connection out; Release does not touch it.
  std::chrono::steady_clock::time_point lastUsed{};
  bool dead = false;  // out of the map; closed when refs reaches 0
};

}  // namespace detail

namespace {
constexpr auto kProbeLimit = std::chrono::seconds(3);
}

Pool::Pool() : Pool(DialSSH, [] { return std::chrono::steady_clock::now(); }) {}

Pool::Pool(DialFunc dial, Clock clock) : dial_(std::move(dial)), clock_(std::move(clock)) {}

Pool::~Pool() { CloseAll(); }

core::Result<std::shared_ptr<SSH>> Pool::Get(const core::Context& ctx, std::int64_t serverID,
                                             std::chrono::milliseconds timeout, const SSHTarget& target) {
  std::shared_ptr<SSH> existing;
  {
    std::lock_guard lock(mu_);
    if (auto it = conns_.find(serverID); it != conns_.end()) {
      existing = it->second;
      // Counted before the lock is released, so CloseIdle cannot close the connection while it is
      // being probed. If the probe succeeds, this count becomes the caller's.
      existing->slot_->refs++;
      existing->slot_->lastUsed = clock_();
    }
  }
  if (existing) {
    if (existing->alive(kProbeLimit)) return existing;
    bool closeIt = false;
    {
      std::lock_guard lock(mu_);
      // During the unlocked probe another thread may have dropped or replaced the entry, so it is
      // erased only if it is still this connection.
      if (auto it = conns_.find(serverID); it != conns_.end() && it->second == existing) conns_.erase(it);
      auto& slot = *existing->slot_;
      slot.dead = true;
      if (slot.refs > 0) slot.refs--;
      // Whoever brings the count to 0 closes. If two Gets find the same dead connection, refs goes
      // 2, 1, 0 and only the second closes it.
      closeIt = slot.refs == 0;
    }
    if (closeIt) existing->Close();
  }

  // Dialling happens without the lock, so a slow server does not hold up users of the others. A
  // failed dial adds no entry.
  auto dialed = dial_(ctx, timeout, target);
  if (!dialed) return core::Fail(dialed.error());
  std::shared_ptr<SSH> conn = std::move(*dialed);
  auto slot = std::make_shared<detail::PoolSlot>();
  slot->refs = 1;
  slot->lastUsed = clock_();

  std::shared_ptr<SSH> replaced;
  {
    std::lock_guard lock(mu_);
    conn->slot_ = std::move(slot);
    auto& entry = conns_[serverID];
    if (entry) {
      // A concurrent Get dialled too: the newer connection wins.
      entry->slot_->dead = true;
      // A replaced connection still in use is left open; being dead, it is closed by its last
      // Release.
      if (entry->slot_->refs == 0) replaced = entry;
    }
    entry = conn;
  }
  if (replaced) replaced->Close();
  return conn;
}

void Pool::Release(const std::shared_ptr<SSH>& conn) {
  if (!conn) return;
  bool closeIt = false;
  {
    std::lock_guard lock(mu_);
    auto& slot = conn->slot_;
    // Covers connections the pool did not make and surplus releases, so refs never drops below 0.
    if (!slot || slot->refs <= 0) return;
    slot->refs--;
    // A live connection stays open at 0 refs, ready for the next Get, until CloseIdle, Drop or
    // CloseAll takes it.
    closeIt = slot->dead && slot->refs == 0;
  }
  if (closeIt) conn->Close();
}

void Pool::Drop(std::int64_t serverID) {
  std::shared_ptr<SSH> closeIt;
  {
    std::lock_guard lock(mu_);
    auto it = conns_.find(serverID);
    if (it == conns_.end()) return;
    auto conn = std::move(it->second);
    conns_.erase(it);
    conn->slot_->dead = true;
    if (conn->slot_->refs == 0) closeIt = std::move(conn);
  }
  if (closeIt) closeIt->Close();
}

int Pool::CloseIdle(std::chrono::milliseconds maxIdle) {
  std::vector<std::shared_ptr<SSH>> idle;
  {
    std::lock_guard lock(mu_);
    auto now = clock_();
    for (auto it = conns_.begin(); it != conns_.end();) {
      auto& slot = *it->second->slot_;
      // The comparison is strict: with maxIdle of 60 s, an entry handed out exactly 60 s ago
      // stays.
      if (slot.refs == 0 && now - slot.lastUsed > maxIdle) {
        slot.dead = true;
        idle.push_back(std::move(it->second));
        it = conns_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Closing waits until the lock is released, so other pool calls are not blocked by it.
  for (auto& c : idle) c->Close();
  return static_cast<int>(idle.size());
}

void Pool::CloseAll() {
  std::map<std::int64_t, std::shared_ptr<SSH>> old;
  {
    std::lock_guard lock(mu_);
    // Swapping empties the map in one step, so later Gets dial afresh. Slots are not marked dead,
    // so a later Release only lowers the count and does not close again.
    old.swap(conns_);
  }
  for (auto& [id, c] : old) c->Close();
}

}  // namespace pelora::bt
