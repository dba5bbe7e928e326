/*
 * Keeps an agent's vault in sync from one thread and answers the sync requests of clients. Saved
 * and SyncNow raise requested_; the loop notes that count before a run and publishes it as served_
 * afterwards, which tells a waiter whether a run began after its request. mu_ guards the counters,
 * the results and the news not yet told, and is released while runOnce works on files and the
 * network. answerSyncRequest turns each request into calls on BackgroundSync and gives long waits
 * to Hold.
 */
#include "internal/agent/background_sync.h"

#include <algorithm>
#include <string_view>
#include <utility>

#include "internal/agent/agent_internal.h"
#include "internal/agent/sync_messages.h"
#include "internal/base/context.h"
#include "internal/crypto/crypto.h"
#include "internal/vault/records.h"

namespace vault {
namespace {

using Clock = std::chrono::steady_clock;

// -1 means it has not happened yet, which differs from an age of 0. The steady clock keeps ages
// right when the wall clock is set.
int64_t ageMs(const std::optional<Clock::time_point>& since) {
  if (!since) return -1;
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() -
                                                               *since)
      .count();
}

int64_t unpushed(const Vault& v) {
  if (!v.doc().Versions) return 0;
  return std::count_if(
      v.doc().Versions->begin(), v.doc().Versions->end(),
      [](const Version& ver) { return ver.ServerTime.IsZero(); });
}

// Keeps list to the newest kMaxAgentConflicts, one per entry.
void keep(std::deque<SyncConflict>& list, const SyncConflict& c) {
  // A repeated conflict moves to the back as the newest: a, b, c with a found again becomes b, c,
  // a. Trimming then drops from the front.
  std::erase_if(list, [&c](const SyncConflict& o) { return o.id == c.id; });
  list.push_back(c);
  while (list.size() > kMaxAgentConflicts) list.pop_front();
}

}  // namespace

BackgroundSync::BackgroundSync(const AgentState& state, Options options)
    : state_(state), options_(std::move(options)) {
  requested_ = 1;  // the first sync, at once
  thread_ = std::thread([this] { loop(); });
}

BackgroundSync::~BackgroundSync() {
  std::vector<waiter> waiting;
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
    // Taken out under the lock but joined without it, since the held threads need mu_ to leave
    // SyncNow. With stop_ set, Hold adds no more, so this list is complete.
    waiting = std::move(waiters_);
  }
  cancel_ = true;
  wake_.notify_all();
  done_.notify_all();
  thread_.join();
  for (waiter& w : waiting) w.thread.join();
}

void BackgroundSync::Saved() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    ++requested_;
  }
  wake_.notify_all();
}

AgentSyncStatus BackgroundSync::Status(bool claim) {
  std::lock_guard<std::mutex> lock(mu_);
  AgentSyncStatus s;
  s.server = server_;
  s.until = state_.until;
  s.lastSync = lastSync_;
  s.lastSyncAgeMs = ageMs(lastSyncAt_);
  s.lastPullAgeMs = ageMs(lastPullAt_);
  s.pending = pending_;
  s.lastError = lastError_;
  s.syncing = syncing_;
  if (!claim) {
    s.conflicts.assign(latest_.begin(), latest_.end());
    return s;
  }
  // News is handed over and cleared under one lock, so two claiming callers cannot both be told
  // the same.
  s.errorUntold = errorUntold_;
  errorUntold_ = false;
  s.conflicts.assign(untold_.begin(), untold_.end());
  untold_.clear();
  return s;
}

SyncCounts BackgroundSync::SyncNow(const std::function<bool()>& stillWaiting) {
  std::unique_lock<std::mutex> lock(mu_);
  const uint64_t wanted = ++requested_;
  unbounded_ = true;
  wake_.notify_all();
  while (!done_.wait_for(lock, std::chrono::seconds(1),
                         [&] { return stop_ || served_ >= wanted; })) {
    // stillWaiting may block on a client's socket, so it runs without mu_; otherwise one slow
    // client would hold up the sync thread and every status request.
    lock.unlock();
    const bool waiting = stillWaiting();
    lock.lock();
    if (!waiting) return {0, 0, Errorf("agent: the client went away")};
  }
  if (served_ < wanted) return {0, 0, Errorf("agent: the agent ended")};
  SyncCounts out = last_;
  // Told to this caller with the counts.
  for (const SyncConflict& c : out.conflicts) {
    std::erase_if(untold_,
                  [&c](const SyncConflict& o) { return o.id == c.id; });
  }
  // latest_ keeps these conflicts for a plain Status. The failure counts as told only if it is the
  // one recorded last.
  if (out.err && out.err.message() == lastError_) errorUntold_ = false;
  return out;
}

bool BackgroundSync::Hold(std::function<void()> work) {
  std::lock_guard<std::mutex> lock(mu_);
  if (stop_) return false;
  // Threads whose client has had its answer are joined here, so a long
  // life of requests keeps no more of them than wait at once.
  std::erase_if(waiters_, [](waiter& w) {
    // Only finished threads are joined: one still in SyncNow needs mu_, which is held here, and
    // joining it would deadlock.
    if (!w.finished->load()) return false;
    w.thread.join();
    return true;
  });
  if (waiters_.size() >= kMaxWaiters) return false;
  auto finished = std::make_shared<std::atomic<bool>>(false);
  waiters_.push_back({std::thread([work = std::move(work), finished] {
                        work();
                        *finished = true;
                      }),
                      finished});
  return true;
}

void BackgroundSync::loop() {
  std::unique_lock<std::mutex> lock(mu_);
  Clock::time_point next = Clock::now();
  while (!stop_) {
    wake_.wait_until(lock, next,
                     [this] { return stop_ || requested_ > served_; });
    if (stop_) break;
    // Read before the lock is released, so a save during the run is not counted as covered. With
    // requested_ at 3, covers is 3; a save makes it 4, served_ becomes 3, and the next run starts
    // at once.
    const uint64_t covers = requested_;
    const bool bounded = !unbounded_;
    // Reset before the run, so a SyncNow that arrives during it lifts the limit of the next run
    // instead.
    unbounded_ = false;
    syncing_ = true;
    lock.unlock();
    SyncCounts c = runOnce(bounded);
    lock.lock();
    syncing_ = false;
    record(c);
    served_ = covers;
    last_ = std::move(c);
    next = Clock::now() + options_.interval;
    done_.notify_all();
  }
}

SyncCounts BackgroundSync::runOnce(bool bounded) {
  // Opened and unlocked once, then kept for later runs. vault_ is set only after UnlockWith
  // succeeds, so a failure here is tried again from the start next time.
  if (!vault_) {
    Result<Vault> v = read(state_.vaultPath, options_.vault);
    if (!v.ok()) return {0, 0, v.error()};
    const std::string_view keys = state_.keys.Reveal();
    Error err = v->UnlockWith(keys.substr(0, kKeySize),
                              keys.substr(kKeySize, kKeySize));
    if (err) return {0, 0, err};
    vault_.emplace(std::move(*v));
  }
  if (Error err = vault_->Refresh()) return {0, 0, err};
  // Another master password now opens the file: these keys would only be
  // refused (and the next command's request ends this agent anyway).
  if (ToJson(vault_->doc().Header) != state_.header) {
    return {0, 0,
            Errorf("the vault's master password has changed; run ks unlock "
                   "again")};
  }
  if (vault_->Server().empty()) return {};
  Context ctx =
      bounded ? Context::WithTimeout(options_.limit) : Context::Background();
  ctx.http = options_.http;
  ctx.sessions = &sessions_;
  ctx.cancelled = &cancel_;
  return Sync(*vault_, ctx);
}

// Under mu_.
void BackgroundSync::record(const SyncCounts& c) {
  const Clock::time_point now = Clock::now();
  if (vault_) {
    server_ = vault_->Server();
    pending_ = unpushed(*vault_);
  }
  // Noted before the error is looked at, so a sync that merged its pull and failed later still
  // counts as a fresh pull.
  if (c.pullMerged) lastPullAt_ = now;
  for (const SyncConflict& found : c.conflicts) {
    keep(latest_, found);
    keep(untold_, found);
  }
  if (!c.err) {
    if (!server_.empty()) {
      lastSync_ = Time::Now();
      lastSyncAt_ = now;
    }
    lastError_.clear();
    errorUntold_ = false;
    return;
  }
  // The same failure again is the one already told; another one is news.
  const std::string message = c.err.message();
  // Failures A, A, B give news twice, for the first A and for B. A success clears lastError_, so a
  // later A is news again.
  if (message != lastError_) errorUntold_ = true;
  lastError_ = message;
}

void answerSyncRequest(agentConn conn, const agentRequest& r,
                       BackgroundSync* sync) {
  const std::string no(1, kReplyNo), yes(1, kReplyYes);
  if (r.op == kOpSaved) {
    if (sync != nullptr) sync->Saved();
    IgnoreError(conn.send(sync != nullptr ? yes : no));
    return;
  }
  if (r.op == kOpStatus || r.op == kOpNews) {
    // An agent that does not sync says so with an empty status.
    const AgentSyncStatus s =
        sync != nullptr ? sync->Status(r.op == kOpNews) : AgentSyncStatus();
    IgnoreError(conn.send(yes + encodeStatus(s)));
    return;
  }
  if (sync == nullptr) {
    IgnoreError(conn.send(no));
    return;
  }
  // The client waits for a whole sync: on a thread of its own, so that the
  // agent answers everyone else meanwhile.
  auto held = std::make_shared<agentConn>(std::move(conn));
  // std::function needs work it can copy, hence the shared pointer to the connection, which is
  // also still needed below when Hold refuses.
  const bool taken = sync->Hold([held, sync] {
    const std::string wait(1, kReplyWait);
    // Each wait byte doubles as a test of the client: a failed send makes stillWaiting answer
    // false, and SyncNow gives up.
    const SyncCounts c =
        sync->SyncNow([&held, &wait] { return !held->send(wait); });
    IgnoreError(held->send(encodeOutcome(c)));
  });
  if (!taken) {
    SyncCounts busy;
    busy.err = Errorf("agent: too many syncs waited for at once");
    IgnoreError(held->send(encodeOutcome(busy)));
  }
}

}  // namespace vault
