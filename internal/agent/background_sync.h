// The agent's synchronisation of its vault, on a thread of its own, so that
// commands never wait on the server while an agent holds the vault: a sync
// at the start, again every interval, and at once when a process says it
// saved a change. The network is waited on outside the writers' lock; the
// merge and its write happen under it (Sync), so the agent takes turns with
// every other writer of the file. What it found is kept for ks status and
// for the next command to tell (agent_sync.h).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/agent/agent.h"
#include "internal/agent/agent_sync.h"
#include "internal/sync/session.h"
#include "internal/sync/sync.h"
#include "internal/vault/vault.h"

namespace vault {

class HttpClient;  // internal/sync/http.h

// How often an agent syncs by itself, as shipped.
inline constexpr std::chrono::seconds kAgentSyncInterval{30};
// The limit of one sync the agent starts by itself, as around a command:
// a server that hangs is given up on, and said so, well before the last
// pull is kAgentFreshness old. A sync asked for with SyncNow has none.
inline constexpr std::chrono::seconds kAgentSyncLimit{20};

class BackgroundSync {
 public:
  struct Options {
    HttpClient* http = nullptr;  // not owned; must outlive this
    // What the agent opens its vault with (the lock wait of its saves).
    VaultOptions vault;
    std::chrono::milliseconds interval = kAgentSyncInterval;
    std::chrono::steady_clock::duration limit = kAgentSyncLimit;
  };

  // Starts syncing the vault at state's path with state's keys, the first
  // sync at once; state must outlive this. A vault without a server is
  // looked at again every interval (it may be attached to one) and
  // otherwise left alone.
  BackgroundSync(const AgentState& state, Options options);
  // Ends the sync under way (its server call is cancelled), answers every
  // waiting SyncNow with an error, and joins the threads.
  ~BackgroundSync();
  BackgroundSync(const BackgroundSync&) = delete;
  BackgroundSync& operator=(const BackgroundSync&) = delete;

  // A process saved a change: sync as soon as the one under way ends.
  void Saved();

  // The status; with claim, the conflicts and failure no caller has been
  // told yet (then counted as told) instead of the latest conflicts.
  AgentSyncStatus Status(bool claim);

  // Runs a sync that starts after this call (without a time limit) and
  // gives its outcome; its conflicts count as told. stillWaiting is called
  // about every second meanwhile; when it answers false the wait ends with
  // an error. An error too when the agent ends first.
  SyncCounts SyncNow(const std::function<bool()>& stillWaiting);

  // Runs work on a thread of its own, joined at the latest when this ends:
  // for a client that waits on SyncNow while the agent serves others. false
  // (work not run) when kMaxWaiters are waiting already.
  bool Hold(std::function<void()> work);
  static constexpr size_t kMaxWaiters = 8;

 private:
  void loop();
  SyncCounts runOnce(bool bounded);
  void record(const SyncCounts& c);
  void tell(std::vector<SyncConflict> found);

  const AgentState& state_;
  const Options options_;
  SessionTokens sessions_;  // the token stays for the agent's life
  std::atomic<bool> cancel_{false};
  std::optional<Vault> vault_;  // the sync thread's alone

  std::mutex mu_;
  std::condition_variable wake_;  // a request, or the end
  std::condition_variable done_;  // a sync ended
  bool stop_ = false;
  uint64_t requested_ = 0;  // syncs asked for, counted
  uint64_t served_ = 0;     // requests the last ended sync covered
  bool unbounded_ = false;  // a SyncNow is among the requests
  SyncCounts last_;         // the outcome of the last ended sync
  std::string server_;
  Time lastSync_;
  std::optional<std::chrono::steady_clock::time_point> lastSyncAt_, lastPullAt_;
  int64_t pending_ = 0;
  bool syncing_ = false;
  std::string lastError_;
  bool errorUntold_ = false;
  std::deque<SyncConflict> latest_, untold_;

  struct waiter {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> finished;
  };
  std::vector<waiter> waiters_;  // guarded by mu_
  std::thread thread_;
};

}  // namespace vault
