// A store whose database did not answer when serve started: it is opened
// in the background, and until then every operation fails with
// kUnreachable, so the server answers (health checks with 503) instead of
// not starting.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "internal/server/store/store.h"

namespace server {
namespace {

constexpr auto kFirstRetry = std::chrono::milliseconds(250);
constexpr auto kLongestRetry = std::chrono::seconds(30);

class RetryingStore final : public Store {
 public:
  RetryingStore(std::string url, OpenMode mode,
                std::function<void(const Error&)> report)
      : url_(std::move(url)),
        mode_(mode),
        report_(std::move(report)),
        thread_([this] { open(); }) {}

  ~RetryingStore() override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stopping_ = true;
    }
    wake_.notify_one();
    thread_.join();
  }

  Error Ping() override {
    Store* s = ready();
    return s != nullptr ? s->Ping() : kUnreachable;
  }
  Result<std::string> DecoySecret() override {
    Store* s = ready();
    if (s == nullptr) return kUnreachable;
    return s->DecoySecret();
  }
  Error AddInvite(std::string_view codeHash) override {
    Store* s = ready();
    return s != nullptr ? s->AddInvite(codeHash) : kUnreachable;
  }
  Error CreateAccount(const NewAccount& account,
                      std::optional<std::string_view> inviteHash) override {
    Store* s = ready();
    return s != nullptr ? s->CreateAccount(account, inviteHash) : kUnreachable;
  }
  Result<Account> FindAccount(std::string_view emailFold) override {
    Store* s = ready();
    if (s == nullptr) return kUnreachable;
    return s->FindAccount(emailFold);
  }
  Error ReplaceCredentials(int64_t account, std::string_view headerJson,
                           std::string_view authHash) override {
    Store* s = ready();
    return s != nullptr ? s->ReplaceCredentials(account, headerJson, authHash)
                        : kUnreachable;
  }
  Error AddToken(int64_t account, std::string_view tokenHash, Micros now,
                 Micros expires) override {
    Store* s = ready();
    return s != nullptr ? s->AddToken(account, tokenHash, now, expires)
                        : kUnreachable;
  }
  Result<int64_t> TokenAccount(std::string_view tokenHash,
                               Micros now) override {
    Store* s = ready();
    if (s == nullptr) return kUnreachable;
    return s->TokenAccount(tokenHash, now);
  }
  Result<std::vector<PutOutcome>> PutVersions(
      int64_t account, const std::vector<vault::Version>& versions,
      Micros now) override {
    Store* s = ready();
    if (s == nullptr) return kUnreachable;
    return s->PutVersions(account, versions, now);
  }
  Result<std::vector<vault::Version>> ListVersions(int64_t account,
                                                   std::optional<Micros> after,
                                                   size_t maxBytes) override {
    Store* s = ready();
    if (s == nullptr) return kUnreachable;
    return s->ListVersions(account, after, maxBytes);
  }
  Result<std::vector<AttemptCount>> CountAttempt(
      const std::vector<std::string>& keys, Micros now,
      Micros window) override {
    Store* s = ready();
    if (s == nullptr) return kUnreachable;
    return s->CountAttempt(keys, now, window);
  }
  Error ForgiveAttempt(const std::vector<std::string>& keys) override {
    Store* s = ready();
    return s != nullptr ? s->ForgiveAttempt(keys) : kUnreachable;
  }

 private:
  Store* ready() const { return ready_.load(std::memory_order_acquire); }

  // Tries again until the store opens or this store goes, waiting longer
  // after each failure (the first try was the caller's).
  void open() {
    std::chrono::milliseconds wait = kFirstRetry;
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      if (wake_.wait_for(lock, wait, [this] { return stopping_; })) return;
      lock.unlock();
      Result<std::unique_ptr<Store>> s = OpenStore(url_, mode_);
      if (s.ok()) {
        // Only this thread sets it; the destructor reads it after the join.
        opened_ = std::move(*s);
        ready_.store(opened_.get(), std::memory_order_release);
        report_(Error());
        return;
      }
      report_(s.error());
      wait = std::min<std::chrono::milliseconds>(wait * 2, kLongestRetry);
      lock.lock();
    }
  }

  const std::string url_;
  const OpenMode mode_;
  const std::function<void(const Error&)> report_;
  std::mutex mu_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::unique_ptr<Store> opened_;
  std::atomic<Store*> ready_{nullptr};
  std::thread thread_;  // last: it starts once the rest is made
};

}  // namespace

Result<std::unique_ptr<Store>> OpenStoreRetrying(
    std::string_view url, OpenMode mode,
    std::function<void(const Error&)> report) {
  Result<std::unique_ptr<Store>> s = OpenStore(url, mode);
  if (s.ok() || !vault::Is(s.error(), kUnreachable)) return s;
  report(s.error());
  return std::unique_ptr<Store>(std::make_unique<RetryingStore>(
      std::string(url), mode, std::move(report)));
}

}  // namespace server
